// Send, receive, cosign and the multisig dialog against the development node: Max as an
// exact decimal, max mode, a name as recipient, the createtx parameters on the wire, an
// unlock in the middle of a send, a 2-of-2 multisig between two wallets, and addresses.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');
const c = require('./support/chain');
const { shoot } = require('./support/shots');
const { openStandIn, HEALTHY } = require('./support/standin');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

const clipboard = async (page, context) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  return page;
};

async function openWalletPage(w, name) {
  const page = await h.openPage(w, { beforeLoad: clipboard });
  await f.reachWalletList(page);
  await page.click(`.wallet-item[data-name="${name}"]`);
  await f.waitForWalletOpen(page, name);
  return page;
}

// The params and the wallet of every call of `method` the page sends, in order.
const wireParams = (page, method) => h.wireParams(page, method, (args) => ({ params: args.params, wallet: args.wallet }));

async function openSend(page) {
  await page.click('#btn-show-send');
  await page.waitForSelector(f.visible('#send-modal'));
  await page.waitForSelector(f.visible('#send-form'));
}

async function review(page) {
  await page.click('#send-review');
  await page.waitForFunction(() => !document.getElementById('send-confirm').classList.contains('hidden') ||
    !!document.querySelector('#send-status .error-msg'), null, { timeout: 20000 });
}

const reviewRows = async (page) => ({
  amount: await f.text(page, '#confirm-amount'),
  name: await f.text(page, '#confirm-to-name'),
  address: await f.text(page, '#confirm-to-address'),
  fee: await f.text(page, '#confirm-fee'),
  total: await f.text(page, '#confirm-total'),
});

test('send: Max as exact decimals, max mode, a name as recipient, unlock mid-flow, insufficient funds', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    const w = s.wallet;
    await w.waitForNode();
    for (const name of ['funder', 'sink', 'payee', 'seven', 'empty']) await w.rpc('createwallet', [name], null);
    const sink = await c.addressOf(w, 'sink');
    await c.mine(w, 6, await c.addressOf(w, 'funder'));
    await c.pay(w, 'funder', await c.addressOf(w, 'payee'), 50, sink);
    await c.pay(w, 'funder', await c.addressOf(w, 'seven'), '0.000007', sink);
    await c.registerName(w, 'payee', 'parcel', sink);
    const owner = (await w.rpc('getnameinfo', ['parcel'], null)).owner.address;

    s.page = await h.openPage(w, { beforeLoad: clipboard });
    const page = s.page;
    await f.reachWalletList(page);
    await f.createWallet(page, 'payer', 'pay pass');
    await c.pay(w, 'funder', await c.addressOf(w, 'payer'), '1.5', sink);
    await f.waitText(page, '#balance', /^1\.50$/);
    const createtx = wireParams(page, 'createtx');
    const counts = h.countRpcCalls(page);

    await openSend(page);
    const labels = await page.$$eval('#send-modal .form-label, #send-modal .modal-title, #send-modal .modal-subtitle, #send-modal button',
      (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(labels, ['Send', '\u00d7', 'Send QLN to an address or a name.', 'To', 'Amount', 'Max', 'Review Transaction',
      'Back', 'Confirm & Send']);
    assert.deepEqual([await page.getAttribute('#send-address', 'placeholder'), await page.getAttribute('#send-amount', 'placeholder')],
      ['Address or name', '0.00']);
    await review(page);
    assert.equal(await f.text(page, '#send-status'), 'Enter a valid address or name and amount.');

    // Max: the whole spendable balance, exactly; a name is resolved to its owner.
    await page.click('#send-max');
    assert.equal(await page.inputValue('#send-amount'), '1.5');
    assert.match(await page.getAttribute('#send-max', 'class'), /\bprimary\b/);
    await page.fill('#send-address', '  parcel ');
    // Enter reviews, even while Max is lit.
    await page.press('#send-address', 'Enter');
    await page.waitForSelector(f.visible('#send-confirm'), { timeout: 20000 });
    assert.deepEqual(createtx.at(-1).params, ['none', owner, 1.5, true]);
    assert.deepEqual(await reviewRows(page), { amount: '1.4983', name: 'parcel', address: owner, fee: '0.0017', total: '1.50' });
    await shoot(page, 'send-review');

    // Back keeps the form; one more digit ends max mode, and 1.5 plus a fee is more than there is.
    await page.click('#send-back');
    await page.waitForSelector(f.visible('#send-form'));
    assert.deepEqual([await page.inputValue('#send-address'), await page.inputValue('#send-amount')], ['  parcel ', '1.5']);
    await page.focus('#send-amount');
    await page.keyboard.press('End');
    await page.keyboard.type('0');
    assert.doesNotMatch(await page.getAttribute('#send-max', 'class'), /\bprimary\b/);
    await review(page);
    assert.deepEqual(createtx.at(-1).params, ['none', owner, 1.5, false]);
    assert.equal(await f.text(page, '#send-status'), 'Not enough funds for this transaction.');
    // The amount is rounded to whole quorls once (text that is not a plain decimal is refused).
    await page.fill('#send-amount', '1.0000004');
    await review(page);
    assert.deepEqual(createtx.at(-1).params, ['none', owner, 1, false]);
    assert.deepEqual(await reviewRows(page), { amount: '1.00', name: 'parcel', address: owner, fee: '0.0017', total: '1.0017' });

    // The node locked the wallet behind the page's back: signing asks for the passphrase once.
    await w.rpc('walletlock', [], 'payer');
    const before = (await w.rpc('getbalance', [], 'payee')).confirmed;
    for (const k of Object.keys(counts)) delete counts[k];
    await page.click('#send-do');
    // The unlock dialog's line reads as at load until a passphrase prompt has used it.
    await f.answerPassphrase(page, 'Enter (your passphrase to continue\\.|passphrase to unlock wallet)', 'pay pass');
    await page.waitForSelector('#send-modal.hidden', { state: 'attached', timeout: 20000 });
    await f.waitText(page, '.toast-title', /^Transaction sent$/);
    assert.deepEqual([counts.signtx, counts.walletpassphrase, counts.broadcasttx], [2, 1, 1], JSON.stringify(counts));
    const href = await page.getAttribute('.toast .toast-btn', 'href');
    const txid = href.split('/tx/')[1];
    assert.match(txid, /^[0-9a-f]{64}$/);
    await c.mine(w, 1, sink);
    assert.ok((await w.rpc('gettransaction', [txid], null)).confirmations >= 1);
    assert.equal((await w.rpc('getbalance', [], 'payee')).confirmed - before, 1000000);
    // Reopened, the dialog is the empty form again.
    await openSend(page);
    assert.deepEqual([await page.inputValue('#send-address'), await page.inputValue('#send-amount')], ['', '']);
    await shoot(page, 'send-form');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#send-modal.hidden', { state: 'attached' });

    // Max from the smallest and from no balance at all.
    for (const [name, shown, message] of [['seven', '0.000007', ''], ['empty', '', 'No spendable balance.']]) {
      await f.logout(page);
      await page.click(`.wallet-item[data-name="${name}"]`);
      await f.waitForWalletOpen(page, name);
      await openSend(page);
      await page.click('#send-max');
      await page.waitForFunction(({ shown, message }) => document.getElementById('send-amount').value === shown &&
        document.getElementById('send-status').textContent === message, { shown, message });
      await page.click('#send-modal-close');
    }
  });
});

