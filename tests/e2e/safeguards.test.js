// Mishaps a user can meet with the real host and the development node: a node that cannot be
// reached, a card rebuilt under an open question, a late input check or a late focus, amounts
// that are not plain decimals or are typed in the user's locale, a double click on a danger
// confirmation, a rescan poll that fails.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./support/harness');
const f = require('./support/flows');
const a = require('./support/auction');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

const ok = (result) => ({ ok: { result } });
// Stands in for the node's list of steps waiting for the user, with only `lists` filled.
const walletActions = (lists) => (cmd, args) => (cmd === 'rpc_call' && args.method === 'getwalletactions'
  ? ok({ reveal: [], register: [], redeem: [], renew: [], finalize: [], repair: [], ...lists }) : undefined);

// A host and node with the wallet `alpha`; `answer` may stand in for chosen commands.
async function start(s, opts = {}) {
  s.wallet = await new h.Wallet(opts.wallet || {}).start();
  if (opts.node !== false) {
    await s.wallet.waitForNode();
    await s.wallet.rpc('createwallet', ['alpha']);
  }
  s.page = await h.openPage(s.wallet, {
    beforeLoad: async (page) => {
      if (opts.clock) await page.clock.install();
      if (opts.answer) await h.interceptInvoke(page, opts.answer);
      if (opts.beforeLoad) await opts.beforeLoad(page);
    },
  });
  if (opts.node !== false) await a.login(s.page, 'alpha');
}

test('a node that cannot be reached is named as such, not in the HTTP client\'s words', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  const nobody = await h.freePort();
  await h.withArtifacts(t, s, async () => {
    await start(s, {
      node: false,
      // The bridge posts to a port nobody listens on; only the first look at the chain is
      // answered here, so the wallet list is asked of the real bridge.
      wallet: {
        prepareHome: (home) => {
          fs.mkdirSync(path.join(home, '.quorlane'), { recursive: true });
          fs.writeFileSync(path.join(home, '.quorlane', 'settings.json'), JSON.stringify({ port: nobody }));
        },
      },
      answer: (cmd, args) => (cmd === 'rpc_call' && args.method === 'getblockchaininfo' ? ok({ blocks: 1 }) : undefined),
    });
    const raw = await s.wallet.invoke('rpc_call', { method: 'listwallets', params: [], wallet: null });
    assert.deepEqual(raw, { error: 'Cannot connect to the node' });
    await s.page.waitForSelector(`${f.visible('#setup-screen')}, ${f.visible('#login-screen')}`);
    if (await s.page.locator(f.visible('#setup-screen')).count()) await s.page.click('#btn-setup-skip');
    await f.waitText(s.page, '#login-status', /^Cannot connect to the node\. Is it running\?$/);
  });
});

test('a batch action asked about while a block arrives keeps its card, and its answer reaches the user', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, { answer: walletActions({ reveal: [{ name: 'harbor' }] }), beforeLoad: (page) => h.logRpcInPage(page) });
    const { page, wallet: w } = s;
    const sent = h.wireParams(page, 'sendmany');
    const button = '#overview-actions .attention-btn[data-action="reveal"]';
    await page.waitForSelector(button);
    await page.click(button);
    await page.waitForSelector(f.visible('#confirm-modal'));
    // A block for this wallet arrives while the question is open: the page takes it in (its
    // recent transactions are asked again) but leaves the card the question is about.
    const asked = await page.evaluate((sel) => {
      window.__asked = document.querySelector(sel);
      return window.__rpcLog.length;
    }, button);
    const address = (await w.rpc('getwalletinfo', [], 'alpha')).address;
    await w.rpc('generatetoaddress', [1, address]);
    await page.waitForFunction((n) => window.__rpcLog.slice(n).some((c) => c.method === 'listtransactions'), asked, { timeout: 20000 });
    const meanwhile = await page.evaluate((n) => window.__rpcLog.slice(n).map((c) => c.method), asked);
    assert.equal(meanwhile.includes('getwalletactions'), false, `the card was not asked for again: ${meanwhile}`);
    assert.equal(await page.evaluate(() => window.__asked.isConnected), true);
    await f.answerConfirm(page, 'Reveal all pending bids?', true);
    // The node has nothing to reveal. The block's rebuild of the card waited for the answer and
    // comes now, so the node's words go to a toast rather than onto a card about to be redrawn.
    const refusal = () => page.waitForFunction(() => [...document.querySelectorAll('#overview-batch-status .error-msg, .toast-error .toast-title')]
      .some((e) => e.getClientRects().length > 0 && /no valid operations parsed/.test(e.textContent)), null, { timeout: 20000 });
    await refusal();
    assert.deepEqual(sent, [['reveal']]);

    // Asked again, with the node slow to answer and the user gone to the wallet tab meanwhile:
    // the refusal follows them there.
    await page.evaluate(() => document.querySelectorAll('#toast-container .toast').forEach((e) => e.remove()));
    await page.waitForSelector(`${button}:not([style*="none"])`);
    await w.rpc('setrpcdelay', ['sendmany', 4000]);
    await page.click(button);
    await f.answerConfirm(page, 'Reveal all pending bids?', true);
    await f.waitText(page, '#overview-batch-status', /^Processing\.\.\.$/);
    await page.click('.nav-item[data-tab="wallet"]');
    await page.waitForSelector('#tab-wallet.active');
    await refusal();
    assert.equal(await page.locator('#tab-wallet.active').count(), 1);
    assert.deepEqual(sent, [['reveal'], ['reveal']]);
  });
});

