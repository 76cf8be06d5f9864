// Page rules that need no native code, under a stand-in shell: error rewording,
// status texts and amounts from stream messages, the stream's 3-second retry,
// the dialog kit's keys, Ctrl+M and what drags the window.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./support/harness');
const f = require('./support/flows');
const { openStandIn, HEALTHY } = require('./support/standin');

// chromium comes with scripts/setup: without it the tests fail with the reason.
const skip = false;
if (!fs.existsSync(process.env.QUORLANE_CHROMIUM || '/usr/bin/chromium')) {
  test('chromium is installed', () => assert.fail('broken set-up: no /usr/bin/chromium (scripts/setup installs it)'));
}

test.after(() => h.closeBrowser());

const ERRORS = [
  ['', 'Something went wrong.'],
  ['error sending request for url: Connection refused', 'Cannot connect to the node. Is it running?'],
  ['error sending request for url (http://127.0.0.1:1/)', 'Could not reach the node. Please try again.'],
  ['operation timed out; wallet is locked', 'Request timed out. The node may be busy.'],
  ['wallet is locked', 'Wallet is locked. Unlock it first.'],
  ['wallet not initialized', 'No wallet loaded.'],
  ['no valid operations parsed', 'Nothing to do \u2014 no eligible names found.'],
  ['failed to derive bid nonce', 'Failed to generate bid secret. Try again.'],
  ['malformed TRANSFER covenant', 'Invalid transfer data on this name.'],
  ['cannot find block for renewal proof', 'Node is still syncing. Try again later.'],
  ['Insufficient balance for bid', 'Not enough funds for this transaction.'],
  ['Invalid covenant: name is not open (state: BIDDING)', 'Name is not open (currently in bidding phase)'],
  ['INVALID COVENANT:   bad (State: Reveal_2) and (state: CLOSED)', 'Bad (currently in reveal_2 phase) and (currently in closed phase)'],
  ['<img src=x onerror="window.__pwned=1">', '<img src=x onerror="window.__pwned=1">'],
];

test('node errors on the login page are reworded and shown as text', { skip }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    // One page, reloaded per case; the case's error text rides in session storage.
    s.page = await openStandIn({ script: `state.rpc = { listwallets: { error: sessionStorage.getItem('err') || '' } };\n${HEALTHY}` });
    for (const [raw, shown] of ERRORS) {
      await s.page.evaluate((e) => sessionStorage.setItem('err', e), raw);
      await s.page.reload({ waitUntil: 'domcontentloaded' });
      await s.page.waitForFunction(() => /\S/.test(document.getElementById('login-status').textContent) &&
        document.getElementById('login-status').classList.contains('error'), null, { timeout: 20000 })
        .catch(async () => assert.fail(`${JSON.stringify(raw)}: ${await f.text(s.page, '#login-status')}`));
      assert.equal(await f.text(s.page, '#login-status'), shown, raw);
    }
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
  });
});

async function openWallet(s) {
  s.page = await openStandIn({ script: HEALTHY, clock: true });
  await s.page.clock.runFor(200);
  await s.page.waitForSelector('.wallet-item');
  await s.page.click('.wallet-item');
  await s.page.clock.runFor(400);
  await s.page.waitForFunction(() => document.getElementById('app').style.opacity === '1');
  // From here on only the test moves the page's clock.
  await f.pauseClock(s.page);
  await s.page.evaluate(() => {
    window.__status = [];
    const label = document.getElementById('sync-status');
    new MutationObserver(() => window.__status.push(label.textContent))
      .observe(label, { childList: true, characterData: true, subtree: true });
  });
}
const lastStream = (page) => page.evaluate(() => {
  const e = window.__streams[window.__streams.length - 1];
  return { url: e.url, closed: e.closed, count: window.__streams.length };
});
const stream = (page, op, arg) => page.evaluate(([op, arg]) => {
  const e = window.__streams[window.__streams.length - 1];
  e[op](arg);
}, [op, arg]);