test('receive: one address kept until "New Address" or logout, copied on request', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    const w = s.wallet;
    await w.waitForNode();
    await w.rpc('createwallet', ['keeper'], null);
    s.page = await openWalletPage(w, 'keeper');
    const page = s.page;
    const counts = h.countRpcCalls(page);
    const receive = async () => {
      await page.click('#btn-show-receive');
      await page.waitForSelector(f.visible('#recv-actions'));
      return f.text(page, '#recv-addr');
    };
    const first = await receive();
    assert.equal((await w.rpc('validateaddress', [first], 'keeper')).ismine, true);
    assert.equal(await f.text(page, '#receive-modal .modal-subtitle'),
      'Share this address to receive QLN. A fresh address is safe to reuse, but a new one gives you better on-chain privacy.');
    await shoot(page, 'receive');
    await page.click('#copy-addr');
    await f.waitText(page, '#copy-addr', /^Copied$/);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), first);
    await f.waitText(page, '#copy-addr', /^Copy Address$/);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#receive-modal.hidden', { state: 'attached' });
    assert.equal(await receive(), first);
    assert.equal(counts.getnewaddress, 1);
    await page.click('#recv-new');
    await page.waitForFunction((a) => { const t = document.getElementById('recv-addr').textContent; return t && t !== a; }, first);
    const second = await f.text(page, '#recv-addr');
    assert.equal(counts.getnewaddress, 2);
    await page.click('#receive-modal-close');
    await f.logout(page);
    await page.click('.wallet-item[data-name="keeper"]');
    await f.waitForWalletOpen(page, 'keeper');
    const third = await receive();
    assert.equal(counts.getnewaddress, 3);
    assert.equal(new Set([first, second, third]).size, 3);
  });
});

