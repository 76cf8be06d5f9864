// The Names and Auctions tabs against the development node (the merge of the
// wallet's and the network's auctions, the stage filters and their empty texts,
// the quick Reveal and Register), and hostile node values under a stand-in shell.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const a = require('./support/auction');
const { openStandIn, HEALTHY } = require('./support/standin');

const { h, f } = a;
const { skip, gate } = h;
const chromium = fs.existsSync(process.env.QUORLANE_CHROMIUM || '/usr/bin/chromium') ? false : 'waiting for: chromium';

test.after(() => h.closeBrowser());

async function tab(page, name) {
  await page.click(`.nav-item[data-tab="${name}"]`);
}

// Clicks the list's first action button and keeps every text it shows afterwards.
async function clickAction(page) {
  await page.evaluate(() => {
    window.__actionTexts = [];
    const b = document.querySelector('#bid-list .auction-action');
    new MutationObserver(() => window.__actionTexts.push([b.textContent, b.className, b.disabled]))
      .observe(b, { childList: true, characterData: true, subtree: true, attributes: true });
    // Clicked here, so the button watched is the one clicked even if a reload redraws the list meanwhile.
    b.click();
  });
}
const actionTexts = (page) => page.evaluate(() => window.__actionTexts.map((x) => x[0]).filter((x, i, all) => x !== all[i - 1]));

async function filter(page, value) {
  await page.click(`.filter-btn[data-filter="${value}"]`);
}

// The auctions list as rows of cell texts (the header row first), or its empty text.
async function auctionRows(page) {
  if (await page.locator('#bid-list.empty-state').count()) return f.text(page, '#bid-list');
  return page.locator('#bid-list tr').evaluateAll((trs) => trs.map((tr) =>
    Array.from(tr.children).map((c) => c.textContent.trim())));
}

test('names and auctions lists: merge, filters, empty texts, quick reveal and register', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    await s.wallet.waitForNode();
    const W = s.wallet;
    const w = await a.makeWallets(W, ['alice', 'bob']);
    const miner = w.alice.address;
    const page = await h.openPage(W);
    s.page = page;
    await a.login(page, 'alice');
    await tab(page, 'names');
    await f.waitText(page, '#my-names', /^No registered names$/);
    await tab(page, 'auctions');
    await f.waitText(page, '#bid-list', /^No active auctions$/);

    await a.registerByRpc(W, 'alice', 'orchard', miner);
    await W.rpc('sendopen', ['birch'], 'alice');
    await W.rpc('sendopen', ['cedar'], 'bob');
    await a.mineUntil(W, 'birch', 'BIDDING', miner);
    await W.rpc('sendbid', ['birch', 3, 5], 'alice');
    await W.rpc('sendbid', ['birch', 2, 9], 'bob');
    await W.rpc('sendopen', ['acorn'], 'alice');
    await a.mine(W, 1, miner);

    // A registered name with its expiry: the renewal height plus the renewal window.
    await tab(page, 'names');
    await page.waitForSelector('#my-names table');
    const names = await W.rpc('getnames', [], 'alice');
    const orchard = names.find((n) => n.name.string === 'orchard');
    const windowBlocks = (await W.rpc('getprotocolparams', [])).renewalWindow;
    assert.deepEqual(await page.locator('#my-names tr').evaluateAll((trs) => trs.map((tr) => tr.textContent)),
      ['NameExpires', `orchard${(orchard.name.renewal + windowBlocks).toLocaleString('en-US')}`]);

    // One row per name: the wallet's opened name, its bid (with the network's counts), the network's auction.
    await tab(page, 'auctions');
    await page.waitForSelector('#bid-list table');
    assert.deepEqual(await auctionRows(page), [
      ['Name', 'State', 'Bids', 'Highest Lockup', ''],
      ['acorn', 'OPENING', '0', '--', ''],
      ['birch', 'BIDDING', '2', '9.00', ''],
      ['cedar', 'BIDDING', '0', '--', ''],
    ]);
    const EMPTY = [['OPENING', null], ['BIDDING', null], ['REVEAL', 'No auctions in reveal phase'], ['CLOSED', 'No closed auctions']];
    for (const [value, empty] of EMPTY) {
      await filter(page, value);
      assert.equal(await page.locator('.filter-btn.active').getAttribute('data-filter'), value);
      assert.equal(await page.locator('.filter-btn.active').count(), 1);
      const rows = await auctionRows(page);
      if (empty) assert.equal(rows, empty, value);
      else assert.ok(rows.slice(1).every((r) => r[1] === value), `${value}: ${JSON.stringify(rows)}`);
    }

    // The filter stays chosen across tabs; in the reveal stage the wallet's own bid has its button.
    await a.mineUntil(W, 'birch', 'REVEAL', miner);
    await filter(page, 'REVEAL');
    await tab(page, 'names');
    await tab(page, 'auctions');
    await page.waitForSelector('#bid-list .auction-action');
    assert.deepEqual(await auctionRows(page), [
      ['Name', 'State', 'Bids', 'Highest Lockup', ''],
      ['birch', 'REVEAL', '2', '9.00', 'Reveal'],
      ['cedar', 'REVEAL', '0', '--', ''],
    ]);
    await clickAction(page);
    await a.confirm(page, 'Reveal bids on "birch"?');
    await a.toast(page, 'Reveal sent');
    assert.ok((await actionTexts(page)).includes('Done'));
    assert.ok((await page.evaluate(() => window.__actionTexts)).some((x) => x[0] === 'Done' && x[1] === 'btn btn-sm' && x[2] === true));
    // Reloaded 2 s later: revealed now, so no button.
    await page.waitForFunction(() => !document.querySelector('#bid-list .auction-action'), null, { timeout: 10000 });

    await a.mineUntil(W, 'birch', 'CLOSED', miner);
    await filter(page, 'CLOSED');
    await tab(page, 'auctions');
    await page.waitForSelector('#bid-list .auction-action');
    assert.deepEqual(await auctionRows(page), [
      ['Name', 'State', 'Bids', 'Winning Bid', ''],
      ['birch', 'CLOSED', '2', '3.00', 'Register'],
      ['cedar', 'CLOSED', '0', '--', ''],
    ]);
    await clickAction(page);
    await a.confirm(page, 'Register "birch"?');
    await a.toast(page, 'Register sent');
    assert.ok((await actionTexts(page)).includes('Done'));
    await a.mine(W, 1, miner);
    await tab(page, 'names');
    await page.waitForFunction(() => document.querySelectorAll('#my-names tbody tr').length === 2);
    assert.deepEqual(await page.locator('#my-names tbody .name-link').allTextContents(), ['birch', 'orchard']);
    // A name link opens its page.
    await page.click('#my-names .name-link >> text=birch');
    await a.waitBadge(page, 'CLOSED');
    await f.waitText(page, '#nd-title', /^birch /);
  });
});

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const HOSTILE_NODE = `
  const bad = ${JSON.stringify(HOSTILE)};
  if (cmd === 'rpc_call') {
    const m = args.method;
    if (m === 'getnames') return { result: [{ name: { string: bad, hash: 'h1', state: 'CLOSED', renewal: 100 }, covenantType: 'REGISTER' }] };
    if (m === 'getprotocolparams') return { result: {} };
    if (m === 'getbids') return { result: args.params.length ? [] : [{ name: { hash: 'h2', state: 'REVEAL', string: 'mine' }, own: true, revealed: false, lockup: 5000000 }] };
    if (m === 'getauctions') return { result: [
      { name: { hash: 'h3', state: 'bidding', string: 'x"><b>y' }, auction: { bidCount: '<i>7</i>', highestLockup: 2000000 } },
      { name: { hash: 'h2', state: 'REVEAL', string: 'mine' }, auction: { bidCount: 3, highestLockup: 9000000 } } ] };
    if (m === 'getnameinfo' && !args.wallet) return { error: 'lookup failed' };
    if (m === 'getnameinfo') return { result: { name: args.params[0], state: 'CLOSED', registered: true, height: 10,
      expirationHeight: 99, restriction: bad, parentIssue: bad, owner: { address: 'zb1qowner' } } };
    if (m === 'validateaddress') return { result: { isvalid: true, ismine: true } };
    if (m === 'getauctionbids') return { result: [] };
    if (m === 'getnameresource') return { result: { records: [
      { type: 'TXT', txt: [bad] }, { type: 'SUB', name: bad, records: [{ type: 'CNAME', target: bad }] },
      { type: bad, weird: bad } ] } };
    if (m === 'sendreveal') return { error: 'not now' };
  }
`;

