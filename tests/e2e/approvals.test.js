// Extension approvals end to end: quorlane-bridge speaking for the browser, the real
// wallet behind its socket, the page's review dialogs answered by clicks, and the
// reply frames the extension receives, checked against the node's own state.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./support/harness');
const f = require('./support/flows');
const chain = require('./support/chain');
const { Bridge } = require('./support/bridge');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

const SITE = 'https://dex.example';
const WALLET = 'ext';
const REVIEW = '.review-overlay';

// What the open review shows, read from the screen.
async function readReview(page) {
  return page.evaluate((sel) => {
    const all = document.querySelectorAll(sel);
    const r = all[all.length - 1];
    const t = (q) => { const e = r.querySelector(q); return e ? e.textContent : null; };
    return {
      count: all.length,
      origin: t('.review-origin-label'),
      title: t('.review-title'),
      subtitle: t('.review-subtitle'),
      code: t('.review-code'),
      rows: [...r.querySelectorAll('.review-row')].map((row) => {
        const v = row.querySelector('.review-row-value');
        const value = v.classList.contains('stack')
          ? `${v.querySelector('.stack-name').textContent} / ${v.querySelector('.stack-address').textContent}`
          : v.textContent;
        return [row.querySelector('.review-row-label').textContent, value, v.classList.contains('mono') ? 'mono' : ''].filter(Boolean);
      }),
      confirm: t('.review-actions .btn.primary'),
    };
  }, REVIEW);
}

async function answerReview(page, approve) {
  await page.click(`${REVIEW} .review-actions ${approve ? '.btn.primary' : '.btn:not(.primary)'}`);
}

// A swap script: hashlock, claim key, 4-byte little-endian locktime, refund key.
function swapScript(hashlock, claimKey, locktime, refundKey) {
  const lt = Buffer.alloc(4);
  lt.writeUInt32LE(locktime);
  return `63a820${hashlock}8820${claimKey}6704${lt.toString('hex')}b17520${refundKey}68ac`;
}

const sha256 = (hex) => crypto.createHash('sha256').update(Buffer.from(hex, 'hex')).digest('hex');

// A wallet with coins and a name of its own, a payee, and a rival owning another name.
// With `clock`, the page runs on a clock the test can stop (it flows as usual until then).
async function setUp(s, { clock = false } = {}) {
  const exe = path.join(h.BIN_DIR, 'quorlane-bridge');
  assert.ok(fs.existsSync(exe), `broken set-up: the native-messaging host ${exe} is not built`);
  s.wallet = await new h.Wallet({}).start();
  s.page = await h.openPage(s.wallet, clock ? { beforeLoad: (page) => page.clock.install() } : {});
  await f.reachWalletList(s.page);
  await f.createWallet(s.page, WALLET, null);
  const w = s.wallet;
  const c = { w };
  for (const name of ['payee', 'rival']) await w.rpc('createwallet', [name], null);
  c.address = await chain.addressOf(w, WALLET);
  c.payee = await chain.addressOf(w, 'payee');
  c.rival = await chain.addressOf(w, 'rival');
  await chain.mine(w, 6, c.address);
  await chain.mine(w, 6, c.rival);
  await chain.registerName(w, WALLET, 'extname', c.address);
  await chain.registerName(w, 'rival', 'rivalname', c.rival);
  c.swap = await w.rpc('getswappubkey', [], WALLET);
  c.bridge = new Bridge(h.BIN_DIR, w.home);
  s.bridges = [c.bridge];
  return c;
}

// Runs a test body with its artifacts kept on failure; the bridges it started end
// first, however it ends, since a bridge left running keeps the test process alive.
async function withBridges(t, s, body) {
  await h.withArtifacts(t, s, async () => {
    try {
      await body();
    } finally {
      for (const b of s.bridges || []) await b.close();
    }
  });
}

async function connectByClick(page, bridge) {
  bridge.send({ type: 'connect', origin: SITE });
  await page.waitForSelector(REVIEW);
  await answerReview(page, true);
  return bridge.receive();
}