test('multisig 2-of-2: create, sign, copy, cosign by the other wallet, combine, broadcast', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  let other = null;
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    const w = s.wallet;
    await w.waitForNode();
    for (const name of ['ka', 'kb', 'sink', 'dest']) await w.rpc('createwallet', [name], null);
    const xpub = async (name) => String((await w.rpc('getwalletinfo', [], name)).xpub);
    const a = await w.rpc('createmultisigwallet', ['vault-a', 2, await xpub('kb')], 'ka');
    const b = await w.rpc('createmultisigwallet', ['vault-b', 2, await xpub('ka')], 'kb');
    assert.equal(a.address, b.address);
    const sink = await c.addressOf(w, 'sink');
    const dest = await c.addressOf(w, 'dest');
    await c.mine(w, 6, a.address);

    s.page = await openWalletPage(w, 'vault-a');
    other = await openWalletPage(w, 'vault-b');
    const [pa, pb] = [s.page, other];
    await pa.waitForSelector(f.visible('#btn-show-cosign'));
    const noWallet = wireParams(pb, 'decoderawtransaction');

    // The initiator signs first; one signature of two.
    await openSend(pa);
    await pa.fill('#send-address', dest);
    await pa.fill('#send-amount', '2');
    await review(pa);
    await pa.click('#send-do');
    await pa.waitForSelector(f.visible('#multisig-modal'));
    assert.equal(await pa.locator(f.visible('#send-modal')).count(), 0);
    assert.equal(await f.text(pa, '#multisig-status'),
      'Signatures: 1 of 2 required. Copy the PSTX and send it to your cosigner to sign.');
    const pstx = await pa.inputValue('#multisig-pstx');
    assert.match(pstx, /^[0-9a-f]+$/);
    await pa.click('#multisig-combine');
    assert.equal(await f.text(pa, '#multisig-result'), 'Paste a cosigner\'s signed PSTX.');
    await pa.click('#multisig-copy');
    await f.waitText(pa, '.toast-title', /^Copied to clipboard$/);
    assert.equal(await pa.evaluate(() => navigator.clipboard.readText()), pstx);
    await shoot(pa, 'multisig');

    // The cosigner checks what it got, then adds its signature.
    await pb.click('#btn-show-cosign');
    await pb.waitForSelector(f.visible('#cosign-modal'));
    const check = async (text, status, sign, broadcast) => {
      await pb.fill('#cosign-input', text);
      await f.waitText(pb, '#cosign-status', new RegExp(`^${status.replace(/[.()]/g, '\\$&')}$`));
      assert.deepEqual([await pb.isVisible('#cosign-sign'), await pb.isVisible('#cosign-broadcast')], [sign, broadcast], status);
    };
    await check('not a transaction', 'Invalid transaction hex.', true, false);
    await check(pstx, 'Signatures: 1 of 2. Needs signing.', true, false);
    assert.ok(noWallet.length >= 2 && noWallet.every((x) => x.wallet === null), JSON.stringify(noWallet));
    await pb.click('#cosign-sign');
    await f.waitText(pb, '#cosign-status', /^Signed \(2\/2\)\. Fully signed \u2014 ready to broadcast\.$/);
    assert.equal(await pb.isVisible('#cosign-broadcast-signed'), true);
    const signed = await pb.inputValue('#cosign-output');
    assert.notEqual(signed, pstx);
    await shoot(pb, 'cosign');
    await pb.click('#cosign-copy');
    await f.waitText(pb, '.toast-title', /^Copied to clipboard$/);
    await check(signed, 'Fully signed (2/2). Ready to broadcast.', false, true);
    assert.equal(await pb.isVisible('#cosign-result-section'), false);
    await pb.keyboard.press('Escape');
    await pb.waitForSelector('#cosign-modal.hidden', { state: 'attached' });

    // The initiator combines the cosigner's copy and broadcasts.
    await pa.fill('#multisig-import', signed);
    await pa.click('#multisig-combine');
    await f.waitText(pa, '#multisig-result', /^Signatures combined\.$/);
    assert.equal(await f.text(pa, '#multisig-status'), 'Signatures: 2 of 2 required. Ready to broadcast.');
    assert.equal(await pa.inputValue('#multisig-import'), '');
    assert.equal(await pa.inputValue('#multisig-pstx'), signed);
    await pa.click('#multisig-broadcast');
    await pa.waitForSelector('#multisig-modal.hidden', { state: 'attached' });
    await f.waitText(pa, '.toast:last-child .toast-title', /^Transaction broadcast$/);
    await c.mine(w, 1, sink);
    assert.equal((await w.rpc('getbalance', [], 'dest')).confirmed, 2000000);
  }).finally(async () => { if (other) await other.context().close().catch(() => {}); });
});

