// A miner address the node refuses, against the real host and the development
// node: the page and the native command ask the node before anything is stored,
// and a node that exits at once on an address stored earlier is given up after a
// few tries, with its reason and the way out (mining off) on the login screen and
// over the wallet's pages.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

const REFUSED = 'zb1qthisisnotanaddress';
const REASON = `qnd: --miner-address "${REFUSED}" is not a main address`;

// A HOME whose settings hold an address from before the check, mining on or off.
const seeded = (miningEnabled) => (home) => {
  fs.mkdirSync(path.join(home, '.quorlane'), { recursive: true });
  fs.writeFileSync(path.join(home, '.quorlane', 'settings.json'), JSON.stringify({ minerAddress: REFUSED, miningEnabled }));
};

async function failureShown(page, box) {
  await page.waitForSelector(f.visible(box), { timeout: 40000 });
  assert.equal(await f.text(page, `${box} .node-failure-reason`), REASON);
  assert.equal(await f.text(page, `${box} button`), 'Switch Mining Off');
}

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

test('a node that refuses its options at start: the reason and "Switch Mining Off" on the login screen', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({ prepareHome: seeded(true) }).start();
    s.page = await h.openPage(s.wallet);
    const page = s.page;
    await page.waitForSelector(`${f.visible('#setup-screen')}, ${f.visible('#login-screen')}`, { timeout: 30000 });
    if (await page.locator(f.visible('#setup-screen')).count()) await page.click('#btn-setup-skip');
    // Given up after three quick exits, well before the login's minute of waiting.
    await f.waitText(page, '#login-status', /^Could not connect to node\.$/, 30000);
    await failureShown(page, '#login-node-failure');
    assert.equal(await s.wallet.invoke('get_node_failure'), REASON);
    const log = await s.wallet.invoke('get_log');
    assert.equal(log.filter((l) => l === '[quorlane] qnd exited (code 2)').length, 3);
    assert.ok(log.includes(`[quorlane] not restarting qnd: it exited at start 3 times in a row: ${REASON}`));

    await page.click('#btn-login-mining-off');
    await f.waitText(page, '#login-status', /^No wallets found\. Create one to get started\.$/, 40000);
    assert.equal(await page.locator(f.visible('#login-node-failure')).count(), 0);
    assert.equal((await s.wallet.invoke('get_settings')).miningEnabled, false);
    assert.equal(await s.wallet.invoke('get_node_failure'), null);
  });
});

test('a node that refuses its options after mining is switched on: the reason over the wallet\'s pages', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({ prepareHome: seeded(false) }).start();
    await s.wallet.waitForNode();
    await s.wallet.rpc('createwallet', ['late']);
    s.page = await h.openPage(s.wallet);
    const page = s.page;
    await f.reachWalletList(page);
    await page.click('.wallet-item');
    await f.waitForWalletOpen(page, 'late');
    await page.waitForFunction(() => document.getElementById('sync-status').textContent !== 'Connecting...');

    await page.evaluate(() => document.getElementById('mining-switch').click());
    await failureShown(page, '#node-failure-banner');
    assert.equal(await f.text(page, '#sync-status'), 'Connecting...');
    // The switch flow stopped waiting for a node that will not come.
    await page.waitForFunction(() => !document.getElementById('mining-switch').disabled);

    await page.click('#btn-banner-mining-off');
    await page.waitForSelector('#node-failure-banner.hidden', { state: 'attached', timeout: 40000 });
    await page.waitForFunction(() => /^Block /.test(document.getElementById('sync-status').textContent), null, { timeout: 40000 });
    assert.equal((await s.wallet.invoke('get_settings')).miningEnabled, false);
    assert.equal(await page.evaluate(() => document.getElementById('mining-switch').checked), false);
  });
});
