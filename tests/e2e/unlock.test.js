// Lock and retry: a call answered "wallet is locked" opens the unlock dialog;
// a wrong passphrase keeps it open, the right one retries the call exactly once,
// cancelling hands the first answer back.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');

const missing = h.missingPieces();
const skip = missing.length ? `waiting for: ${missing.join(', ')}` : false;

test.after(() => h.closeBrowser());

test('a locked answer opens the unlock dialog and the call is retried once after unlocking', { skip }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    s.page = await h.openPage(s.wallet);
    await f.reachWalletList(s.page);
    await f.createWallet(s.page, 'vaulted', 'right horse');
    const counts = h.countRpcCalls(s.page);

    // The next balance read meets the lock; the node itself is locked too, so the
    // passphrase is checked for real.
    let armed = 0;
    await h.interceptInvoke(s.page, (cmd, args) => {
      if (cmd === 'rpc_call' && args.method === 'getbalance' && armed > 0) {
        armed--;
        return { ok: { error: 'Wallet is locked', errorCode: -13 } };
      }
      return undefined;
    });
    const reopen = async () => {
      await f.logout(s.page);
      await s.wallet.rpc('walletlock', [], 'vaulted');
      for (const k of Object.keys(counts)) delete counts[k];
      armed = 1;
      await s.page.click('.wallet-item');
      await s.page.waitForSelector(f.visible('#unlock-modal'));
      assert.equal(await f.text(s.page, '#unlock-modal .confirm-dialog-title'), 'Unlock Wallet');
    };

    await reopen();
    await s.page.fill('#unlock-passphrase', 'wrong horse');
    await s.page.press('#unlock-passphrase', 'Enter');
    await s.page.waitForSelector('#unlock-status .error-msg');
    assert.equal(await s.page.locator(f.visible('#unlock-modal')).count(), 1);
    assert.equal(await s.page.inputValue('#unlock-passphrase'), '');
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'vaulted')).unlocked, false);
    await s.page.fill('#unlock-passphrase', 'right horse');
    await s.page.click('#unlock-ok');
    await s.page.waitForSelector('#unlock-modal.hidden', { state: 'attached' });
    await f.waitForWalletOpen(s.page, 'vaulted');
    assert.equal(await s.page.inputValue('#unlock-passphrase'), '');
    assert.equal(counts.getbalance, 2, JSON.stringify(counts));  // the locked answer and one retry
    assert.equal(counts.walletpassphrase, 2, JSON.stringify(counts));
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'vaulted')).unlocked, true);
    assert.match(await f.text(s.page, '#balance'), /0\.00/);

    // Cancelling: no retry, and the caller keeps the first (error) answer.
    await reopen();
    await s.page.fill('#unlock-passphrase', 'half typed');
    await s.page.keyboard.press('Escape');
    await s.page.waitForSelector('#unlock-modal.hidden', { state: 'attached' });
    await f.waitForWalletOpen(s.page, 'vaulted');
    assert.equal(await s.page.inputValue('#unlock-passphrase'), '');
    assert.equal(counts.getbalance, 1, JSON.stringify(counts));
    assert.equal(counts.walletpassphrase || 0, 0, JSON.stringify(counts));
    assert.equal(await f.text(s.page, '#balance'), '-- ');
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'vaulted')).unlocked, false);
  });
});
