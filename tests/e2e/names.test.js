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

// Accepts the first of two confirmations that follow each other on the one overlay.
async function firstOfTwo(page, message) {
  await page.waitForSelector(f.visible('#confirm-modal'));
  assert.equal(await f.text(page, '#confirm-msg'), message);
  await page.click('#confirm-ok');
  await page.waitForFunction((m) => document.getElementById('confirm-msg').textContent !== m, message);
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
    await page.fill('#bid-lockup', '300');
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
    await page.fill('#repair-value', '7');
    await page.click('#repair-submit');
    await f.waitText(page, '#repair-status', /^Bid value does not match the blind bid$/);
    await page.click('#repair-auto');
    await f.waitText(page, '#repair-status', /^Bid recovered!$/);
    await page.waitForSelector('#repair-modal.hidden', { state: 'attached', timeout: 5000 });
    await page.waitForFunction(() => !document.querySelector('#nd-bids .bid-repair-link'));
    await f.waitText(page, '#nd-bid-section', /You have 1 unrevealed bid\./);
    assert.match(await f.text(page, '#nd-bids .bids-desktop'), /you.*120\.00/);
    await page.click('#btn-nd-reveal');
    await a.confirm(page, 'Reveal your bids on "qrl"?');
    await a.toast(page, 'Bids revealed (1 tx)');

    // Once closed, a loser that revealed may take its lockup back before the winner registers.
    await a.mineUntil(W, 'qrl', 'CLOSED', miner);
    await page.waitForSelector('#btn-nd-redeem');
    assert.doesNotMatch(await f.text(page, '#nd-bid-section'), /did not reveal/);

    // The winner registers.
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

test('the owner transfers, cancels, finalizes and revokes through the transfer area and the danger zone', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, ['alice', 'bob']);
    const W = s.wallet;
    const page = s.page;
    const miner = s.w.alice.address;
    await a.registerByRpc(W, 'alice', 'harbor', miner);
    await a.registerByRpc(W, 'alice', 'lantern', miner);
    const records = { records: [{ type: 'TXT', txt: ['kept'] }, { type: 'A', address: '10.0.0.7' }] };
    await W.rpc('sendupdate', ['harbor', records, { auctionSubdomains: false }], 'alice');
    await a.mine(W, 1, miner);
    const sends = [];
    page.on('request', (req) => {
      if (!req.url().endsWith('/invoke')) return;
      const body = JSON.parse(req.postData() || '{}');
      if (body.cmd === 'rpc_call' && /^send/.test(body.args.method)) sends.push(body.args);
    });
    await a.login(page, 'alice');
    await a.openName(page, 'harbor');
    await page.waitForSelector('#nd-transfer-to');
    assert.equal(await page.getAttribute('#nd-transfer-to', 'placeholder'), 'Address or name');
    assert.match(await f.text(page, '#nd-transfer-section .danger-card'),
      /^Danger ZoneRevoking permanently burns this name\. It will go back to auction and anyone can bid on it\.Revoke Name$/);

    await page.click('#btn-nd-transfer');
    assert.equal(await f.text(page, '#nd-transfer-status'), 'Enter a recipient address or name.');
    await page.fill('#nd-transfer-to', 'no such thing');
    await page.click('#btn-nd-transfer');
    await page.waitForSelector('#nd-transfer-status .error-msg');
    const bob = s.w.bob.address;
    await page.fill('#nd-transfer-to', `  ${bob} `);
    await page.click('#btn-nd-transfer');
    await a.confirm(page, `Transfer "harbor" to ${bob.slice(0, 20)}...?`);
    await a.toast(page, 'Transfer initiated');
    // Before the chain says TRANSFER, the page already shows the transfer in progress.
    await page.waitForSelector('#btn-nd-finalize');
    assert.match(await f.text(page, '#nd-bid-section'), /^PENDING Transfer transaction waiting for confirmation\.$/);
    assert.match(await f.text(page, '#nd-transfer-section'), /^Transfer in ProgressThis name has a pending transfer\. Finalize to complete it, or cancel to keep the name\.Finalize TransferCancel Transfer/);
    assert.equal(await page.locator('#nd-records .nd-records-card').count(), 0);
    assert.deepEqual(sends.at(-1).params, ['harbor', bob]);

    // Cancel: an update that keeps the records.
    await a.mine(W, 1, miner);
    await page.waitForFunction(() => !/PENDING/.test(document.getElementById('nd-bid-section').textContent));
    assert.equal(await a.nameState(W, 'harbor'), 'TRANSFER');
    await page.click('#btn-nd-cancel-transfer');
    await a.confirm(page, 'Cancel the pending transfer of "harbor"?');
    await a.toast(page, 'Transfer cancelled');
    assert.deepEqual(sends.at(-1), { method: 'sendupdate', params: ['harbor', records], wallet: 'alice' });
    await a.mine(W, 1, miner);
    await page.waitForSelector('#nd-transfer-to');
    assert.equal(await a.nameState(W, 'harbor'), 'CLOSED');
    assert.deepEqual(await W.rpc('getnameresource', ['harbor']), records);

    // Transfer again and finalize once the lockup has passed.
    await page.fill('#nd-transfer-to', bob);
    await page.click('#btn-nd-transfer');
    await a.confirm(page, `Transfer "harbor" to ${bob.slice(0, 20)}...?`);
    await a.toast(page, 'Transfer initiated');
    await a.mine(W, 3, miner);
    await page.waitForFunction(() => !/PENDING/.test(document.getElementById('nd-bid-section').textContent));
    await page.click('#btn-nd-finalize');
    await a.confirm(page, 'Finalize transfer of "harbor"?');
    await a.toast(page, 'Transfer finalized');
    await a.mine(W, 1, miner);
    await page.waitForFunction(() => document.getElementById('nd-transfer-section').textContent === '');
    assert.equal((await W.rpc('getnameinfo', ['harbor'])).owner.address, bob);

    // Revoke asks twice, in the danger style; refusing the second sends nothing.
    await a.openName(page, 'lantern');
    await page.waitForSelector('#btn-nd-revoke');
    const before = sends.length;
    await page.click('#btn-nd-revoke');
    await page.waitForSelector('#confirm-modal:not(.hidden)');
    assert.equal(await page.getAttribute('#confirm-ok', 'class'), 'btn danger');
    assert.equal(await f.text(page, '#confirm-ok'), 'Revoke');
    await firstOfTwo(page, 'Revoke "lantern"? This will permanently burn this name.');
    await a.confirm(page, 'Are you sure? This cannot be undone. The name will go back to auction.', false);
    assert.equal(sends.length, before);
    await page.click('#btn-nd-revoke');
    await firstOfTwo(page, 'Revoke "lantern"? This will permanently burn this name.');
    assert.equal(await page.getAttribute('#confirm-ok', 'class'), 'btn danger');
    await a.confirm(page, 'Are you sure? This cannot be undone. The name will go back to auction.');
    await a.toast(page, 'Name revoked');
    assert.deepEqual(sends.at(-1).params, ['lantern']);
    await a.mine(W, 1, miner);
    await a.waitBadge(page, 'REVOKED');
  });
});

