// A miner address the node refuses, against the real host and the development
// node: the page and the native command ask the node before anything is stored.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

const REFUSED = 'zb1qthisisnotanaddress';

test('the miner address is checked with the node before it is saved, and shown whole', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    await s.wallet.waitForNode();
    await s.wallet.rpc('createwallet', ['miner']);
    const address = (await s.wallet.rpc('getwalletinfo', [], 'miner')).address;
    s.page = await h.openPage(s.wallet);
    const page = s.page;
    const asked = h.wireParams(page, 'validateaddress');
    await f.reachWalletList(page);
    await page.click('.wallet-item');
    await f.waitForWalletOpen(page, 'miner');
    await page.click('.nav-item[data-tab="settings"]');
    await page.waitForSelector('#tab-settings.active');

    // The shape of an address with its last character changed: only the node can tell.
    const last = address.slice(-1) === 'q' ? 'p' : 'q';
    for (const typed of [REFUSED, address.slice(0, -1) + last]) {
      await page.fill('#setting-miner-address', typed);
      await page.click('#btn-save-miner');
      await f.waitText(page, '#miner-status .error-msg', /^Error: Invalid miner address: the node does not accept it\.$/);
      assert.deepEqual(asked[asked.length - 1], [typed]);
      assert.equal((await s.wallet.invoke('get_settings')).minerAddress, '');
    }
    // The native command refuses them too, and anything too long to be one.
    for (const bad of [REFUSED, 'z'.repeat(200 * 1024)]) {
      await assert.rejects(s.wallet.invoke('set_miner_address', { address: bad }), /Invalid miner address|too long/);
    }

    await page.fill('#setting-miner-address', address);
    await page.click('#btn-save-miner');
    await f.waitText(page, '#miner-status .success-msg', /^Saved\. Re-enable mining to apply changes\.$/);
    assert.equal((await s.wallet.invoke('get_settings')).minerAddress, address);
    for (const size of [{ width: 1000, height: 700 }, { width: 700, height: 700 }]) {
      await page.setViewportSize(size);
      const field = await page.locator('#setting-miner-address').evaluate((e) => ({
        whole: e.scrollWidth <= e.clientWidth, mono: /monospace/.test(getComputedStyle(e).fontFamily),
      }));
      assert.deepEqual(field, { whole: true, mono: true }, `at ${size.width}`);
    }
  });
});
