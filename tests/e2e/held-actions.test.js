// Actions while the chain moves, against the real host and the development node: blocks
// arriving while a confirmation is open, a node slow to answer, and a user who goes
// elsewhere while an action is on its way. What is sent is what the question was asked
// about, and the outcome reaches the user where they are.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const a = require('./support/auction');

const { h, f } = a;
const { skip, gate } = h;

test.after(() => h.closeBrowser());

// How long the node takes over a method a test slows down.
const SLOW_MS = 4000;

async function start(s, wallets) {
  const w = await a.startWithWallets(s, wallets);
  s.page = await h.openPage(s.wallet, { beforeLoad: (page) => h.logRpcInPage(page) });
  await a.login(s.page, wallets[0]);
  return w;
}

// The params of every call of `method` the page has sent so far.
function sentParams(page, method) {
  return page.evaluate((m) => window.__rpcLog.filter((c) => c.method === m).map((c) => c.params), method);
}

// The name page of `name` loaded afresh (from another tab), its records editor, when it has
// one, done loading.
async function freshNamePage(page, name, editor) {
  await page.evaluate(() => { window.__oldInfo = document.querySelector('#nd-info > *'); });
  await page.click('.nav-item[data-tab="overview"]');
  await page.waitForSelector('#tab-overview.active');
  await a.openName(page, name);
  await page.waitForFunction((withEditor) => {
    const card = document.querySelector('#nd-info > .section-card');
    if (!card || card === window.__oldInfo) return false;
    return !withEditor || !!document.querySelector('#nd-record-form:not(.hidden)');
  }, editor, { timeout: 30000 });
}

// Mines while the page shows a question (one block, or until `until.name` is in
// `until.state`) and waits until the page has taken in the last block (the status bar shows
// its height). Answers whether the page reloaded the name page meanwhile; such a page is
// given the time to finish (until `settled` holds in it), so that the answer meets the page
// as the reload left it.
async function mineWhileAsked(page, W, miner, until, settled) {
  const log = await page.evaluate(() => {
    window.__infoCard = document.querySelector('#nd-info > *');
    window.__recordsList = document.getElementById('nd-records-list');
    return window.__rpcLog.length;
  });
  if (until) await a.mineUntil(W, until.name, until.state, miner);
  else await a.mine(W, 1, miner);
  const height = (await W.rpc('getblockchaininfo')).blocks;
  await f.waitText(page, '#sync-status', new RegExp(`^Block ${height.toLocaleString('en-US')}$`));
  const reloaded = await page.evaluate((n) => window.__rpcLog.slice(n).some((c) => c.method === 'getnameinfo'), log);
  if (reloaded) await page.waitForFunction(settled, null, { timeout: 30000 });
  return reloaded;
}

// Where the user is: the active page, the name page's heading, and whether the main area is
// fading out (on its way to another page).
function whereShown(page) {
  return page.evaluate(() => ({
    page: (document.querySelector('#main > .page.active') || {}).id,
    title: document.getElementById('nd-title').textContent.split(' ')[0],
    fading: document.getElementById('main').style.opacity === '0',
  }));
}

// Toasts of an earlier step stay up for 5 s; a step's own toast is looked for among fresh ones.
function clearToasts(page) {
  return page.evaluate(() => document.querySelectorAll('#toast-container .toast').forEach((e) => e.remove()));
}

async function waitShown(page, pattern, timeout = 30000) {
  await page.waitForFunction(({ src }) => [...document.querySelectorAll('.error-msg, .success-msg, .toast-title')]
    .some((e) => e.getClientRects().length > 0 && new RegExp(src).test(e.textContent)), { src: pattern.source }, { timeout });
}

