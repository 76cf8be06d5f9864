// The Overview and Transactions tabs against the development node: balances and the
// recent list following the event stream, history pages of 20, the badges of each kind
// of transaction, the "Needs Attention" card with its batch sends, and bid repair.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');
const c = require('./support/chain');
const { shoot } = require('./support/shots');
const { openStandIn, HEALTHY } = require('./support/standin');

const { skip, gate } = h;
const EXPLORER = 'https://explorer.quorlane.org';

test.after(() => h.closeBrowser());

async function start(s) {
  s.wallet = await new h.Wallet({}).start();
  s.page = await h.openPage(s.wallet);
  await f.reachWalletList(s.page);
}

// The page open on a wallet "miner" made through it, and a wallet "sink" for blocks that
// pay someone else.
async function startMining(s) {
  await start(s);
  const { page, wallet: w } = s;
  await f.createWallet(page, 'miner', null);
  await w.rpc('createwallet', ['sink'], null);
  return { page, w, miner: await c.addressOf(w, 'miner'), sink: await c.addressOf(w, 'sink') };
}

const rows = (page, list) => page.$$eval(`${list} .tx-item`, (items) => items.map((r) => {
  const id = r.querySelector('.tx-id');
  const amount = r.querySelector('.tx-amount');
  return {
    badges: [...r.querySelectorAll('.badge')].map((b) => `${b.textContent} ${b.className.replace('badge badge-', '')}`),
    names: [...r.querySelectorAll('a.tx-name.name-link')].map((a) => a.getAttribute('data-name')),
    txid: id ? id.textContent : '',
    href: id ? id.getAttribute('href') : '',
    amount: amount.textContent,
    sign: amount.classList.contains('positive') ? 'positive' : amount.classList.contains('negative') ? 'negative' : '',
    time: (r.querySelector('.tx-time') || {}).textContent || '',
  };
}));

const waitRows = (page, list, n) => page.waitForFunction(({ list, n }) =>
  document.querySelectorAll(`${list} .tx-item`).length === n, { list, n }, { timeout: 20000 });

const wireParams = h.wireParams;