test('a 3-of-3 wallet under a stand-in node: review sums, two cosigners, combine, cosign check 300 ms after typing', { skip }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.page = await openStandIn({ clock: true, script: `
      if (!state.rpc) state.rpc = {
        getwalletinfo: { result: { encrypted: false, unlocked: true, type: 'multisig', m: 3, n: 3 } },
        getbalance: { result: { spendable: 1500000, confirmed: 1500000, pending: 0, locked: 0, immature: 0, forfeited: 0 } },
        validateaddress: { result: { isvalid: true } },
        createtx: { result: { pstx: 'aa11' } },
        decoderawtransaction: { result: { fee: 2000 } },
        signtx: { result: { hex: 'bb22' } },
        combinetx: { result: { pstx: 'cc33', signatures: 2 } },
        broadcasttx: { error: 'transaction lacks signatures' },
      };
      ${HEALTHY}` });
    const page = s.page;
    await page.clock.runFor(200);
    await page.waitForSelector('.wallet-item');
    await page.click('.wallet-item');
    await page.clock.runFor(400);
    await page.waitForFunction(() => document.getElementById('app').style.opacity === '1');
    await f.pauseClock(page);
    const calls = (method) => page.evaluate((m) => window.__standin.calls
      .filter((c) => c.cmd === 'rpc_call' && c.args.method === m).map((c) => ({ params: c.args.params, wallet: c.args.wallet })), method);

    // Max with a fee of 0.002: the recipient gets 1.498, the total is the 1.5 entered.
    await page.click('#btn-show-send');
    await page.click('#send-max');
    assert.equal(await page.inputValue('#send-amount'), '1.5');
    await page.fill('#send-address', 'zr1recipient');
    await page.click('#send-review');
    await page.waitForSelector(f.visible('#send-confirm'));
    assert.deepEqual(await calls('createtx'), [{ params: ['none', 'zr1recipient', 1.5, true], wallet: 'alpha' }]);
    assert.deepEqual([await f.text(page, '#confirm-amount'), await f.text(page, '#confirm-fee'), await f.text(page, '#confirm-total')],
      ['1.498', '0.002', '1.50']);

    // A multisig wallet signs and hands over to the multisig dialog; nothing is broadcast.
    await page.click('#send-do');
    await page.waitForSelector(f.visible('#multisig-modal'));
    assert.equal(await page.inputValue('#multisig-pstx'), 'bb22');
    assert.equal(await f.text(page, '#multisig-status'), 'Signatures: 1 of 3 required. Copy the PSTX and send it to 2 cosigners to sign.');
    assert.equal((await calls('broadcasttx')).length, 0);
    await page.fill('#multisig-import', ' cosigned ');
    await page.click('#multisig-combine');
    await f.waitText(page, '#multisig-result', /^Signatures combined\.$/);
    assert.deepEqual(await calls('combinetx'), [{ params: [['bb22', 'cosigned']], wallet: null }]);
    assert.equal(await f.text(page, '#multisig-status'), 'Signatures: 2 of 3 required. Need 1 more.');
    assert.equal(await page.inputValue('#multisig-pstx'), 'cc33');
    await page.clock.runFor(3000);
    assert.equal(await f.text(page, '#multisig-result'), '');
    await page.click('#multisig-broadcast');
    await f.waitText(page, '#multisig-result', /^Transaction lacks signatures$/);
    assert.deepEqual(await calls('broadcasttx'), [{ params: ['cc33'], wallet: null }]);
    assert.equal(await page.locator(f.visible('#multisig-modal')).count(), 1);
    await page.click('#multisig-close');

    // Cosign: the check waits until typing has stopped for 300 ms, then reads the weakest input.
    await page.evaluate(() => {
      window.__standin.rpc.decoderawtransaction = { result: { inputs: [
        { signatures: '2/3', multisig: '2-of-3' }, { signatures: '1/3', multisig: '2-of-3' }] } };
    });
    await page.click('#btn-show-cosign');
    await page.waitForSelector(f.visible('#cosign-modal'));
    const before = (await calls('decoderawtransaction')).length;
    await page.type('#cosign-input', 'abc');
    await page.clock.runFor(299);
    assert.equal((await calls('decoderawtransaction')).length, before);
    await page.clock.runFor(2);
    await f.waitText(page, '#cosign-status', /^Signatures: 1 of 2\. Needs signing\.$/);
    assert.deepEqual((await calls('decoderawtransaction')).slice(before), [{ params: ['abc'], wallet: null }]);
    assert.deepEqual([await page.isVisible('#cosign-sign'), await page.isVisible('#cosign-broadcast')], [true, false]);
  });
});