test('stream messages drive the status bar, the balance and the mined toast', { skip }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openWallet(s);
    const es = await lastStream(s.page);
    assert.equal(es.url, 'http://127.0.0.1:32869/events?wallet=alpha&key=sekret%26key');
    await stream(s.page, 'open');
    // "Connected" first, then the refresh the open stream starts.
    await f.waitText(s.page, '#sync-status', /^Block 100$/);
    assert.deepEqual(await s.page.evaluate(() => window.__status), ['Connected', 'Block 100']);
    const status = async (msg) => {
      await stream(s.page, 'send', msg);
      return [await f.text(s.page, '#sync-status'), await s.page.getAttribute('#status-dot', 'class')];
    };
    assert.deepEqual(await status({ type: 'block', height: 1234, progress: 0.5, peers: 3 }), ['Syncing 50.0%', 'status-dot syncing']);
    assert.deepEqual(await status({ type: 'block', height: 1235, progress: 0.998, peers: 3 }), ['Syncing 99.8%', 'status-dot syncing']);
    assert.deepEqual(await status({ type: 'block', height: 1236, progress: 0.999, peers: 3 }), ['Block 1,236', 'status-dot connected']);
    assert.deepEqual(await status({ type: 'peers', count: 0 }), ['No peers', 'status-dot error']);
    assert.deepEqual(await status({ type: 'block', height: 1237, progress: 1, peers: 0 }), ['No peers', 'status-dot error']);
    await stream(s.page, 'send', 'not json at all');
    assert.equal(await f.text(s.page, '#about-peers'), '0');

    const balance = async (b) => {
      await stream(s.page, 'send', { type: 'wallet', balance: { spendable: 0, confirmed: 0, pending: 0, locked: 0, immature: 0, forfeited: 0, ...b } });
      return [await f.text(s.page, '#balance'), await f.text(s.page, '#balance-details')];
    };
    assert.deepEqual(await balance({ spendable: 123456789, confirmed: 123456789 }), ['123.456789', '']);
    assert.equal(await s.page.locator('#balance .qln-icon').count(), 1);
    assert.deepEqual(await balance({ spendable: 1, confirmed: 1 }), ['0.000001', '']);
    assert.deepEqual(await balance({ spendable: -1500000, confirmed: 2000000, pending: 500000, locked: 3000000, forfeited: 1 }),
      ['-1.50', 'Confirmed2.00Pending+0.50Locked3.00Forfeited0.000001']);
    assert.equal(await s.page.locator('.balance-grid-item.forfeited').count(), 1);

    await stream(s.page, 'send', { type: 'mined', reward: 2000000 });
    assert.equal(await f.text(s.page, '.toast .toast-title'), 'Block mined! +2.00');
    assert.equal(await s.page.locator('.toast .qln-icon, .toast .toast-hash, .toast .toast-btn').count(), 0);
    await s.page.clock.runFor(5600);
    assert.equal(await s.page.locator('.toast').count(), 0);
  });
});

test('a failed stream shows "Connecting..." and is opened again after 3 s', { skip }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openWallet(s);
    await stream(s.page, 'open');
    const before = await lastStream(s.page);
    await stream(s.page, 'fail');
    assert.equal(await f.text(s.page, '#sync-status'), 'Connecting...');
    assert.equal(await s.page.getAttribute('#status-dot', 'class'), 'status-dot connecting');
    assert.equal((await lastStream(s.page)).closed, true);
    await s.page.clock.runFor(2900);
    assert.equal((await lastStream(s.page)).count, before.count);
    await s.page.clock.runFor(200);
    await s.page.waitForFunction((n) => window.__streams.length === n + 1, before.count);
    const again = await lastStream(s.page);
    assert.equal(again.url, before.url);
    assert.equal(again.closed, false);
  });
});

test('dialog kit: confirmation keys, the backdrop, and alerts after a titled question', { skip }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    // The migration question (no title) and then its failure alert.
    s.page = await openStandIn({ script: `
      if (cmd === 'get_pending_migration') return { source: '/old/<b>wallets</b>', wallet_count: 1 };
      if (cmd === 'resolve_migration') { if (args.accept) throw 'disk full'; return null; }
      ${HEALTHY}` });
    await s.page.waitForSelector(f.visible('#confirm-modal'));
    assert.equal(await s.page.locator('#confirm-title.hidden').count(), 1);
    assert.equal(await f.text(s.page, '#confirm-msg'), 'Found 1 existing wallet from an older qnd install at:\n\n/old/<b>wallets</b>\n\nCopy it into this wallet?');
    await s.page.click('#confirm-modal .confirm-dialog');  // inside the card: nothing happens
    assert.equal(await s.page.locator(f.visible('#confirm-modal')).count(), 1);
    await s.page.keyboard.press('Enter');  // accept
    await f.waitText(s.page, '#confirm-msg', /^Migration failed: disk full\n\nThe wallet will start without copying\.$/);
    assert.equal(await s.page.locator('#confirm-cancel.hidden').count(), 1);
    assert.equal(await s.page.getAttribute('#confirm-ok', 'class'), 'btn primary');
    assert.equal(await f.text(s.page, '#confirm-ok'), 'OK');
    await s.page.mouse.click(5, 5);  // the backdrop closes an alert
    await s.page.waitForSelector('#confirm-modal.hidden', { state: 'attached' });
    await f.reachWalletList(s.page);
    const calls = await s.page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === 'resolve_migration').map((c) => c.args.accept));
    assert.deepEqual(calls, [true, false]);

    // Ctrl+M minimises; a plain "m" does not. Title bar presses drag, except on its controls.
    await s.page.keyboard.press('Control+m');
    await s.page.keyboard.press('m');
    assert.equal(await s.page.evaluate(() => window.__standin.minimized), 1);
    await s.page.mouse.click(300, 20);  // the empty login title bar
    await s.page.click('#login-screen .tb-maximize');
    await s.page.click('#login-screen .login-titlebar', { button: 'right', position: { x: 300, y: 20 } });
    assert.equal(await s.page.evaluate(() => window.__standin.drags), 1);
  });
});