test('each request kind through the bridge: the review shown, the click, the reply and what the node holds', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await withBridges(t, s, async () => {
    const c = await setUp(s);
    const { w, page } = { w: s.wallet, page: s.page };
    const preimage = '5a'.repeat(32);
    const height = await w.rpc('getblockcount', [], null);
    const claimScript = swapScript(sha256(preimage), c.swap.pubkey, height + 1000, c.swap.pubkey);
    const refundScript = swapScript(sha256('77'.repeat(32)), c.swap.pubkey, 1, c.swap.pubkey);
    const claimInfo = await w.rpc('parsehtlcscript', [claimScript], null);
    const refundInfo = await w.rpc('parsehtlcscript', [refundScript], null);
    const connectDialog = {
      title: 'Connect Wallet',
      subtitle: 'This site is requesting access to your Quorlane wallet. It will be able to see your address and ask to sign transactions and messages. Every transaction still requires your approval before it is signed.',
      code: null, rows: [], confirm: 'Connect',
    };
    const sendDialog = (to, amount, fee, total) => ({
      title: 'Send Transaction', subtitle: 'This site is requesting a transaction from your wallet.', code: null,
      rows: [['Amount', amount], to, ['Fee', fee], ['Total', total]], confirm: 'Confirm & Send',
    });
    const spendRequest = (ctx, script, branch, extra) => ({
      type: 'signHtlcSpend', origin: SITE, fundingTxid: ctx[`${branch}Funding`], fundingVout: 0, fundingAmount: 2500000,
      witnessScriptHex: script, branch, destinationAddress: c.payee, feeRate: 1, ...extra,
    });
    const ctx = {};
    const createtx = [];
    page.on('request', (req) => {
      if (req.method() !== 'POST' || !req.url().endsWith('/invoke')) return;
      const body = JSON.parse(req.postData() || '{}');
      if (body.cmd === 'rpc_call' && body.args.method === 'createtx') createtx.push(body.args.params);
    });

    // Each row: the request, the review it opens (null: none), the click, and the reply.
    const cases = [
      { name: 'connect refused', request: () => ({ type: 'connect', origin: SITE }), dialog: connectDialog, approve: false,
        reply: { error: 'user denied' } },
      { name: 'connect approved', request: () => ({ type: 'connect', origin: SITE }), dialog: connectDialog, approve: true,
        reply: { address: c.address, origin: SITE } },
      { name: 'swap key, no dialog', request: () => ({ type: 'getPublicKey', origin: SITE }), dialog: null,
        reply: { pubkey: c.swap.pubkey, address: c.swap.address } },
      { name: 'send to an address, amount rounded once to whole quorls',
        request: () => ({ type: 'sendTx', origin: SITE, to: c.payee, amount: 1.2345678 }),
        // One input, the payment and change: 1000 + 300 + 2 × 200 quorls.
        dialog: sendDialog(['To', c.payee, 'mono'], '1.234568', '0.0017', '1.236268'), approve: true,
        check: async (reply) => {
          assert.deepEqual(Object.keys(reply), ['txid']);
          assert.equal((await w.rpc('gettransaction', [reply.txid], null)).fee, 1700);
          await chain.mine(w, 1, c.rival);
          assert.equal((await w.rpc('getbalance', [], 'payee')).confirmed, 1234568);
          assert.deepEqual(createtx.at(-1), ['none', c.payee, 1.234568], 'the node is asked for what the review showed');
        } },
      { name: 'send to a name shows the name over its address; refused',
        request: () => ({ type: 'sendTx', origin: SITE, to: 'extname', amount: 3 }),
        dialog: sendDialog(['To', `extname / ${c.address}`], '3.00', '0.0017', '3.0017'), approve: false,
        reply: { error: 'user denied' } },
      { name: 'sign with the wallet address',
        request: () => ({ type: 'signMessage', origin: SITE, message: 'Log in to dex.example\nnonce 42' }),
        dialog: { title: 'Sign Message', subtitle: 'This site wants you to sign the following message. It will not broadcast anything on-chain.',
          code: 'Log in to dex.example\nnonce 42', rows: [], confirm: 'Sign Message' }, approve: true,
        check: async (reply) => {
          assert.deepEqual(Object.keys(reply).sort(), ['address', 'signature']);
          assert.equal(reply.address, c.address);
          assert.equal(await w.rpc('verifymessage', [c.address, reply.signature, 'Log in to dex.example\nnonce 42'], null), true);
        } },
      { name: 'sign as an owned name',
        request: () => ({ type: 'signMessage', origin: SITE, message: 'I own extname', name: 'extname' }),
        dialog: { title: 'Sign Message', subtitle: 'This site wants you to sign the following message as "extname". It will not broadcast anything on-chain.',
          code: 'I own extname', rows: [['Signing as', 'extname']], confirm: 'Sign Message' }, approve: true,
        check: async (reply) => {
          assert.deepEqual(Object.keys(reply).sort(), ['name', 'signature']);
          assert.equal(reply.name, 'extname');
          assert.equal(await w.rpc('verifymessagewithname', ['extname', reply.signature, 'I own extname'], null), true);
        } },
      { name: 'sign as a name of another wallet: refused before any dialog',
        request: () => ({ type: 'signMessage', origin: SITE, message: 'x', name: 'rivalname' }), dialog: null,
        reply: { error: 'you don\u2019t own the name "rivalname"' } },
      { name: 'sign as a name nobody holds: refused before any dialog',
        request: () => ({ type: 'signMessage', origin: SITE, message: 'x', name: 'nobodyname' }), dialog: null,
        reply: { error: 'the name "nobodyname" is not registered' } },
      { name: 'fund a swap',
        request: () => ({ type: 'fundHtlc', origin: SITE, witnessScriptHex: claimScript, amount: 2.5, memo: 'swap #1' }),
        dialog: { title: 'Fund Swap',
          subtitle: 'This site is funding a cross-chain atomic swap. Your QLN will be locked until the counterparty claims it (revealing the preimage) or the timelock expires and you can refund.',
          code: null,
          rows: [['Amount', '2.50'], ['HTLC address', claimInfo.p2wsh_address, 'mono'], ['Hashlock', `${claimInfo.hashlock.slice(0, 16)}...`, 'mono'],
            ['Refund after block', (height + 1000).toLocaleString('en-US')]],
          confirm: 'Fund Swap' }, approve: true,
        check: async (reply) => {
          assert.deepEqual(Object.keys(reply), ['txid', 'vout']);
          assert.equal(reply.vout, 0);
          ctx.claimFunding = reply.txid;
          await chain.mine(w, 1, c.rival);
        } },
      { name: 'a claim whose broadcast fails answers the node error, no raw transaction',
        request: () => spendRequest(ctx, claimScript, 'claim', { preimageHex: '66'.repeat(32) }),
        dialog: { title: 'Claim Swap',
          subtitle: 'This site is claiming the counterparty\u2019s locked QLN by revealing the preimage. After broadcast, the counterparty will be able to see this preimage on-chain and use it to claim their side of the swap.',
          code: null,
          rows: [['Receive', '2.50'], ['To', c.payee, 'mono'], ['From HTLC', claimInfo.p2wsh_address, 'mono'], ['Preimage', `${'66'.repeat(8)}...`, 'mono']],
          confirm: 'Claim' }, approve: true,
        reply: { error: 'Preimage does not match the hashlock' } },
      { name: 'claim with the preimage: broadcast before the reply',
        request: () => spendRequest(ctx, claimScript, 'claim', { preimageHex: preimage }),
        dialog: { confirm: 'Claim' }, approve: true,
        check: async (reply) => {
          assert.deepEqual(Object.keys(reply), ['rawTxHex', 'txid']);
          const tx = await w.rpc('decoderawtransaction', [reply.rawTxHex], null);
          assert.equal(tx.txid, reply.txid);
          assert.deepEqual(tx.outputs.map((o) => [o.address, o.value]), [[c.payee, 2500000 - 1500]]);
          assert.equal((await w.rpc('gettransaction', [reply.txid], null)).txid, reply.txid);
        } },
      { name: 'fund the refundable swap',
        request: () => ({ type: 'fundHtlc', origin: SITE, witnessScriptHex: refundScript, amount: 2.5 }),
        dialog: { title: 'Fund Swap', confirm: 'Fund Swap' }, approve: true,
        check: async (reply) => { ctx.refundFunding = reply.txid; await chain.mine(w, 1, c.rival); } },
      { name: 'a refund never shows the preimage',
        request: () => spendRequest(ctx, refundScript, 'refund', { preimageHex: 'not even hex' }),
        dialog: { title: 'Refund Swap',
          subtitle: 'This site is refunding an expired swap. Refund is only valid once the timelock has passed on-chain \u2014 if the block height above is in the future, the transaction will be rejected by the network until then.',
          code: null,
          rows: [['Receive', '2.50'], ['To', c.payee, 'mono'], ['From HTLC', refundInfo.p2wsh_address, 'mono'], ['Refund valid after block', '1']],
          confirm: 'Refund' }, approve: true,
        check: async (reply) => {
          const tx = await w.rpc('decoderawtransaction', [reply.rawTxHex], null);
          assert.equal(tx.txid, reply.txid);
          assert.equal((await w.rpc('gettransaction', [reply.txid], null)).txid, reply.txid);
        } },
    ];

    for (const k of cases) {
      await t.test(k.name, async () => {
        c.bridge.send(k.request());
        if (k.dialog) {
          await page.waitForSelector(REVIEW, { timeout: 20000 });
          const shown = await readReview(page);
          assert.equal(shown.count, 1);
          assert.equal(shown.origin, SITE);
          for (const key of Object.keys(k.dialog)) assert.deepEqual(shown[key], k.dialog[key], key);
          await answerReview(page, k.approve);
        }
        const reply = await c.bridge.receive();
        assert.equal(await page.locator(REVIEW).count(), 0, 'no review is left open');
        if (k.reply) assert.deepEqual(reply, k.reply);
        if (k.check) await k.check(reply);
      });
    }
  });
});

