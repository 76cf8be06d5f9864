// Lock and retry: a call answered "wallet is locked" opens the unlock dialog;
// a wrong passphrase keeps it open, the right one retries the call exactly once,
// cancelling hands the first answer back.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

test('a locked answer opens the unlock dialog and the call is retried once after unlocking', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    s.page = await h.openPage(s.wallet);
    await f.reachWalletList(s.page);
    await f.createWallet(s.page, 'vaulted', 'right horse');
    const counts = h.countRpcCalls(s.page);

    // The Settings tab's mining read is the call under test: only opening that tab
    // sends it. Its next answer is the lock error (any letter case); the node itself
    // is locked too, so passphrases are checked for real.
    let armed = 0;
    await h.interceptInvoke(s.page, (cmd, args) => {
      if (cmd === 'rpc_call' && args.method === 'getmininginfo' && armed > 0) {
        armed--;
        return { ok: { error: 'Wallet is locked', errorCode: -13 } };
      }
      return undefined;
    });
    const openSettingsLocked = async () => {
      await s.wallet.rpc('walletlock', [], 'vaulted');
      for (const k of Object.keys(counts)) delete counts[k];
      armed = 1;
      await s.page.click('.nav-item[data-tab="settings"]');
      await s.page.waitForSelector(f.visible('#unlock-modal'));
      assert.equal(await f.text(s.page, '#unlock-modal .confirm-dialog-title'), 'Unlock Wallet');
    };

    await openSettingsLocked();
    await s.page.fill('#unlock-passphrase', 'wrong horse');
    await s.page.press('#unlock-passphrase', 'Enter');
    await s.page.waitForSelector('#unlock-status .error-msg');
    assert.equal(await s.page.locator(f.visible('#unlock-modal')).count(), 1);
    assert.equal(await s.page.inputValue('#unlock-passphrase'), '');
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'vaulted')).unlocked, false);
    await s.page.fill('#unlock-passphrase', 'right horse');
    await s.page.click('#unlock-ok');
    await s.page.waitForSelector('#unlock-modal.hidden', { state: 'attached' });
    await f.waitText(s.page, '#miner-thread-label', /^\d+ \/ \d+$/);
    assert.equal(await s.page.inputValue('#unlock-passphrase'), '');
    assert.equal(counts.getmininginfo, 2, JSON.stringify(counts));  // the locked answer and one retry
    assert.equal(counts.walletpassphrase, 2, JSON.stringify(counts));
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'vaulted')).unlocked, true);

    // Cancelling: no retry; the caller keeps the first (error) answer.
    await s.page.click('.nav-item[data-tab="overview"]');
    await s.page.waitForSelector('#tab-overview.active');
    await s.page.evaluate(() => { document.getElementById('miner-thread-label').textContent = ''; });
    await openSettingsLocked();
    await s.page.fill('#unlock-passphrase', 'half typed');
    await s.page.keyboard.press('Escape');
    await s.page.waitForSelector('#unlock-modal.hidden', { state: 'attached' });
    assert.equal(await s.page.inputValue('#unlock-passphrase'), '');
    // A retry would leave before a call the test sends now, and the page reports its calls
    // in the order they leave: once this one has come back, every call before it is counted.
    await s.page.evaluate(() => fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'rpc_call', args: { method: 'getblockcount', params: [], wallet: null } }),
    }).then((r) => r.json()));
    assert.equal(counts.getblockcount, 1, JSON.stringify(counts));
    assert.equal(counts.getmininginfo, 1, JSON.stringify(counts));
    assert.equal(counts.walletpassphrase || 0, 0, JSON.stringify(counts));
    assert.equal(await f.text(s.page, '#miner-thread-label'), '');
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'vaulted')).unlocked, false);
  });
});