test('a records update sends the list it asked about, whatever the chain, the node and the user do meanwhile', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    const w = await start(s, ['alice']);
    const W = s.wallet;
    const page = s.page;
    const miner = w.alice.address;
    await a.registerByRpc(W, 'alice', 'garden', miner);
    await W.rpc('sendupdate', ['garden', { records: [{ type: 'NS', ns: 'ns1.example.' }] }], 'alice');
    await a.mine(W, 1, miner);

    const addRecord = async (address) => {
      await page.selectOption('#nd-rec-type', 'A');
      await page.fill('#nd-rec-fields [data-key="address"]', address);
      await page.click('#btn-nd-add-record');
      await f.waitText(page, '#nd-records-list', new RegExp(address.replace(/\./g, '\\.')));
    };

    // An unsaved edit outlives the refresh a block brings.
    await freshNamePage(page, 'garden', true);
    await addRecord('10.0.0.9');
    await page.evaluate(() => { window.__infoCard = document.querySelector('#nd-info > *'); });
    await a.mine(W, 1, miner);
    await page.waitForFunction(() => !window.__infoCard.isConnected, null, { timeout: 30000 });
    await f.waitText(page, '#nd-records-list', /ns1\.example\..*10\.0\.0\.9/);
    assert.equal(await page.locator('#nd-record-form:not(.hidden)').count(), 1);

    const ROWS = [
      // the record added; the method the node is slow to answer; whether the user goes to the
      // overview while the update is on its way
      { address: '10.0.0.1', slow: null, away: false },
      { address: '10.0.0.2', slow: 'getnameresource', away: false },
      { address: '10.0.0.3', slow: 'sendupdate', away: true },
    ];
    for (const row of ROWS) {
      await freshNamePage(page, 'garden', true);
      const expected = (await W.rpc('getnameresource', ['garden'])).records.concat([{ type: 'A', address: row.address }]);
      if (row.slow) await W.rpc('setrpcdelay', [row.slow, SLOW_MS]);
      await addRecord(row.address);
      await page.click('#btn-nd-save-records');
      await page.waitForSelector(f.visible('#confirm-modal'));
      // A page that reloads under the question has either redrawn its editor from the
      // chain, or, with the node slow, is still reading the records.
      const reloaded = await mineWhileAsked(page, W, miner, null, row.slow === 'getnameresource'
        ? () => /Loading records/.test((document.getElementById('nd-records-list') || {}).textContent || '')
        : () => { const l = document.getElementById('nd-records-list'); return !!l && l !== window.__recordsList && !/Loading/.test(l.textContent); });
      await clearToasts(page);
      await a.confirm(page, 'Update DNS records for "garden"?');
      if (row.away) {
        await f.waitText(page, '#nd-records-status', /^Updating records\.\.\.$/);
        await page.click('.nav-item[data-tab="overview"]');
      }
      await a.toast(page, 'Records updated');
      const updates = await sentParams(page, 'sendupdate');
      assert.deepEqual(updates[updates.length - 1], ['garden', { records: expected }, { auctionSubdomains: false }], JSON.stringify(row));
      assert.equal(reloaded, false, 'the name page was not rebuilt under the question');
      if (row.away) assert.deepEqual(await whereShown(page), { page: 'tab-overview', title: 'garden', fading: false });
      if (row.slow) await W.rpc('setrpcdelay', [row.slow, 0]);
      await a.mine(W, 1, miner);
      assert.deepEqual((await W.rpc('getnameresource', ['garden'])).records, expected);
    }
  });
});