test('signing right after a paste keeps its result: the waiting input check is dropped', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, {
      clock: true,
      answer: (cmd, args) => {
        if (cmd !== 'rpc_call') return undefined;
        if (args.method === 'getwalletinfo') return ok({ name: 'alpha', type: 'multisig', m: 2, n: 2, encrypted: false, unlocked: true });
        if (args.method === 'signtx') return ok({ pstx: 'cafe01', signatures: 1 });
        return undefined;
      },
    });
    const { page } = s;
    const decodes = h.wireParams(page, 'decoderawtransaction');
    await page.click(f.visible('#btn-show-cosign'));
    await page.waitForSelector(f.visible('#cosign-modal'));
    await f.pauseClock(page);
    await page.fill('#cosign-input', 'beef00');
    await page.press('#cosign-input', 'Enter');
    await f.waitText(page, '#cosign-status', /^Signed \(1\/2\)\. Copy and send back to the initiator\.$/);
    await page.clock.runFor(1000);
    assert.equal(await page.$eval('#cosign-result-section', (e) => e.classList.contains('hidden')), false);
    assert.equal(await page.inputValue('#cosign-output'), 'cafe01');
    assert.equal(await f.text(page, '#cosign-status'), 'Signed (1/2). Copy and send back to the initiator.');
    assert.deepEqual(decodes, []);
  });
});

test('a dialog takes the focus as it opens and never after the user has moved on', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, { clock: true });
    const { page } = s;
    await f.pauseClock(page);
    await page.click('#btn-show-send');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'send-address');
    await page.focus('#send-amount');
    await page.keyboard.type('2');
    await page.clock.runFor(500);
    await page.keyboard.type('5');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'send-amount');
    assert.deepEqual([await page.inputValue('#send-address'), await page.inputValue('#send-amount')], ['', '25']);
  });
});