test('mining to the wallet: balances and lists follow the node; history in pages of 20; badges', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    const { page, w, miner, sink } = await startMining(s);
    const counts = h.countRpcCalls(page);

    // A fresh reward is immature: the breakdown says so, the spendable amount stays 0.
    await c.mine(w, 1, miner);
    await waitRows(page, '#tx-list', 1);
    await f.waitText(page, '#balance-details', /Immature/);
    assert.match(await f.text(page, '#balance'), /^0\.00$/);
    await c.mine(w, 19, miner);
    await waitRows(page, '#tx-list', 10);
    await page.waitForFunction(() => /^[1-9]/.test(document.getElementById('balance').textContent.trim()));
    // Only the stream moved the page: no refresh asked the node for its balance.
    assert.equal(counts.getbalance || 0, 0, JSON.stringify(counts));
    // The newest three rewards have fewer confirmations than the coinbase maturity (4).
    for (const [i, r] of (await rows(page, '#tx-list')).entries()) {
      assert.deepEqual(r.badges, i < 3 ? ['COINBASE green', 'IMMATURE gray'] : ['COINBASE green']);
      assert.equal(r.amount, '+2,000.00');
      assert.equal(r.sign, 'positive');
      assert.equal(r.href, `${EXPLORER}/tx/${r.txid}`);
    }

    // Exactly 20 on the first page: "Load More" is offered; an empty next page hides it.
    const pages = wireParams(page, 'listtransactions');
    await page.click('.nav-item[data-tab="transactions"]');
    await waitRows(page, '#all-tx-list', 20);
    await page.waitForSelector(f.visible('#tx-load-more'));
    await page.click('#btn-tx-load-more');
    await page.waitForSelector('#tx-load-more.hidden', { state: 'attached' });
    assert.equal((await rows(page, '#all-tx-list')).length, 20);
    assert.deepEqual(pages.filter((p) => p.length === 2), [[20, 0], [20, 20]]);
    // Five more: the tab chosen again starts over, and the second page is appended.
    await c.mine(w, 5, miner);
    await page.click('.nav-item[data-tab="overview"]');
    await page.waitForSelector('#tab-overview.active');
    await page.click('.nav-item[data-tab="transactions"]');
    await page.waitForSelector('#tab-transactions.active');
    await page.waitForSelector(f.visible('#tx-load-more'));
    await page.click('#btn-tx-load-more');
    await waitRows(page, '#all-tx-list', 25);
    await page.waitForSelector('#tx-load-more.hidden', { state: 'attached' });
    await shoot(page, 'transactions');
    await page.click('.nav-item[data-tab="overview"]');
    await page.waitForSelector('#tab-overview.active');

    // One transaction of each kind, each found in the recent list by its id.
    await w.rpc('createwallet', ['other'], null);
    const other = await c.addressOf(w, 'other');
    const sent = await c.pay(w, 'miner', other, 10, sink);
    const received = await c.pay(w, 'other', miner, 1, sink);
    const self = await c.pay(w, 'miner', await w.rpc('getnewaddress', [], 'miner'), 3, sink);
    const open = (await w.rpc('sendopen', ['garden'], 'miner')).txid;
    await c.mine(w, 1, sink);
    const expected = [
      [open, ['OPEN blue'], ['garden'], 'negative'],
      [self, ['SELF gray'], [], 'negative'],
      [received, ['RECEIVE green'], [], 'positive'],
      [sent, ['SEND red'], [], 'negative'],
    ];
    // Each row is listed as pending as soon as it is sent; wait for the block that confirms them all.
    await page.waitForFunction((ids) => ids.every((id) => [...document.querySelectorAll('#tx-list .tx-item')]
      .some((r) => (r.querySelector('.tx-id') || {}).textContent === id &&
        ![...r.querySelectorAll('.badge')].some((b) => b.textContent === 'PENDING'))),
    expected.map((e) => e[0]), { timeout: 20000 });
    const recent = await rows(page, '#tx-list');
    assert.deepEqual(recent.slice(0, 4).map((r) => r.txid), expected.map((e) => e[0]));
    for (const [txid, badges, names, sign] of expected) {
      const r = recent.find((x) => x.txid === txid);
      assert.deepEqual([r.badges, r.names, r.sign], [badges, names, sign], txid);
    }
    assert.equal(recent.find((x) => x.txid === received).amount, '+1.00');
    assert.equal(recent.find((x) => x.txid === sent).amount, '-10.0017');
    assert.equal(recent.find((x) => x.txid === open).time, 'just now');
    await shoot(page, 'overview');

    // What the node says is text: a hostile history row is escaped, its link encoded.
    const evilId = 'ab"><img src=x onerror="window.__pwned=1">/?#';
    const evilName = '<img src=x onerror="window.__pwned=2">';
    await h.interceptInvoke(page, (cmd, args) => (cmd === 'rpc_call' && args.method === 'listtransactions'
      ? { ok: { result: [{ txid: evilId, net: 0, coinbase: false, type: 'self', timestamp: Math.floor(Date.now() / 1000) - 150,
        covenants: [`open ${evilName}`, 'NONE', `OPEN ${evilName}`, 'weird thing'] }] } }
      : undefined));
    await page.click('.nav-item[data-tab="transactions"]');
    await waitRows(page, '#all-tx-list', 1);
    const [evil] = await rows(page, '#all-tx-list');
    assert.deepEqual(evil, {
      badges: ['OPEN blue', 'WEIRD blue'], names: [evilName, 'thing'], txid: evilId,
      href: `${EXPLORER}/tx/${encodeURIComponent(evilId)}`, amount: '+0.00', sign: 'positive', time: '2m ago',
    });
    assert.equal(await page.locator('#all-tx-list img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('pending and immature rows are marked in both lists until they confirm and mature', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    const { page, w, miner, sink } = await startMining(s);
    const row = async (list, txid) => (await rows(page, list)).find((r) => r.txid === txid);
    const waitBadges = (list, txid, badges) => page.waitForFunction(({ list, txid, badges }) => {
      const r = [...document.querySelectorAll(`${list} .tx-item`)].find((x) => x.querySelector('.tx-id').textContent === txid);
      return !!r && JSON.stringify([...r.querySelectorAll('.badge')].map((b) => b.textContent)) === JSON.stringify(badges);
    }, { list, txid, badges }, { timeout: 20000 });

    // A reward with one confirmation of the four it needs, in both lists.
    await c.mine(w, 1, miner);
    await waitRows(page, '#tx-list', 1);
    const reward = (await rows(page, '#tx-list'))[0].txid;
    await page.click('.nav-item[data-tab="transactions"]');
    await waitRows(page, '#all-tx-list', 1);
    for (const list of ['#tx-list', '#all-tx-list']) {
      const r = await row(list, reward);
      assert.deepEqual([r.badges, r.amount, r.sign], [['COINBASE green', 'IMMATURE gray'], '+2,000.00', 'positive'], list);
    }
    // Blocks that pay another wallet mature it: the mark goes in the open Transactions tab too.
    await c.mine(w, 2, sink);
    await waitBadges('#all-tx-list', reward, ['COINBASE', 'IMMATURE']);
    await c.mine(w, 1, sink);
    await waitBadges('#all-tx-list', reward, ['COINBASE']);
    await waitBadges('#tx-list', reward, ['COINBASE']);

    // A payment in no block yet is pending wherever it is listed, then confirmed by a block.
    const built = await w.rpc('createtx', ['none', sink, 5, false], 'miner');
    const { txid } = await w.rpc('broadcasttx', [(await w.rpc('signtx', [built.pstx], 'miner')).pstx], null);
    await waitBadges('#tx-list', txid, ['SEND', 'PENDING']);
    await page.click('.nav-item[data-tab="transactions"]');
    await waitBadges('#all-tx-list', txid, ['SEND', 'PENDING']);
    const pending = await row('#all-tx-list', txid);
    assert.deepEqual([pending.badges, pending.sign], [['SEND red', 'PENDING yellow'], 'negative']);
    await c.mine(w, 1, sink);
    await waitBadges('#all-tx-list', txid, ['SEND']);
    await waitBadges('#tx-list', txid, ['SEND']);
    assert.equal((await row('#all-tx-list', txid)).amount, pending.amount);
    await shoot(page, 'transactions-standing');
  });
});

