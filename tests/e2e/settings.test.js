// The Settings tab against the real host and the development node: mining restarts
// the node with the miner's arguments and waits for it, the miner's address and
// threads are saved without a restart, and the resolving rows follow the proxy
// commands (run for real in the test's HOME).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

async function openSettings(s, walletName) {
  s.wallet = await new h.Wallet({}).start();
  s.page = await h.openPage(s.wallet);
  await f.reachWalletList(s.page);
  if (walletName) await f.createWallet(s.page, walletName, null);
  else {
    await s.wallet.rpc('createwallet', ['plain'], null);
    await s.page.reload();
    await f.reachWalletList(s.page);
    await s.page.click('.wallet-item');
    await f.waitForWalletOpen(s.page, 'plain');
  }
  await s.page.click('.nav-item[data-tab="settings"]');
  await s.page.waitForSelector('#tab-settings.active');
}

function nodeCommandLine(pid) {
  return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
}

const switches = (page) => page.evaluate(() => ['mining-switch', 'setting-mining-switch'].map((id) => {
  const e = document.getElementById(id);
  return { on: e.checked, disabled: e.disabled };
}));

// The title-bar status as the click leaves it: the switch shows "Restarting..." at once,
// and a stream update may replace it before a later look.
const clickMiningSwitch = (page) => page.evaluate(() => {
  document.getElementById('mining-switch').click();
  return document.getElementById('sync-status').textContent;
});

test('mining: no address stops it; saving does not restart; on and off restart the node and the switches follow', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openSettings(s, 'miner');
    const address = (await s.wallet.rpc('getwalletinfo', [], 'miner')).address;
    await f.waitText(s.page, '#miner-thread-label', /^\d+ \/ \d+$/);
    const firstPid = s.wallet.nodePid();

    // Without an address nothing restarts, whichever switch is used.
    for (const sw of ['#setting-mining-switch', '#mining-switch']) {
      await s.page.evaluate((sel) => document.querySelector(sel).click(), sw);
      await s.page.waitForSelector('.toast-title:text-is("Set a miner address in Settings first")');
      await s.page.waitForFunction(() => !document.getElementById('mining-switch').disabled);
      assert.deepEqual(await switches(s.page), [{ on: false, disabled: false }, { on: false, disabled: false }]);
      await s.page.evaluate(() => { document.getElementById('toast-container').innerHTML = ''; });
    }
    assert.equal(s.wallet.nodePid(), firstPid);
    assert.equal((await s.wallet.invoke('get_settings')).miningEnabled, false);

    // Errors as the native command gives them: a thread count it cannot read.
    const nativeError = await s.wallet.invoke('set_miner_address', { address, threads: 5e9 }).then(() => null, (e) => e.message);
    assert.ok(nativeError, 'the native command refuses 5e9 threads');
    await s.page.evaluate(() => {
      const r = document.getElementById('setting-miner-threads');
      r.max = '5000000000';
      r.value = '5000000000';
    });
    await s.page.fill('#setting-miner-address', address);
    await s.page.click('#btn-save-miner');
    await f.waitText(s.page, '#miner-status .error-msg', /^Error: /);
    assert.equal(await f.text(s.page, '#miner-status'), 'Error: ' + nativeError.charAt(0).toUpperCase() + nativeError.slice(1));
    assert.equal((await s.wallet.invoke('get_settings')).minerAddress, '');

    // Saving: the address as typed (the command trims it) and the slider's value as a number.
    await s.page.evaluate(() => {
      const r = document.getElementById('setting-miner-threads');
      r.max = '3';
      r.value = '2';
      r.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await f.text(s.page, '#miner-thread-label'), '2 / 4');
    assert.equal(await s.page.evaluate(() => document.getElementById('setting-miner-threads').style.getPropertyValue('--range-fill')), '50%');
    await s.page.fill('#setting-miner-address', `  ${address} `);
    await s.page.click('#btn-save-miner');
    await f.waitText(s.page, '#miner-status .success-msg', /^Saved\. Re-enable mining to apply changes\.$/);
    assert.deepEqual(await s.wallet.invoke('get_settings'),
      { minerAddress: address, minerThreads: 2, miningEnabled: false, network: 'main' });
    assert.equal(s.wallet.nodePid(), firstPid, 'saving does not restart the node');

    // Switching tabs keeps the miner address field, filled from the stored settings.
    await s.page.click('.nav-item[data-tab="overview"]');
    await s.page.click('.nav-item[data-tab="settings"]');
    await s.page.waitForSelector('#tab-settings.active');
    // The tab refills it once get_settings has answered.
    await s.page.waitForFunction((v) => document.getElementById('setting-miner-address').value === v, address);

    // On from the sidebar: "Restarting...", disabled switches, a new node with the miner's
    // arguments, and the switches back once it listens.
    const blocksBefore = (await s.wallet.rpc('getblockchaininfo')).blocks;
    assert.equal(await clickMiningSwitch(s.page), 'Restarting...');
    assert.deepEqual((await switches(s.page)).map((x) => x.disabled), [true, true]);
    await s.page.waitForFunction(() => !document.getElementById('mining-switch').disabled, null, { timeout: 60000 });
    assert.deepEqual(await switches(s.page), [{ on: true, disabled: false }, { on: true, disabled: false }]);
    const miningPid = s.wallet.nodePid();
    assert.notEqual(miningPid, firstPid);
    const args = nodeCommandLine(miningPid);
    assert.equal(args[args.indexOf('--miner-address') + 1], address);
    assert.equal(args[args.indexOf('--miner-threads') + 1], '2');
    assert.ok((await s.wallet.invoke('get_log')).some((l) => l.includes('P2P listening')));
    // Blocks arrive through the reopened stream.
    await s.page.waitForFunction(() => Array.from(document.querySelectorAll('.toast-title'))
      .some((e) => e.textContent.startsWith('Block mined! +')), null, { timeout: 60000 });
    await f.waitText(s.page, '#sync-status', /^Block \d/);
    assert.ok((await s.wallet.rpc('getblockchaininfo')).blocks > blocksBefore);

    // Off from the Settings switch.
    await s.page.evaluate(() => document.getElementById('setting-mining-switch').click());
    await s.page.waitForFunction((pid) => !document.getElementById('mining-switch').disabled &&
      !document.getElementById('mining-switch').checked, miningPid, { timeout: 60000 });
    assert.deepEqual(await switches(s.page), [{ on: false, disabled: false }, { on: false, disabled: false }]);
    const offPid = s.wallet.nodePid();
    assert.notEqual(offPid, miningPid);
    assert.equal(nodeCommandLine(offPid).includes('--miner-address'), false);
    assert.equal((await s.wallet.invoke('get_settings')).miningEnabled, false);
  });
});

