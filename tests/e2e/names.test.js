// The name search and the name page against the real host and the development
// node: a whole auction walked through the page by two wallets, the owner's
// transfer, cancel, finalize and revoke, and a multisig wallet's name action.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const a = require('./support/auction');

const { h, f } = a;
const { skip, gate } = h;

test.after(() => h.closeBrowser());

async function start(s, wallets) {
  s.wallet = await new h.Wallet({}).start();
  await s.wallet.waitForNode();
  s.w = await a.makeWallets(s.wallet, wallets);
  s.page = await h.openPage(s.wallet);
}

const SEARCH_CLEANING = [
  // typed, left in the field
  ['My.-Name..ex', 'my.name.ex'],
  ['.-abc', 'abc'],
  ['Q R L!', 'qrl'],
  ['-a_b+c--d', 'abc--d'],
  ['a-.b.-c', 'a.b.c'],
];

const BID_CHECKS = [
  // bid field, lockup field, message
  ['', '', 'Enter a valid bid amount.'],
  ['abc', '300', 'Enter a valid bid amount.'],
  ['0', '300', 'Enter a valid bid amount.'],
  ['5', '300', 'Bid too low. Minimum is 100.'],
  ['150', '120', 'Lockup must be \u2265 bid amount.'],
  ['150', 'x', 'Lockup must be \u2265 bid amount.'],
];