test('cancelling a transfer whose records cannot be read sends nothing', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, ['alice', 'bob']);
    const W = s.wallet;
    await a.registerByRpc(W, 'alice', 'harbor', s.w.alice.address);
    await W.rpc('sendtransfer', ['harbor', s.w.bob.address], 'alice');
    await a.mine(W, 1, s.w.alice.address);
    const sent = [];
    await h.interceptInvoke(s.page, (cmd, args) => {
      if (cmd !== 'rpc_call') return undefined;
      if (/^send/.test(args.method)) sent.push(args.method);
      if (args.method === 'getnameresource') return { error: 'backend unavailable' };
      return undefined;
    });
    await a.login(s.page, 'alice');
    await a.openName(s.page, 'harbor');
    await s.page.click('#btn-nd-cancel-transfer');
    await a.confirm(s.page, 'Cancel the pending transfer of "harbor"?');
    await f.waitText(s.page, '#nd-transfer-status', /^Backend unavailable$/);
    assert.deepEqual(sent, []);
  });
});

test('a multisig wallet opens an auction through the multisig dialog', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, ['cos']);
    const W = s.wallet;
    const xpub = (await W.rpc('getwalletinfo', [], 'cos')).xpub;
    const vault = await W.rpc('createmultisigwallet', ['vault', 2, xpub]);
    await a.mine(W, 6, vault.address);
    const methods = [];
    s.page.on('request', (req) => {
      if (!req.url().endsWith('/invoke')) return;
      const body = JSON.parse(req.postData() || '{}');
      if (body.cmd === 'rpc_call') methods.push([body.args.method, body.args.params]);
    });
    await a.login(s.page, 'vault');
    await a.openName(s.page, 'meadow');
    await s.page.click('#btn-nd-open');
    await a.confirm(s.page, 'Open auction for "meadow"?');
    await s.page.waitForSelector('#multisig-modal:not(.hidden)');
    await f.waitText(s.page, '#multisig-status', /^Signatures: 1 of 2 required\. Copy the PSTX and send it to your cosigner to sign\.$/);
    assert.deepEqual(methods.find((m) => m[0] === 'createtx'), ['createtx', ['open', 'meadow']]);
    assert.equal(methods.some((m) => m[0] === 'sendopen'), false);
    // Nothing is open yet: the toast says the action waits for the other signers.
    await a.toast(s.page, 'Signed, waiting for the other signers');
    assert.equal(await s.page.locator('.toast-title', { hasText: 'Auction opened' }).count(), 0);
    // Nothing is on the chain yet: the name is still free, and the page remembers no
    // transaction for it (the reloaded page offers the auction again).
    assert.equal(await a.nameState(W, 'meadow'), 'INACTIVE');
    await h.waitFor('the name page reloaded', async () => methods.filter((m) => m[0] === 'getnameinfo').length >= 2);
    await s.page.waitForSelector('#nd-bid-section #btn-nd-open', { state: 'attached' });
    assert.equal(methods.some((m) => m[0] === 'gettransaction'), false);
    assert.equal(await s.page.locator('#nd-bid-section .nd-pending-card').count(), 0);
  });
});