test('mining: a failing switch goes back, and a node that never listens ends the wait after 30 s', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openSettings(s, null);
    await s.wallet.invoke('set_miner_address', { address: (await s.wallet.rpc('getwalletinfo', [], 'plain')).address });
    let toggleAnswer = { error: 'the node could not be restarted' };
    let logReads = [];
    await h.interceptInvoke(s.page, (cmd) => {
      if (cmd === 'toggle_mining') return toggleAnswer;
      if (cmd === 'get_log') { logReads.push(Date.now()); return { ok: ['I) still starting'] }; }
      return undefined;
    });
    await s.page.evaluate(() => document.getElementById('setting-mining-switch').click());
    await s.page.waitForFunction(() => !document.getElementById('mining-switch').disabled);
    assert.deepEqual(await switches(s.page), [{ on: false, disabled: false }, { on: false, disabled: false }]);
    assert.notEqual(await f.text(s.page, '#sync-status'), 'Restarting...');

    toggleAnswer = { ok: null };
    logReads = [];
    // The page's clock measures the wait: the test moves it only while the page sits in
    // one of its half-second pauses, so a busy machine changes neither the time waited
    // nor the count of log reads.
    await s.page.clock.install();
    await f.pauseClock(s.page);
    await s.page.evaluate(() => {
      const set = window.setTimeout;
      window.__pauses = 0;
      window.setTimeout = function (fn, ms, ...rest) {
        if (ms === 500) window.__pauses++;
        return set.call(this, fn, ms, ...rest);
      };
    });
    const pageState = () => s.page.evaluate(() => ({
      now: Date.now(), pauses: window.__pauses, waiting: document.getElementById('mining-switch').disabled,
    }));
    const started = (await pageState()).now;
    assert.equal(await clickMiningSwitch(s.page), 'Restarting...');
    await s.page.clock.runFor(50);
    for (let pauses = 1; ; pauses++) {
      let st = null;
      await h.waitFor(`pause ${pauses} or the end of the wait`, async () => {
        st = await pageState();
        return st.pauses >= pauses || !st.waiting;
      });
      if (!st.waiting) break;
      await s.page.clock.runFor(500);
    }
    const waited = (await pageState()).now - started;
    assert.ok(waited >= 30000 && waited <= 30600, `waited ${waited} ms`);
    assert.deepEqual(await switches(s.page), [{ on: true, disabled: false }, { on: true, disabled: false }]);
    assert.ok(logReads.length >= 59 && logReads.length <= 61, `${logReads.length} log reads`);
    // Afterwards only the reopened stream reads the log once more; the polling has stopped.
    const count = logReads.length;
    const pausesAtEnd = (await pageState()).pauses;
    await s.page.clock.runFor(2000);
    assert.equal((await pageState()).pauses, pausesAtEnd, 'no poll waits any more');
    assert.ok(logReads.length - count <= 1, `${logReads.length - count} reads after the wait`);
  });
});