test('a whole auction through the page: search, open, bid, reveal, repair, register, redeem', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, ['alice', 'bob']);
    const W = s.wallet;
    const page = s.page;
    const miner = s.w.alice.address;
    await a.login(page, 'alice');

    // The search field cleans what is typed or pasted.
    for (const [typed, kept] of SEARCH_CLEANING) {
      await page.fill('#global-name-search', typed);
      assert.equal(await page.inputValue('#global-name-search'), kept, typed);
      assert.equal(await page.locator('#search-clear.hidden').count(), 0);
    }
    await page.fill('#global-name-search', '');
    await page.focus('#global-name-search');
    await page.keyboard.type('Q r L');
    assert.equal(await page.inputValue('#global-name-search'), 'qrl');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#global-name-search'), '');
    assert.equal(await page.locator('#search-clear.hidden').count(), 1);
    // Enter drops trailing dots.
    await page.fill('#global-name-search', 'abcd.');
    await page.press('#global-name-search', 'Enter');
    await f.waitText(page, '#nd-title', /^abcd View on Explorer$/);
    assert.equal(await page.inputValue('#global-name-search'), 'abcd');
    assert.equal(await page.locator('#search-lock:not(.hidden)').count(), 1);

    // A free three-letter name: minimum bid 100 QLN.
    await a.openName(page, 'qrl');
    assert.equal(await a.badge(page), 'AVAILABLE');
    assert.deepEqual(await a.cells(page), [['State', 'AVAILABLE'], ['Minimum Bid', '100.00'], ['Available', 'Now']]);
    assert.equal(await page.getAttribute('#nd-title .name-explorer-link', 'data-url'), 'https://explorer.quorlane.org/name/qrl');
    await page.click('#btn-nd-open');
    await a.confirm(page, 'Open auction for "qrl"?');
    await a.toast(page, 'Auction opened');
    await f.waitText(page, '#nd-bid-section', /^PENDING Open transaction waiting for confirmation\.$/);
    assert.equal(await page.locator('#btn-nd-open').count(), 0);

    // The page follows the blocks: opening, with its timeline, then bidding.
    await a.mine(W, 1, miner);
    await a.waitBadge(page, 'OPENING');
    await f.waitText(page, '#nd-bid-section', /^Auction is still in opening phase\. Bidding starts at [\d,]+\.$/);
    const stages = await page.locator('.tl-stage').evaluateAll((els) => els.map((e) => [e.className.replace('tl-stage ', ''), e.querySelector('.tl-label').textContent]));
    assert.deepEqual(stages, [['tl-active', 'Open'], ['tl-future', 'Bidding'], ['tl-future', 'Reveal'], ['tl-future', 'Closed']]);
    await a.mineUntil(W, 'qrl', 'BIDDING', miner);
    await a.waitBadge(page, 'BIDDING');
    const progress = (await W.rpc('getnameinfo', ['qrl'])).progress || 0;
    const fill = await page.$eval('.tl-fill', (e) => e.style.width);
    assert.match(fill, /%$/);
    assert.equal(parseFloat(fill).toFixed(2), Math.min(25 + progress * 25, 75).toFixed(2));
    assert.deepEqual(await page.locator('.tl-stage').evaluateAll((els) => els.map((e) => e.classList[1])), ['tl-done', 'tl-active', 'tl-future', 'tl-future']);

    // The page's own checks on bid and lockup, then a bid.
    assert.equal(await f.text(page, '#nd-bid-section .nd-note'), 'Minimum bid: 100');
    assert.equal(await page.getAttribute('#bid-amount', 'placeholder'), '100');
    assert.equal(await page.getAttribute('#bid-lockup', 'placeholder'), '150');
    for (const [bid, lockup, message] of BID_CHECKS) {
      await page.fill('#bid-amount', bid);
      await page.fill('#bid-lockup', lockup);
      await page.click('#btn-nd-bid');
      assert.equal(await f.text(page, '#nd-bid-status'), message, `${bid} / ${lockup}`);
    }
    await page.fill('#bid-amount', '200');
    await page.fill('#bid-lockup', '300 QLN');
    await page.click('#btn-nd-bid');
    await a.confirm(page, 'Place bid of 200 (lockup 300) on "qrl"?');
    await a.toast(page, 'Bid placed');
    await f.waitText(page, '#nd-bid-section', /^PENDING Bid transaction waiting for confirmation\./);
    await page.waitForSelector('#nd-bids .bids-desktop');
    assert.equal(await f.text(page, '#nd-bids .section-label'), 'Bids (1)');
    assert.match(await f.text(page, '#nd-bids tbody tr'), /^1 you.*200\.00.*300\.00\s*Mempool$/);

    // A second wallet bids less; the same wallet restored from its words has lost the bid's secret.
    await W.rpc('sendbid', ['qrl', 120, 150], 'bob');
    await a.mine(W, 1, miner);
    await W.rpc('createwallet', ['bob2', s.w.bob.mnemonic]);
    await f.waitText(page, '#nd-bids .section-label', /^Bids \(2\)$/);
    await f.waitText(page, '#nd-bid-section', /^Place Bid/);
    assert.deepEqual(await a.cells(page), [['State', 'BIDDING'], ['Bids', '2'], ['Total Lockup', '450.00']]);
    const rows = await page.locator('#nd-bids .bids-desktop tbody tr').evaluateAll((els) => els.map((e) => e.textContent));
    assert.equal(rows.length, 2);
    assert.ok(rows.some((r) => /you/.test(r) && /200\.00/.test(r)), rows.join('|'));
    assert.ok(rows.some((r) => !/you/.test(r) && /Unknown/.test(r) && /150\.00/.test(r)), rows.join('|'));

    // Reveal from the page.
    await a.mineUntil(W, 'qrl', 'REVEAL', miner);
    await f.waitText(page, '#nd-bid-section', /^Action needed You have 1 unrevealed bid\.Reveal Bids$/);
    await page.click('#btn-nd-reveal');
    await a.confirm(page, 'Reveal your bids on "qrl"?');
    await a.toast(page, 'Bids revealed (1 tx)');
    await f.waitText(page, '#nd-bid-section', /^PENDING Reveal transaction waiting for confirmation\./);
    assert.match((await a.cells(page))[1].join(' '), /^Reveals \d \/ 2$/);

    // The restored wallet repairs its bid from the bids table, then reveals it.
    await f.logout(page);
    await a.login(page, 'bob2');
    await a.openName(page, 'qrl');
    await page.waitForSelector('#nd-bids .bids-desktop .bid-repair-link');
    assert.equal(await page.getAttribute('#nd-bids .bids-desktop .bid-repair-link', 'title'), 'Click to repair bid');
    await page.click('#nd-bids .bids-desktop .bid-repair-link');
    await page.waitForSelector('#repair-modal:not(.hidden)');
    assert.equal(await f.text(page, '#repair-name'), 'qrl');
    assert.equal(await f.text(page, '#repair-lockup'), 'Lockup: 150.00');
    await page.click('#repair-submit');  // no value: nothing happens
    assert.equal(await f.text(page, '#repair-status'), '');
    await page.$eval('#repair-value', (e) => { e.value = '7'; });
    await page.click('#repair-submit');
    await f.waitText(page, '#repair-status', /^Bid value does not match the blind bid$/);
    await page.click('#repair-auto');
    await f.waitText(page, '#repair-status', /^Bid recovered!$/);
    await page.waitForSelector('#repair-modal.hidden', { state: 'attached', timeout: 5000 });
    await f.waitText(page, '#nd-bid-section', /You have 1 unrevealed bid\./);
    assert.equal(await page.locator('#nd-bids .bid-repair-link').count(), 0);
    assert.match(await f.text(page, '#nd-bids .bids-desktop'), /you.*120\.00/);
    await page.click('#btn-nd-reveal');
    await a.confirm(page, 'Reveal your bids on "qrl"?');
    await a.toast(page, 'Bids revealed (1 tx)');

    // The winner registers.
    await a.mineUntil(W, 'qrl', 'CLOSED', miner);
    await f.logout(page);
    await a.login(page, 'alice');
    await a.openName(page, 'qrl');
    await f.waitText(page, '#nd-bid-section', /^Action needed Auction closed\. Register your name to claim it\.Register Name$/);
    assert.deepEqual((await a.cells(page)).slice(1).map((c) => c[0]), ['Winning Bid', 'Register By']);
    assert.equal(await page.locator('#nd-bids .section-card').count(), 0);
    await page.click('#btn-nd-register');
    await a.confirm(page, 'Register the name "qrl"?');
    await a.toast(page, 'Name registered');
    await a.mine(W, 1, miner);
    await page.waitForSelector('#nd-transfer-to');
    assert.deepEqual((await a.cells(page)).map((c) => c[0]), ['State', 'Registered', 'Expires']);
    await page.waitForSelector('#nd-records .nd-records-card');

    // The loser redeems its losing bid.
    await f.logout(page);
    await a.login(page, 'bob');
    await a.openName(page, 'qrl');
    await page.waitForSelector('#btn-nd-redeem');
    assert.equal(await page.locator('#nd-transfer-section .section-card').count(), 0);
    await page.click('#btn-nd-redeem');
    await a.confirm(page, 'Redeem losing bids on "qrl"?');
    await a.toast(page, 'Bids redeemed (1 tx)');
    await a.mine(W, 1, miner);
    await page.waitForFunction(() => !/PENDING/.test(document.getElementById('nd-bid-section').textContent));
    const bobBids = await W.rpc('getbids', ['qrl'], 'bob');
    assert.equal(bobBids.length, 1);
    assert.equal(bobBids[0].redeemed, true);
  });
});