test('a bid\'s outcome reaches the user where they are, after the chain moved or while they went elsewhere', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    const w = await start(s, ['alice']);
    const W = s.wallet;
    const page = s.page;
    const miner = w.alice.address;
    const REFUSED = 'Name is not in bidding (currently in reveal phase)';
    const ROWS = [
      // the chain moves to REVEAL while "Place bid?" is open; the node is slow to take the
      // bid; where the user goes while it is on its way (and the page they must stay on)
      { moves: true, slow: false, away: null },
      { moves: false, slow: true, away: 'overview' },
      { moves: true, slow: true, away: 'overview' },
      { moves: false, slow: true, away: 'elsewhere' },
    ];
    for (const [i, row] of ROWS.entries()) {
      const name = `meadow${i}`;
      await W.rpc('sendopen', [name], 'alice');
      await a.mineUntil(W, name, 'BIDDING', miner);
      await freshNamePage(page, name, false);
      await page.fill('#bid-amount', '1');
      await page.fill('#bid-lockup', '2');
      await page.click('#btn-nd-bid');
      await page.waitForSelector(f.visible('#confirm-modal'));
      const reloaded = row.moves ? await mineWhileAsked(page, W, miner, { name, state: 'REVEAL' },
        () => (document.querySelector('#nd-info .zb-stat .badge') || {}).textContent === 'REVEAL') : false;
      if (row.slow) await W.rpc('setrpcdelay', ['sendbid', SLOW_MS]);
      await clearToasts(page);
      await a.confirm(page, `Place bid of 1 (lockup 2) on "${name}"?`);
      if (row.away) {
        await f.waitText(page, '#nd-bid-status', /^Placing bid\.\.\.$/);
        if (row.away === 'overview') {
          await page.click('.nav-item[data-tab="overview"]');
          await page.waitForSelector('#tab-overview.active');
        } else {
          await a.openName(page, 'elsewhere');
        }
      }
      if (row.moves) {
        await waitShown(page, new RegExp(`^${REFUSED.replace(/[()]/g, '\\$&')}$`));
        if (row.away) assert.equal(await page.locator('.toast-error .toast-title').last().textContent(), REFUSED);
      } else {
        await a.toast(page, 'Bid placed');
      }
      assert.equal(reloaded, false, 'the name page was not rebuilt under the question');
      // The user stays where they went: nothing takes them back to the bid's page.
      if (row.away === 'overview') assert.deepEqual(await whereShown(page), { page: 'tab-overview', title: name, fading: false });
      if (row.away === 'elsewhere') assert.deepEqual(await whereShown(page), { page: 'tab-namedetail', title: 'elsewhere', fading: false });
      if (row.slow) await W.rpc('setrpcdelay', ['sendbid', 0]);
    }
  });
});

test('an auctions-list reveal refused after the chain moved on, while the user went elsewhere, says so where they are', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    const w = await start(s, ['alice']);
    const W = s.wallet;
    const page = s.page;
    const miner = w.alice.address;
    await W.rpc('sendopen', ['harbor'], 'alice');
    await a.mineUntil(W, 'harbor', 'BIDDING', miner);
    await W.rpc('sendbid', ['harbor', 1, 2], 'alice');
    await a.mineUntil(W, 'harbor', 'REVEAL', miner);
    await page.click('.nav-item[data-tab="auctions"]');
    const reveal = '#bid-list .auction-action[data-name="harbor"]';
    await page.waitForSelector(reveal);
    await page.click(reveal);
    await page.waitForSelector(f.visible('#confirm-modal'));
    const log = await page.evaluate((sel) => {
      window.__asked = document.querySelector(sel);
      return window.__rpcLog.length;
    }, reveal);
    await a.mineUntil(W, 'harbor', 'CLOSED', miner);
    await W.rpc('setrpcdelay', ['sendreveal', SLOW_MS]);
    await clearToasts(page);
    await a.confirm(page, 'Reveal bids on "harbor"?');
    await page.waitForFunction(() => window.__asked.style.opacity === '0.5');
    await page.click('.nav-item[data-tab="overview"]');
    await page.waitForSelector('#tab-overview.active');
    await waitShown(page, /^No bids to reveal \(currently in closed phase\)$/);
    assert.equal(await page.locator('.toast-error').count(), 1);
    const meanwhile = await page.evaluate((n) => window.__rpcLog.slice(n).map((c) => c.method), log);
    assert.deepEqual(meanwhile.filter((m) => m === 'sendreveal').length, 1);
    assert.equal(meanwhile.indexOf('getauctions') < 0 || meanwhile.indexOf('getauctions') > meanwhile.indexOf('sendreveal'), true,
      `the list was not reloaded under the question: ${meanwhile}`);
    assert.deepEqual(await whereShown(page), { page: 'tab-overview', title: '', fading: false });
  });
});