test('amounts are plain decimals, rounded to whole quorls once and shown without exponents', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, { answer: walletActions({ repair: [{ name: 'harbor', nameHash: 'ab', lockup: 3000000 }] }) });
    const { page, wallet: w } = s;
    const created = h.wireParams(page, 'createtx');
    const bids = h.wireParams(page, 'sendbid');
    const repairs = h.wireParams(page, 'repairbid');

    // Send: what is not a plain decimal is refused, never read by its leading number.
    await page.click('#btn-show-send');
    await page.fill('#send-address', 'harbor');
    for (const typed of ['2,5', '1,000', '1e3', '-1', '2.5.1', '+2', '0.0000004']) {
      await page.fill('#send-amount', typed);
      await page.click('#send-review');
      await f.waitText(page, '#send-status', /^Enter a valid address or name and amount\.$/);
      await page.$eval('#send-status', (e) => { e.textContent = ''; });
    }
    assert.deepEqual(created, []);
    await page.click('#send-modal-close');

    // Repair: a negative or unreadable value is refused with the invalid-amount text; a
    // plain one goes to the node rounded to whole quorls.
    await page.click('#overview-actions .attention-btn[data-repair]');
    await page.waitForSelector(f.visible('#repair-modal'));
    for (const typed of ['-1', '1e3']) {
      await page.fill('#repair-value', typed);
      await page.click('#repair-submit');
      await f.waitText(page, '#repair-status', /^Enter a valid bid amount\.$/);
      await page.$eval('#repair-status', (e) => { e.textContent = ''; });
    }
    assert.deepEqual(repairs, []);
    await page.fill('#repair-value', '2.0000004');
    await page.click('#repair-submit');
    await page.waitForFunction(() => !/Recovering/.test(document.getElementById('repair-status').textContent));
    assert.deepEqual(repairs, [['harbor', 2]]);
    await page.click('#repair-close');

    // Bids on a name in its bidding stage.
    const wallets = await a.makeWallets(w, ['funder']);
    await w.rpc('sendopen', ['lumen'], 'funder');
    await a.mineUntil(w, 'lumen', 'BIDDING', wallets.funder.address);
    await a.openName(page, 'lumen');
    await page.waitForSelector('#btn-nd-bid');
    const bidCases = [
      ['2,5', '3', 'Enter a valid bid amount.'],
      ['1e-7', '3', 'Enter a valid bid amount.'],
      ['0.0000004', '3', 'Enter a valid bid amount.'],
      ['1', '1,5', 'Lockup must be \u2265 bid amount.'],
      ['1', '2e0', 'Lockup must be \u2265 bid amount.'],
      ['1', '1000000000000000000000', 'Lockup must be \u2265 bid amount.'],
    ];
    for (const [bid, lockup, message] of bidCases) {
      await page.fill('#bid-amount', bid);
      await page.fill('#bid-lockup', lockup);
      await page.click('#btn-nd-bid');
      await f.waitText(page, '#nd-bid-status', new RegExp(`^${message.replace(/[.]/g, '\\.')}$`));
      await page.$eval('#nd-bid-status', (e) => { e.textContent = ''; });
    }
    await page.fill('#bid-amount', '0.0000015');
    await page.fill('#bid-lockup', '1000000000');
    await page.click('#btn-nd-bid');
    await a.confirm(page, 'Place bid of 0.000002 (lockup 1000000000) on "lumen"?', false);
    await page.fill('#bid-lockup', '2.5000001');
    await page.click('#btn-nd-bid');
    await a.confirm(page, 'Place bid of 0.000002 (lockup 2.5) on "lumen"?', true);
    await page.waitForFunction(() => !/Placing bid/.test(document.getElementById('nd-bid-status').textContent), null, { timeout: 20000 });
    assert.deepEqual(bids, [['lumen', 0.000002, 2.5]]);
  });
});

// Amounts as a user in each locale reads them on the page: "#" stands for the locale's
// decimal mark, "~" for its grouping mark. Only the decimal mark is read; the grouping mark
// (a point in German) is refused, never taken for another amount.
const LOCALES = [
  { locale: 'en-US', decimal: '.', group: ',' },
  { locale: 'de-DE', decimal: ',', group: '.' },
];
const SEND_READ = [['2#5', 2.5], ['2#50', 2.5], ['#5', 0.5], ['12', 12], ['0#0000015', 0.000002]];
const SEND_REFUSED = ['2~5', '2~500', '2~500#00', '2#5#1', '2 500', '1e3'];
const BID_REFUSED = [
  ['2~5', '3', 'Enter a valid bid amount.'],
  ['2~500', '3000', 'Enter a valid bid amount.'],
  ['1', '2~500', 'Lockup must be \u2265 bid amount.'],
];