// Names the development node treats specially: reserved (DNSSEC), blacklisted, not yet released.
const SPECIAL_NAMES = [
  // name, state badge, cells, what the action area shows
  ['localhost', 'UNAVAILABLE', [['State', 'UNAVAILABLE blacklisted'], ['Minimum Bid', '-'], ['Available', 'Now']], ''],
  ['ab', 'UPCOMING', [['State', 'UPCOMING'], ['Minimum Bid', '100.00'], ['Available', '1,000']], ''],
  ['google', 'AVAILABLE', [['State', 'AVAILABLE reserved'], ['Minimum Bid', '-'], ['Available', 'Now']], 'Open Auction'],
];

test('reserved, blacklisted and unreleased names; the DNSSEC proof of a reserved name', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s, ['alice']);
    const page = s.page;
    await a.login(page, 'alice');
    for (const [name, state, cells, action] of SPECIAL_NAMES) {
      await a.openName(page, name);
      assert.equal(await a.badge(page), state, name);
      assert.deepEqual(await a.cells(page), cells, name);
      assert.equal(await page.locator('#nd-bid-section .section-label').allTextContents().then((l) => l.join('|')), action, name);
    }
    // google is reserved: the proof to publish, and its check.
    await f.waitText(page, '#nd-dnssec-setup', /^DNSSEC Proof RequiredThis is a reserved name\. To open or bid, add a DNS TXT record and enable DNSSEC on your domain:Name: _quorlaneType: TXTValue: quorlane-claim=[0-9a-f]{32}$/);
    await page.click('#btn-nd-open');
    assert.equal(await f.text(page, '#nd-action-status'), 'Enter your domain name for DNSSEC proof.');
    await page.click('#btn-nd-verify');
    assert.equal(await f.text(page, '#nd-action-status'), 'Enter your domain name.');
    await page.fill('#nd-domain', 'other.example');
    await page.click('#btn-nd-verify');
    await f.waitText(page, '#nd-action-status', /^Proof invalid: domain other\.example does not prove the name google$/);
    await page.fill('#nd-domain', 'google.example');
    await page.click('#btn-nd-verify');
    await f.waitText(page, '#nd-action-status', new RegExp(`^DNSSEC proof valid! Bound to ${s.w.alice.address}$`));
    assert.equal(await page.locator('#nd-action-status .success-msg').count(), 1);
  });
});