test('Needs Attention: batch reveal, register, redeem and finalize through sendmany; bid repair', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s);
    const { page, wallet: w } = s;
    const words = await f.createWallet(page, 'bidder', null);
    const bidder = await c.addressOf(w, 'bidder');
    await w.rpc('createwallet', ['sink'], null);
    const sink = await c.addressOf(w, 'sink');
    await c.mine(w, 6, bidder);
    // Three bids on one name, with lockups that tell them apart.
    const values = { '10.00': 5, '11.00': 6, '12.00': 7 };
    await c.openAndBid(w, 'bidder', 'harbor', [[5, 10], [6, 11], [7, 12]], sink);
    await c.mineUntil(w, 'harbor', 'REVEAL', sink);

    const cards = () => page.$$eval('#overview-actions:not(.hidden) .attention-card', (els) => els.map((e) => ({
      title: e.querySelector('.attention-title').textContent,
      names: [...e.querySelectorAll('.attention-names .name-link')].map((a) => a.getAttribute('data-name')),
      button: e.querySelector('.attention-btn').textContent,
    })));
    const waitCards = async (titles) => {
      await page.waitForFunction((want) => {
        const box = document.getElementById('overview-actions');
        const got = box.classList.contains('hidden') ? [] : [...box.querySelectorAll('.attention-title')].map((e) => e.textContent);
        return JSON.stringify(got) === JSON.stringify(want);
      }, titles, { timeout: 20000 }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await cards())}`));
    };
    await waitCards(['3 bids need revealing']);
    assert.deepEqual(await cards(), [{ title: '3 bids need revealing', names: ['harbor'], button: 'Reveal' }]);
    assert.equal(await f.text(page, '#overview-actions .section-label'), 'Needs Attention');

    // The same keys without the bid values: each bid needs repair.
    await w.rpc('createwallet', ['twin', words.join(' ')], null);
    await f.logout(page);
    await page.click('.wallet-item[data-name="twin"]');
    await f.waitForWalletOpen(page, 'twin');
    await waitCards(['3 bids need repair']);
    const repairBids = wireParams(page, 'repairbid');
    const openRepair = async () => {
      await page.click('#overview-actions .attention-btn[data-repair]');
      await page.waitForSelector(f.visible('#repair-modal'));
      assert.equal(await f.text(page, '#repair-name'), 'harbor');
      const lockup = (await f.text(page, '#repair-lockup')).replace(/^Lockup: /, '');
      assert.ok(values[lockup], lockup);
      return lockup;
    };
    const lockup = await openRepair();
    await shoot(page, 'repair');
    // An empty value does nothing; a wrong one is refused and the dialog stays.
    await page.click('#repair-submit');
    await page.fill('#repair-value', '99');
    await page.click('#repair-submit');
    await page.waitForSelector('#repair-status .error-msg');
    assert.equal(await f.text(page, '#repair-status'), 'Bid value does not match the blind bid');
    await page.fill('#repair-value', String(values[lockup]));
    await page.click('#repair-submit');
    await f.waitText(page, '#repair-status', /^Bid recovered!$/);
    await page.waitForSelector('#repair-modal.hidden', { state: 'attached', timeout: 20000 });
    await waitCards(['2 bids need repair', '1 bid needs revealing']);
    const second = await openRepair();
    assert.notEqual(second, lockup);
    // The node recovers every bid on the name it can and reports the value it found last.
    await page.click('#repair-auto');
    await f.waitText(page, '#repair-status', /^Bid recovered! \([5-7]\.00\)$/);
    await waitCards(['3 bids need revealing']);
    assert.deepEqual(repairBids, [['harbor', 99], ['harbor', values[lockup]], ['harbor']]);

    // Back to the bidder, who knows every value: reveal them all in one send.
    await f.logout(page);
    await page.click('.wallet-item[data-name="bidder"]');
    await f.waitForWalletOpen(page, 'bidder');
    await waitCards(['3 bids need revealing']);
    const batches = wireParams(page, 'sendmany');
    const act = async (button, question) => {
      await page.click(`#overview-actions .attention-btn[data-action="${button}"]`);
      await f.answerConfirm(page, question, true);
      const done = `#overview-actions button[data-action="${button}"]:not(.primary)`;
      await page.waitForSelector(done, { state: 'attached' });
      assert.deepEqual([await f.text(page, done), await page.getAttribute(done, 'class')], ['Done', 'btn btn-sm']);
      assert.equal(await f.text(page, '.toast:last-child .toast-title'), 'Transaction broadcast');
    };
    await act('reveal', 'Reveal all pending bids?');
    await c.mine(w, 1, sink);
    await waitCards([]);

    // Won and lost: register the winner, redeem the two losers (one name, so one).
    await c.mineUntil(w, 'harbor', 'CLOSED', sink);
    await waitCards(['1 name ready to register', '1 losing bid to redeem']);
    assert.deepEqual((await cards()).map((x) => x.names), [['harbor'], ['harbor']]);
    await shoot(page, 'attention');
    // A refused batch shows the node's own words and leaves the button usable.
    let refuse = true;
    await h.interceptInvoke(page, (cmd, args) => {
      if (cmd !== 'rpc_call' || args.method !== 'sendmany' || !refuse) return undefined;
      refuse = false;
      return { ok: { error: 'no valid operations parsed <b>now</b>', errorCode: -4 } };
    });
    await page.click('#overview-actions .attention-btn[data-action="register"]');
    await f.answerConfirm(page, 'Register all won names?', true);
    await f.waitText(page, '#overview-batch-status', /parsed/);
    assert.equal(await f.text(page, '#overview-batch-status .error-msg'), 'no valid operations parsed <b>now</b>');
    assert.equal(await page.$eval('#overview-actions .attention-btn[data-action="register"]', (b) => getComputedStyle(b).pointerEvents), 'auto');
    await act('register', 'Register all won names?');
    await waitCards(['1 losing bid to redeem']);
    await act('redeem', 'Redeem all losing bids?');
    await c.mine(w, 1, sink);
    await waitCards([]);
    assert.equal(await c.nameState(w, 'harbor'), 'CLOSED');

    // A transfer waits out its lockup, then the card finalizes it with the word "finalize".
    await w.rpc('createwallet', ['heir'], null);
    await w.rpc('sendtransfer', ['harbor', await c.addressOf(w, 'heir')], 'bidder');
    await c.mine(w, 3, sink);
    await waitCards(['1 name ready to finalize']);
    await act('finalize-transfer', 'Finalize all pending transfers?');
    await c.mine(w, 1, sink);
    await waitCards([]);
    assert.deepEqual(batches, [['reveal'], ['register'], ['register'], ['redeem'], ['finalize']]);
    const info = await w.rpc('getnameinfo', ['harbor'], null);
    assert.equal(info.owner.address, await c.addressOf(w, 'heir'));
  });
});