test('amounts are read with the decimal mark the page shows, in English and in German', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    await s.wallet.waitForNode();
    const w = s.wallet;
    const wallets = await a.makeWallets(w, ['alpha', 'funder']);
    await w.rpc('sendopen', ['lumen'], 'funder');
    await a.mineUntil(w, 'lumen', 'BIDDING', wallets.funder.address);

    for (const { locale, decimal, group } of LOCALES) {
      const typed = (x) => x.replace(/#/g, decimal).replace(/~/g, group);
      if (s.page) await s.page.context().close();
      const repairItem = { name: 'harbor', nameHash: 'ab', lockup: 3000000 };
      s.page = await h.openPage(w, { locale, beforeLoad: (p) => h.interceptInvoke(p, walletActions({ repair: [repairItem] })) });
      const page = s.page;
      await a.login(page, 'alpha');
      const created = h.wireParams(page, 'createtx', (args) => args.params[2]);
      const bids = h.wireParams(page, 'sendbid');
      const repairs = h.wireParams(page, 'repairbid');
      // Send: what the decimal mark makes an amount goes to the node as that amount.
      await page.click('#btn-show-send');
      assert.equal(await page.getAttribute('#send-amount', 'placeholder'), typed('0#00'), locale);
      for (const [text, coins] of SEND_READ) {
        await page.fill('#send-address', wallets.alpha.address);
        await page.fill('#send-amount', typed(text));
        const before = created.length;
        await page.click('#send-review');
        await page.waitForSelector(f.visible('#send-confirm'), { timeout: 20000 });
        assert.deepEqual(created.slice(before), [coins], `${locale}: ${typed(text)}`);
        await page.click('#send-modal-close');
        await page.click('#btn-show-send');
      }
      const sentSoFar = created.length;
      await page.fill('#send-address', wallets.alpha.address);
      for (const text of SEND_REFUSED) {
        await page.fill('#send-amount', typed(text));
        await page.click('#send-review');
        await f.waitText(page, '#send-status', /^Enter a valid address or name and amount\.$/);
        await page.$eval('#send-status', (e) => { e.textContent = ''; });
      }
      assert.equal(created.length, sentSoFar, `${locale}: a refused amount reached the node`);
      await page.click('#send-modal-close');

      // Repair: the same reading.
      await page.click('#overview-actions .attention-btn[data-repair]');
      await page.waitForSelector(f.visible('#repair-modal'));
      // The page shows amounts with the marks the cases stand for.
      assert.equal(await f.text(page, '#repair-lockup'), typed('Lockup: 3#00'), locale);
      for (const text of ['2~5', '2~500']) {
        await page.fill('#repair-value', typed(text));
        await page.click('#repair-submit');
        await f.waitText(page, '#repair-status', /^Enter a valid bid amount\.$/);
        await page.$eval('#repair-status', (e) => { e.textContent = ''; });
      }
      await page.fill('#repair-value', typed('2#5'));
      await page.click('#repair-submit');
      await page.waitForFunction(() => !/Recovering/.test(document.getElementById('repair-status').textContent), null, { timeout: 20000 });
      assert.deepEqual(repairs, [['harbor', 2.5]], locale);
      await page.click('#repair-close');

      // Bids: refused with their own texts; a good one is asked about and sent as it reads.
      await a.openName(page, 'lumen');
      await page.waitForSelector('#btn-nd-bid');
      for (const [bid, lockup, message] of BID_REFUSED) {
        await page.fill('#bid-amount', typed(bid));
        await page.fill('#bid-lockup', typed(lockup));
        await page.click('#btn-nd-bid');
        await f.waitText(page, '#nd-bid-status', new RegExp(`^${message.replace(/[.]/g, '\\.')}$`));
        await page.$eval('#nd-bid-status', (e) => { e.textContent = ''; });
      }
      await page.fill('#bid-amount', typed('1#5'));
      await page.fill('#bid-lockup', typed('2#25'));
      await page.click('#btn-nd-bid');
      await a.confirm(page, typed('Place bid of 1#5 (lockup 2#25) on "lumen"?'), true);
      await page.waitForFunction(() => !/Placing bid/.test(document.getElementById('nd-bid-status').textContent), null, { timeout: 20000 });
      assert.deepEqual(bids, [['lumen', 1.5, 2.25]], locale);

      // Max writes the spendable balance (no longer whole coins after the bid's fee) the way
      // the field reads it, and the review sends exactly that.
      await a.mine(w, 1, wallets.funder.address);
      const spendable = (await w.rpc('getbalance', [], 'alpha')).spendable;
      assert.notEqual(spendable % 1000000, 0);
      await page.click('.nav-item[data-tab="overview"]');
      await page.click('#btn-show-send');
      await page.fill('#send-address', wallets.alpha.address);
      await page.click('#send-max');
      const max = await page.inputValue('#send-amount');
      assert.match(max, new RegExp(`^\\d+\\${decimal}\\d+$`), locale);
      const before = created.length;
      await page.click('#send-review');
      await page.waitForSelector(f.visible('#send-confirm'), { timeout: 20000 });
      assert.deepEqual(created.slice(before), [Number(max.replace(decimal, '.'))], locale);
      const [whole, frac] = max.split(decimal);
      assert.equal(Number(BigInt(whole) * 1000000n + BigInt(frac.padEnd(6, '0'))), spendable, locale);
      await page.click('#send-modal-close');
    }
  });
});