test('names, states and record values from the node are shown as text, never as markup', { skip: chromium }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.page = await openStandIn({ script: HOSTILE_NODE + HEALTHY });
    const page = s.page;
    await page.waitForSelector('.wallet-item');
    await page.click('.wallet-item');
    await page.waitForFunction(() => document.getElementById('app').style.opacity === '1');

    await tab(page, 'names');
    await page.waitForSelector('#my-names table');
    assert.equal(await f.text(page, '#my-names .name-link'), HOSTILE);
    assert.match(await f.text(page, '#my-names tbody'), /262,900$/);

    await tab(page, 'auctions');
    await page.waitForSelector('#bid-list table');
    // The wallet's own bid takes the network's counts; a lower-case state whose lookup failed shows in upper case.
    assert.deepEqual(await auctionRows(page), [
      ['Name', 'State', 'Bids', 'Highest Lockup', ''],
      ['mine', 'REVEAL', '3', '9.00', 'Reveal'],
      ['x"><b>y', 'BIDDING', '<i>7</i>', '2.00', ''],
    ]);
    // A failed quick action only marks its button.
    await clickAction(page);
    await a.confirm(page, 'Reveal bids on "mine"?');
    await f.waitText(page, '#bid-list .auction-action', /^Error$/);
    await f.waitText(page, '#bid-list .auction-action', /^Reveal$/);
    assert.deepEqual(await actionTexts(page), ['Reveal', 'Error', 'Reveal']);

    // The name page of the hostile name, reached by its link.
    await page.click('#bid-list .name-link >> nth=1');
    await f.waitText(page, '#nd-title', /^x"><b>y View on Explorer$/);
    assert.equal(await page.getAttribute('#nd-title .name-explorer-link', 'data-url'),
      `https://explorer.quorlane.org/name/${encodeURIComponent('x"><b>y')}`);
    await page.waitForSelector('.nd-zone-group');
    const info = await f.text(page, '#nd-info');
    assert.ok(info.includes(HOSTILE), info);
    const values = await page.locator('.record-value').allTextContents();
    assert.ok(values.includes(HOSTILE), values.join('|'));
    assert.ok(values.includes(JSON.stringify({ type: HOSTILE, weird: HOSTILE })), values.join('|'));
    assert.ok((await page.locator('.nd-zone-label').allTextContents()).some((l) => l.startsWith(`${HOSTILE}.x"><b>y`)));
    assert.equal(await page.locator('#main img, #main b, #main i').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
