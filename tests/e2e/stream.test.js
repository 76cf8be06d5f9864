// The node's event stream as the page follows it: status texts, the 3-second
// reconnect after the node drops the stream, and balances from `wallet` events.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

// Records every text the status label shows, with the page's wall-clock time.
function recordStatus(page) {
  return page.evaluate(() => {
    window.__status = [];
    const label = document.getElementById('sync-status');
    const dot = document.getElementById('status-dot');
    new MutationObserver(() => {
      window.__status.push({ text: label.textContent, dot: dot.className, at: Date.now() });
    }).observe(label, { childList: true, characterData: true, subtree: true });
  });
}
const statusLog = (page) => page.evaluate(() => window.__status.slice());

test('status texts, balance on a wallet event, and a reconnect 3 s after the stream drops', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    s.page = await h.openPage(s.wallet);
    const streams = [];
    s.page.on('request', (req) => { if (req.url().includes('/events')) streams.push({ url: req.url(), at: Date.now() }); });
    await f.reachWalletList(s.page);
    await recordStatus(s.page);
    await f.createWallet(s.page, 'watcher', null);

    // Connected, then the block or peer state.
    await f.waitText(s.page, '#sync-status', /^(Block [\d,]+|No peers)$/);
    const first = await statusLog(s.page);
    assert.ok(first.some((x) => x.text === 'Connected'), JSON.stringify(first));
    const shown = await f.text(s.page, '#sync-status');
    const dot = await s.page.getAttribute('#status-dot', 'class');
    assert.equal(dot, shown === 'No peers' ? 'status-dot error' : 'status-dot connected');
    const walletStream = streams.filter((x) => x.url.includes('wallet=watcher'));
    assert.ok(walletStream.length >= 1, JSON.stringify(streams));
    assert.match(walletStream[0].url, /[?&]key=[^&]+/);

    // A mined block pays the wallet: the stream's wallet message updates the balance
    // without the page asking for it.
    const counts = h.countRpcCalls(s.page);
    const { address } = await s.wallet.rpc('getwalletinfo', [], 'watcher');
    const before = await s.page.innerHTML('#balance-details');
    await s.wallet.rpc('generatetoaddress', [2, address], null);
    await s.page.waitForFunction((b) => document.getElementById('balance-details').innerHTML !== b ||
      !/^0\.00/.test(document.getElementById('balance').textContent.trim()), before, { timeout: 15000 });
    assert.equal(counts.getbalance || 0, 0, JSON.stringify(counts));

    // The node drops the stream: "Connecting...", then a new stream 3 s later.
    const dropAt = Date.now();
    await s.wallet.invoke('restart_node');
    await s.page.waitForFunction((t0) => window.__status.some((x) => x.at >= t0 && x.text === 'Connecting...'),
      dropAt, { timeout: 15000 });
    const log = await statusLog(s.page);
    const connecting = log.find((x) => x.at >= dropAt && x.text === 'Connecting...');
    assert.equal(connecting.dot, 'status-dot connecting');
    await h.waitFor('a new stream', () => streams.some((x) => x.at > connecting.at), 10000);
    const next = streams.find((x) => x.at > connecting.at);
    const gap = next.at - connecting.at;
    assert.ok(gap >= 2700 && gap <= 4500, `reconnected after ${gap} ms`);
    await f.waitText(s.page, '#sync-status', /^(Connected|Block [\d,]+|No peers)$/, 30000);
  });
});