test('Enter as a review appears approves nothing; keys reach only the topmost review', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await withBridges(t, s, async () => {
    const c = await setUp(s, { clock: true });
    const page = s.page;
    assert.deepEqual(await connectByClick(page, c.bridge), { address: c.address, origin: SITE });

    // The page notes when each review appears and when each Enter reaches it. Its clock
    // stands still from here until the test moves it, so every press below falls in a
    // review's first second however long the machine takes to deliver it.
    await page.evaluate((sel) => {
      window.__shownAt = [];
      window.__enters = [];
      new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => {
        if (n.nodeType === 1 && n.matches(sel)) window.__shownAt.push(Date.now());
      }))).observe(document.body, { childList: true });
      window.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || !window.__shownAt.length) return;
        window.__enters.push({ reviews: document.querySelectorAll(sel).length, age: Date.now() - window.__shownAt[window.__shownAt.length - 1] });
      }, true);
    }, REVIEW);
    const enters = () => page.evaluate(() => window.__enters.splice(0));
    await f.pauseClock(page);

    // The user is typing Enter elsewhere when the wallet comes to the front with a request,
    // and goes on until a press has reached the review.
    c.bridge.send({ type: 'signMessage', origin: SITE, message: 'first' });
    for (const deadline = Date.now() + 30000; ;) {
      await page.keyboard.press('Enter');
      if (await page.evaluate(() => window.__enters.some((e) => e.reviews === 1))) break;
      if (c.bridge.pending()) throw new Error(`the request was answered without a review: ${JSON.stringify(await c.bridge.receive())}`);
      if (Date.now() > deadline) throw new Error('no review appeared within 30 s of the request');
    }
    let seen = await enters();
    assert.ok(seen.every((e) => e.age < 1000), `every press fell in the first second: ${JSON.stringify(seen)}`);
    assert.equal((await readReview(page)).count, 1, 'the review is still open');
    assert.equal(c.bridge.pending(), 0, 'nothing was answered');

    // A second request on its own connection opens a second review on top.
    const second = new Bridge(h.BIN_DIR, s.wallet.home);
    s.bridges.push(second);
    second.send({ type: 'signMessage', origin: SITE, message: 'second' });
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 2, REVIEW);
    assert.equal((await readReview(page)).code, 'second');
    await page.keyboard.press('Enter');
    seen = await enters();
    assert.ok(seen.length === 1 && seen[0].reviews === 2 && seen[0].age < 1000, JSON.stringify(seen));
    // The review answers Enter inside the key's own dispatch, which `enters()` has seen end.
    assert.equal((await readReview(page)).count, 2, 'Enter in the first second of the top review does nothing');
    assert.equal(second.pending() + c.bridge.pending(), 0);
    await page.clock.runFor(1100);
    await page.keyboard.press('Enter');
    await page.clock.resume();
    const signed = await second.receive();
    assert.deepEqual(Object.keys(signed).sort(), ['address', 'signature']);
    const left = await readReview(page);
    assert.equal(left.count, 1);
    assert.equal(left.code, 'first', 'the review underneath stays open');
    assert.equal(c.bridge.pending(), 0);
    await page.keyboard.press('Escape');
    assert.deepEqual(await c.bridge.receive(), { error: 'user denied' });
    assert.equal(await page.locator(REVIEW).count(), 0);
  });
});