test('refresh: the status label from the node\'s chain and peer answers', { skip }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.page = await openStandIn({ script: HEALTHY });
    const page = s.page;
    await page.waitForSelector('.wallet-item');
    await page.click('.wallet-item');
    await page.waitForFunction(() => document.getElementById('app').style.opacity === '1');
    const three = { result: [{}, {}, {}] };
    const CASES = [
      [{ blocks: 100, headers: 100, verificationprogress: 1 }, { error: 'peers down' }, 'No peers', 'error'],
      [{ blocks: 1234, headers: 1234, verificationprogress: 0.9985 }, three, 'Block 1,234', 'connected'],
      [{ blocks: 1200, headers: 1234, verificationprogress: 0.9985 }, three, 'Syncing 99.9%', 'syncing'],
      [{ blocks: 5, headers: 900, verificationprogress: 0 }, three, 'Block 5', 'connected'],
      [{ blocks: 5, headers: 900 }, three, 'Block 5', 'connected'],
      [{ blocks: 5, headers: 900, verificationprogress: 0.5 }, { result: [] }, 'No peers', 'error'],
      [null, three, 'Connecting...', 'connecting'],
    ];
    for (const [chain, peers, label, dot] of CASES) {
      const info = chain ? { result: { chain: 'main', version: '9.9.9', ...chain } } : { error: 'node starting' };
      await page.evaluate(({ info, peers }) => {
        window.__standin.rpc = { getblockchaininfo: info, getpeerinfo: peers };
        document.getElementById('sync-status').textContent = '';
        window.__streams[window.__streams.length - 1].open();  // an opened stream refreshes
      }, { info, peers });
      await page.waitForFunction((want) => document.getElementById('sync-status').textContent === want, label, { timeout: 20000 })
        .catch(async () => assert.fail(`${JSON.stringify(chain)}: ${await f.text(page, '#sync-status')}`));
      assert.equal(await page.getAttribute('#status-dot', 'class'), `status-dot ${dot}`, label);
    }
    assert.deepEqual([await f.text(page, '#about-network'), await f.text(page, '#about-node'), await f.text(page, '#about-height')],
      ['main', 'qnd 9.9.9', '5']);
    assert.equal(await page.getAttribute('#about-height a', 'href'), `${EXPLORER}/block/5`);
  });
});