test('a danger confirmation takes no double click, no early Enter and no held key', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, { clock: true });
    const { page, wallet: w } = s;
    await w.rpc('createwallet', ['survivor']);
    await page.click('.nav-item[data-tab="wallet"]');
    await page.waitForSelector(f.visible('#tab-wallet'));
    const first = 'Permanently delete wallet "alpha"? This cannot be undone.';
    const second = 'Are you sure? All wallet data will be lost.';
    const shown = () => page.evaluate(() => (document.getElementById('confirm-modal').classList.contains('hidden')
      ? '' : document.getElementById('confirm-msg').textContent));
    const enter = (repeat) => page.evaluate((r) => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', repeat: r, bubbles: true })), repeat);

    // The page's clock stops before the question appears, so however long the machine
    // takes to show it, its first second has not passed when the test answers.
    await f.pauseClock(page);
    await page.click('#btn-delete-wallet');
    await f.waitText(page, '#confirm-msg', new RegExp(`^${first.replace(/[.?()]/g, '\\$&')}$`));
    // Fresh on the screen: Enter and clicks do nothing, the focus waits on Cancel. (Enter
    // on Cancel would cancel; here the focus has left the buttons, so Enter means yes.)
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
    await page.evaluate(() => document.activeElement.blur());
    await enter(false);
    await page.$eval('#confirm-ok', (b) => b.click());
    assert.equal(await shown(), first);
    await page.clock.runFor(1000);
    await enter(true);
    assert.equal(await shown(), first, 'a held key is never taken');
    // A double click: the first click answers, the second lands on the next question.
    await page.dblclick('#confirm-ok');
    assert.equal(await shown(), second);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    assert.equal(await shown(), second);
    assert.deepEqual(await w.rpc('listwallets'), ['alpha', 'survivor']);
    await page.clock.runFor(1000);
    await page.keyboard.press('Enter');
    await page.clock.resume();
    await page.waitForSelector(f.visible('#login-screen'), { timeout: 20000 });
    assert.deepEqual(await w.rpc('listwallets'), ['survivor']);
  });
});

test('a rescan poll that fails is ignored and polling goes on', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  const polls = [
    { ok: { error: 'Cannot connect to the node' } },
    ok({ percent: 50, current: 5, total: 10 }),
    { ok: { error: 'Invalid JSON response' } },
    ok({}),
  ];
  await h.withArtifacts(t, s, async () => {
    await start(s, {
      answer: (cmd, args) => (cmd === 'rpc_call' && args.method === 'getrescanprogress' ? polls.shift() || ok({}) : undefined),
    });
    const { page } = s;
    await page.click('.nav-item[data-tab="wallet"]');
    await page.waitForSelector(f.visible('#tab-wallet'));
    await page.evaluate(() => {
      window.__said = [];
      const box = document.getElementById('rescan-status');
      new MutationObserver(() => window.__said.push(box.textContent)).observe(box, { childList: true, subtree: true, characterData: true });
    });
    await page.click('#btn-rescan');
    await f.answerConfirm(page, 'Rescan the blockchain for this wallet? This may take a while.', true);
    await f.waitText(page, '#rescan-status', /^Rescan complete\.$/, 30000);
    const said = (await page.evaluate(() => window.__said)).filter(Boolean);
    assert.deepEqual([...new Set(said)], ['Starting rescan...', 'Rescan started...', 'Rescanning... 50.0% (5 / 10 blocks)', 'Rescan complete.']);
    assert.equal(polls.length, 0);
  });
});