test('payloads the page refuses without a dialog, and a payment whose request expired meanwhile', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    s.page = await h.openPage(s.wallet);
    const page = s.page;
    await f.reachWalletList(page);
    await f.createWallet(page, WALLET, null);
    const w = s.wallet;
    const address = await chain.addressOf(w, WALLET);
    await chain.mine(w, 6, address);
    const answers = [];
    await h.interceptInvoke(page, (cmd, args) => {
      if (cmd === 'resolve_ext_request') answers.push(args);
      return undefined;
    });
    await page.evaluate((sel) => {
      window.__reviews = 0;
      new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => {
        if (n.nodeType === 1 && n.matches(sel)) window.__reviews++;
      }))).observe(document.body, { childList: true });
    }, REVIEW);
    const emit = (event, payload) => page.evaluate(([e, p]) => window.__quorlaneShellEmit(e, JSON.stringify(p)), [event, payload]);
    const spend = { origin: SITE, fundingTxid: 'ab'.repeat(32), fundingVout: 0, fundingAmount: 1000, witnessScriptHex: '00ff',
      branch: 'claim', preimageHex: '01'.repeat(32), destinationAddress: address, feeRate: 1 };

    // [event, payload, the answer's error text or null for no answer at all]
    const cases = [
      ['ext://request', { origin: SITE }, null],
      ['ext://request', { id: 'c-no-origin' }, null],
      ['ext://swap-pubkey-request', { id: 'k-no-origin' }, null],
      ['ext://tx-request', { origin: SITE, to: address, amount: 1 }, null],
      ['ext://tx-request', { id: 't-empty-to', origin: SITE, to: '', amount: 1 }, 'invalid tx request payload'],
      ['ext://tx-request', { id: 't-text-amount', origin: SITE, to: address, amount: '1' }, 'invalid tx request payload'],
      ['ext://tx-request', { id: 't-below-a-quorl', origin: SITE, to: address, amount: 0.0000004 }, 'invalid tx request payload'],
      ['ext://tx-request', { id: 't-unknown-name', origin: SITE, to: 'no-such-name', amount: 1 },
        'could not resolve recipient: the name "no-such-name" is not registered'],
      ['ext://sign-request', { id: 's-number', origin: SITE, message: 5 }, 'invalid sign request payload'],
      ['ext://sign-request', { id: 's-no-origin', message: 'hi' }, 'invalid sign request payload'],
      ['ext://htlc-fund-request', { id: 'f-empty', origin: SITE, witnessScriptHex: '', amount: 1 }, 'invalid HTLC fund request'],
      ['ext://htlc-fund-request', { id: 'f-not-htlc', origin: SITE, witnessScriptHex: '00ff', amount: 1 },
        'witness script is not a valid HTLC \u2014 refusing to fund'],
      ['ext://htlc-spend-request', { id: 'p-no-dest', ...spend, destinationAddress: '' }, 'invalid HTLC spend request'],
      ['ext://htlc-spend-request', { id: 'p-not-htlc', ...spend }, 'witness script is not a valid HTLC'],
    ];
    for (const [event, payload] of cases) await emit(event, payload);
    const expected = cases.filter((k) => k[2] !== null)
      .map(([, p, error]) => ({ id: p.id, approve: false, result: null, error }));
    await h.waitFor('every answer', () => answers.length >= expected.length);
    // An answer that should not come leaves before the answer to a request sent after
    // every handler above has run: wait for that one instead of waiting a while.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await emit('ext://sign-request', { id: 's-last', origin: SITE, message: 5 });
    await h.waitFor('the answer to the last request', () => answers.some((a) => a.id === 's-last'));
    answers.splice(answers.findIndex((a) => a.id === 's-last'), 1);
    const byId = (a, b) => (a.id < b.id ? -1 : 1);
    assert.deepEqual([...answers].sort(byId), expected.sort(byId));
    assert.equal(await page.evaluate(() => window.__reviews), 0, 'no review opened');

    // The request is no longer pending when the user approves: the payment is made all
    // the same, so the user is told which transaction went out.
    answers.length = 0;
    await emit('ext://tx-request', { id: 'ext-expired', origin: SITE, to: address, amount: 4 });
    await page.waitForSelector(REVIEW);
    await answerReview(page, true);
    await page.waitForSelector(f.visible('#confirm-modal'), { timeout: 20000 });
    assert.equal(await f.text(page, '#confirm-title'), 'Request expired');
    const msg = await f.text(page, '#confirm-msg');
    const txid = (msg.match(/Transaction ID: ([0-9a-f]{64})$/) || [])[1];
    assert.ok(txid, msg);
    assert.equal((await w.rpc('gettransaction', [txid], null)).txid, txid);
    assert.deepEqual(answers, [{ id: 'ext-expired', approve: true, result: { txid }, error: null }]);
    await page.click('#confirm-ok');
    await page.waitForSelector('#confirm-modal.hidden', { state: 'attached' });
  });
});