const { openStandIn, HEALTHY } = require('./support/standin');
const chromium = require('node:fs').existsSync(process.env.QUORLANE_CHROMIUM || '/usr/bin/chromium') ? false : 'waiting for: chromium';
const TX = (c) => c.repeat(64);
// The bids of one auction as the two node lists give them, and the table the page must show:
// per row the number, whether it is marked as the wallet's, the bid and lockup cells and the last cell.
const BID_MERGES = [
  {
    what: 'an own bid the network lists under txid/index is shown once; an own mempool bid is added on top',
    wallet: [
      { height: 70, own: true, revealed: false, value: 4000000, lockup: 6000000, outpoint: { hash: TX('a'), index: 1 } },
      { height: -1, own: true, revealed: false, value: 2000000, lockup: 3000000, outpoint: { hash: TX('b'), index: 0 } },
    ],
    network: [
      { height: 70, txid: TX('a'), index: 1, lockup: 6000000, revealed: false },
      { height: 80, txHash: TX('c'), outputIndex: 0, lockup: 9000000, revealed: false },
    ],
    rows: [['3', true, '2.00', '3.00', 'Mempool'], ['2', false, 'Unknown', '9.00', 'link'], ['1', true, '4.00', '6.00', 'link']],
    thirtyMinutesAgo: 2,
  },
  {
    what: 'without network bids the wallet\'s own are shown; unconfirmed ones by lockup, largest first',
    wallet: [
      { height: 0, own: true, revealed: false, value: 1000000, lockup: 2000000, outpoint: { hash: TX('d'), index: 0 } },
      { height: 0, own: true, revealed: false, value: null, lockup: 5000000, needsRepair: true, outpoint: { hash: TX('e'), index: 0 } },
    ],
    network: [],
    rows: [['2', true, '?.??', '5.00', 'link'], ['1', true, '1.00', '2.00', 'link']],
  },
];

test('the bids table merges the wallet\'s and the network\'s bids', { skip: chromium }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.page = await openStandIn({ script: `
      if (cmd === 'rpc_call' && args.method === 'getnameinfo') return { result: { name: 'quor', state: 'BIDDING', height: 60,
        auction: { openEnd: 62, biddingEnd: 90, revealEnd: 100 }, minimumBid: 0, progress: 0.5 } };
      ${HEALTHY}` });
    const page = s.page;
    await page.waitForSelector('.wallet-item');
    await page.click('.wallet-item');
    await page.waitForFunction(() => document.getElementById('app').style.opacity === '1');
    for (const c of BID_MERGES) {
      await page.evaluate((x) => {
        window.__standin.rpc = { getbids: { result: x.wallet }, getauctionbids: { result: x.network } };
      }, c);
      await page.fill('#global-name-search', 'quor');
      await page.press('#global-name-search', 'Enter');
      await page.waitForFunction((n) => document.querySelectorAll('#nd-bids .bids-desktop tbody tr').length === n &&
        document.querySelector('#nd-bids .section-label').textContent === `Bids (${n})`, c.rows.length);
      const rows = await page.locator('#nd-bids .bids-desktop tbody tr').evaluateAll((trs) => trs.map((tr) => {
        const td = tr.children;
        return [td[0].querySelector('.dim').textContent, !!td[0].querySelector('.badge-you'), td[2].textContent, td[3].textContent,
          td[4].querySelector('a') ? 'link' : td[4].textContent];
      }));
      assert.deepEqual(rows, c.rows, c.what);
      assert.equal(await page.locator('#nd-bids .bids-mobile .bid-card').count(), c.rows.length, c.what);
      if (c.thirtyMinutesAgo !== undefined) {
        // 30 blocks below the last known height: 30 minutes ago.
        const ok = await page.evaluate((i) => {
          const shown = document.querySelectorAll('#nd-bids .bids-desktop tbody tr')[i].children[1].firstChild.textContent.trim();
          const fmt = (ms) => new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
          return [fmt(Date.now() - 1800000), fmt(Date.now() - 1740000)].includes(shown);
        }, c.thirtyMinutesAgo);
        assert.ok(ok, c.what);
      }
    }
  });
});
