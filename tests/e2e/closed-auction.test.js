// The name page and the Auctions list once an auction has closed, against the real host
// and the development node: which bidder is offered "Redeem Losing Bids", that only the
// winner is offered "Register" in the list, what a loser who revealed is told, and a sent
// action that came back without a transaction id.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const a = require('./support/auction');

const { h, f } = a;
const { skip, gate } = h;

test.after(() => h.closeBrowser());

// The action area as a user reads it, with the buttons it offers.
async function actionArea(page, name) {
  await a.openName(page, name);
  return page.locator('#nd-bid-section').evaluate((e) => ({
    text: e.textContent.trim(),
    buttons: Array.from(e.querySelectorAll('button')).map((b) => b.textContent),
  }));
}

// The name's row of the Auctions list under the Closed filter: its cells as a user reads them.
async function closedRow(page, name) {
  await page.click('.nav-item[data-tab="auctions"]');
  await page.click('.filter-btn[data-filter="CLOSED"]');
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#bid-list .name-link')).some((l) => l.textContent === n), name);
  return page.locator('#bid-list tbody tr').evaluateAll((trs, n) => trs.map((tr) => Array.from(tr.children).map((c) => c.textContent.trim()))
    .find((cells) => cells[0] === n), name);
}

test('a closed auction: redeem only for a revealed losing bid, register only for the winner, and no reproach for a loser who revealed', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    const w = await a.startWithWallets(s, ['alice', 'bob']);
    const W = s.wallet;
    const miner = w.alice.address;
    const name = 'harvestmoon';
    // alice wins with 3 and also loses a bid of 1; bob loses with 2.
    await W.rpc('sendopen', [name], 'alice');
    await a.mineUntil(W, name, 'BIDDING', miner);
    await W.rpc('sendbid', [name, 3, 4], 'alice');
    await W.rpc('sendbid', [name, 1, 2], 'alice');
    await W.rpc('sendbid', [name, 2, 3], 'bob');
    await a.mineUntil(W, name, 'REVEAL', miner);
    await W.rpc('sendreveal', [name], 'alice');
    await W.rpc('sendreveal', [name], 'bob');
    await a.mineUntil(W, name, 'CLOSED', miner);

    s.page = await h.openPage(W);
    const page = s.page;
    const closedFor = async (wallet, steps, listed) => {
      await a.login(page, wallet);
      if (listed) assert.deepEqual(await closedRow(page, name), listed, `${wallet}: the Auctions list`);
      for (const [what, expected, before] of steps) {
        if (before) await before();
        assert.deepEqual(await actionArea(page, name), expected, `${wallet}: ${what}`);
      }
      await f.logout(page);
    };
    const redeem = { text: 'Redeem Losing Bids', buttons: ['Redeem Losing Bids'] };
    const nothing = { text: '', buttons: [] };
    // The list offers "Register" to the winner alone: a loser's register can only fail.
    await closedFor('bob', [
      ['revealed and lost', redeem],
      ['lost and redeemed', nothing, async () => {
        await W.rpc('sendredeem', [name], 'bob');
        await a.mine(W, 1, miner);
      }],
    ], [name, 'CLOSED', '3', '3.00', '']);
    await closedFor('alice', [], [name, 'CLOSED', '3', '3.00', 'Register']);
    await W.rpc('sendregister', [name], 'alice');
    await a.mine(W, 1, miner);
    await closedFor('alice', [
      ['won, with a losing bid of her own', redeem],
      ['won, the losing bid redeemed', nothing, async () => {
        await W.rpc('sendredeem', [name], 'alice');
        await a.mine(W, 1, miner);
      }],
    ]);
  });
});

test('a sent action whose answer has no transaction id leaves nothing pending', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await a.startWithWallets(s, ['carol']);
    s.page = await h.openPage(s.wallet);
    const page = s.page;
    const loads = h.countRpcCalls(page);
    await h.interceptInvoke(page, (cmd, args) => (cmd === 'rpc_call' && args.method === 'sendopen' ? { ok: { result: {} } } : undefined));
    await a.login(page, 'carol');
    await a.openName(page, 'quietplace');
    const before = loads.getnameinfo;
    await page.click('#btn-nd-open');
    await a.confirm(page, 'Open auction for "quietplace"?');
    await a.toast(page, 'Auction opened');
    await h.waitFor('the name page reloaded', async () => loads.getnameinfo > before);
    await page.waitForSelector('#nd-bid-section #btn-nd-open');
    assert.equal(await page.locator('#nd-bid-section .nd-pending-card').count(), 0);
    assert.equal(loads.gettransaction || 0, 0);
  });
});