test('name resolving: the rows follow get_proxy_status; toggling and renewing run the real commands', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openSettings(s, null);
    const rows = () => s.page.evaluate(() => ({
      pac: document.getElementById('settings-pac-status').textContent,
      pacDot: document.querySelector('#settings-pac-status .dot').className,
      ca: document.getElementById('settings-ca-status').textContent,
      caDot: document.querySelector('#settings-ca-status .dot').className,
      expires: document.getElementById('settings-ca-expires').textContent,
      toggle: document.getElementById('setting-proxy-toggle').checked,
    }));
    const expected = (st) => ({
      pac: st.pacInstalled ? 'Active' : 'Not active', pacDot: `dot ${st.pacInstalled ? 'green' : 'red'}`,
      ca: st.caTrusted ? 'Installed' : 'Not installed', caDot: `dot ${st.caTrusted ? 'green' : 'red'}`,
      expires: st.caExpires || '--', toggle: !!st.proxyEnabled,
    });
    const settingsFile = () => JSON.parse(fs.readFileSync(path.join(s.wallet.home, '.quorlane', 'settings.json'), 'utf8'));

    let status = await s.wallet.invoke('get_proxy_status');
    await s.page.waitForFunction(() => document.getElementById('settings-ca-status').textContent !== 'Checking...');
    assert.deepEqual(await rows(), expected(status));
    assert.match(status.caExpires, /^[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d+ \+00:00$/);

    for (const on of [true, false]) {
      await s.page.evaluate(() => document.getElementById('setting-proxy-toggle').click());
      await s.page.waitForFunction(() => !document.getElementById('setting-proxy-toggle').disabled &&
        document.getElementById('settings-proxy-status').textContent === '', null, { timeout: 20000 });
      status = await s.wallet.invoke('get_proxy_status');
      assert.equal(status.proxyEnabled, on);
      assert.equal(settingsFile().proxyEnabled, on);
      assert.deepEqual(await rows(), expected(status));
    }

    const oldCert = fs.readFileSync(path.join(s.wallet.home, '.quorlane', 'proxy-ca.crt'), 'utf8');
    await s.page.click('#btn-settings-renew-ca');
    await f.waitText(s.page, '#settings-proxy-status .success-msg', /^Certificate renewed\.$/, 30000);
    const newCert = fs.readFileSync(path.join(s.wallet.home, '.quorlane', 'proxy-ca.crt'), 'utf8');
    assert.notEqual(newCert, oldCert);
    await s.page.waitForFunction(() => getComputedStyle(document.getElementById('btn-settings-renew-ca')).pointerEvents !== 'none');
    assert.deepEqual(await rows(), expected(await s.wallet.invoke('get_proxy_status')));
    await s.page.waitForFunction(() => document.getElementById('settings-proxy-status').textContent === '', null, { timeout: 20000 });

    // Failures: the switch flips back with the error; a renewal failure shows "Failed: ".
    await h.interceptInvoke(s.page, (cmd) => {
      if (cmd === 'toggle_proxy') return { error: 'no network services' };
      if (cmd === 'renew_ca') return { error: 'Failed to create CA: disk full' };
      return undefined;
    });
    await s.page.evaluate(() => document.getElementById('setting-proxy-toggle').click());
    await f.waitText(s.page, '#settings-proxy-status .error-msg', /^Error: no network services$/);
    assert.equal(await s.page.isChecked('#setting-proxy-toggle'), false);
    assert.equal(await s.page.isDisabled('#setting-proxy-toggle'), false);
    await s.page.click('#btn-settings-renew-ca');
    await f.waitText(s.page, '#settings-proxy-status .error-msg', /^Failed: Failed to create CA: disk full$/);
  });
});

test('an address typed while the tab still loads its settings is kept when they arrive', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openSettings(s, null);
    const page = s.page;
    // The next get_settings answer is held until the user has typed.
    let release;
    const typed = new Promise((r) => { release = r; });
    let held = 0;
    await h.interceptInvoke(page, async (cmd) => {
      if (cmd !== 'get_settings' || held++) return undefined;
      await typed;
      return { ok: { ...(await s.wallet.invoke('get_settings')), minerAddress: 'stored-before' } };
    });
    await page.click('.nav-item[data-tab="overview"]');
    await page.click('.nav-item[data-tab="settings"]');
    await h.waitFor('the tab to ask for its settings', async () => held > 0, 20000);
    await page.fill('#setting-miner-address', 'typed-before-the-answer');
    // The answer, with its body read by the page, then one turn of the page's own tasks.
    const finished = page.waitForEvent('requestfinished', {
      predicate: (req) => req.url().endsWith('/invoke') && /"get_settings"/.test(req.postData() || ''),
      timeout: 20000,
    });
    release();
    await finished;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.inputValue('#setting-miner-address'), 'typed-before-the-answer');
  });
});
