// The login card as a new user meets it: the keyboard reaches and submits
// everything, the card never hides under the title bar or jumps sideways when
// a scrollbar appears, a quick double click lists nothing twice, the login card
// fades in while the node is still awaited, and the product mark is the bars alone.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;
const { visible } = f;

test.after(() => h.closeBrowser());

async function walletWith(names) {
  const wallet = await new h.Wallet({}).start();
  await wallet.waitForNode();
  for (const n of names) await wallet.rpc('createwallet', [n]);
  return wallet;
}

test('keyboard: Tab reaches every wallet row, Enter and Space open one; Enter creates and imports', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await walletWith(['alpha', 'beta']);
    s.page = await h.openPage(s.wallet);
    await f.reachWalletList(s.page);
    const focusedName = () => s.page.evaluate(() => document.activeElement && document.activeElement.getAttribute('data-name'));
    // Tab from the top of the page walks the rows in order.
    await s.page.evaluate(() => document.activeElement && document.activeElement.blur());
    const seen = [];
    for (let i = 0; i < 10 && seen.length < 2; i++) {
      await s.page.keyboard.press('Tab');
      const n = await focusedName();
      if (n && !seen.includes(n)) seen.push(n);
    }
    assert.deepEqual(seen, ['alpha', 'beta']);
    for (const key of ['Enter', ' ']) {
      await s.page.focus('.wallet-item[data-name="beta"]');
      await s.page.keyboard.press(key === ' ' ? 'Space' : key);
      await f.waitForWalletOpen(s.page, 'beta');
      await f.logout(s.page);
    }

    // Enter in the name field creates the wallet.
    await s.page.click('#btn-create-wallet');
    await s.page.waitForSelector(visible('#login-page-create'));
    await s.page.fill('#new-wallet-name', 'gamma');
    await s.page.press('#new-wallet-name', 'Enter');
    await s.page.waitForSelector(visible('#login-page-mnemonic'), { timeout: 20000 });
    const words = await s.page.locator('.mnemonic-word').allTextContents();
    assert.equal(words.length, 24);
    await s.page.click('#btn-mnemonic-done');
    await f.waitForWalletOpen(s.page, 'gamma');
    await f.answerConfirm(s.page, 'Set a passphrase to protect your wallet?', false);
    await f.logout(s.page);

    // In the import grid Enter moves on, and from the last word it imports.
    await s.page.click('#btn-import-wallet');
    await s.page.waitForSelector(visible('#import-field'));
    await s.page.fill('#new-wallet-name', 'delta');
    await s.page.press('#new-wallet-name', 'Enter');
    assert.equal(await s.page.evaluate(() => document.activeElement.getAttribute('data-idx')), '0');
    for (let i = 0; i < 24; i++) {
      await s.page.keyboard.type(words[i]);
      await s.page.keyboard.press('Enter');
    }
    await f.waitForWalletOpen(s.page, 'delta');
    assert.ok((await s.wallet.rpc('listwallets')).includes('delta'));
  });
});

test('the login card stays below the title bar, keeps its place when a scrollbar appears, and lists key sources once', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await walletWith(['alpha', 'beta']);
    s.page = await h.openPage(s.wallet, { viewport: { width: 1000, height: 480 } });
    await f.reachWalletList(s.page);
    const cardLeft = () => s.page.evaluate(() => document.getElementById('login-card').getBoundingClientRect().left);
    const before = await cardLeft();

    // Two quick clicks on "Multisig Wallet": each wallet is offered once.
    let listed = 0;
    s.page.on('requestfinished', (req) => {
      if (req.url().endsWith('/invoke') && /"method":"listwallets"/.test(req.postData() || '')) listed++;
    });
    await s.page.evaluate(() => { const b = document.getElementById('btn-create-multisig'); b.click(); b.click(); });
    await s.page.waitForSelector(visible('#login-page-multisig'));
    await s.page.waitForFunction(() => document.querySelectorAll('#ms-key-source option').length >= 3);
    // Both openings' answers are in, and the page has had a turn to use the later one.
    await h.waitFor('both lists of wallets', async () => listed >= 2);
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const options = await s.page.locator('#ms-key-source option').allTextContents();
    assert.deepEqual(options, ['Generate new key', 'Use key from "alpha"', 'Use key from "beta"']);

    // The multisig page is taller than this window: it scrolls, the card does not move sideways,
    // and what scrolls up disappears at the title bar instead of passing beneath it.
    const scrolls = await s.page.evaluate(() => { const l = document.getElementById('login-screen'); return l.scrollHeight > l.clientHeight; });
    assert.ok(scrolls, 'the multisig page should need a scrollbar at this height');
    assert.equal(await cardLeft(), before);
    await s.page.evaluate(() => { document.getElementById('login-screen').scrollTop = 200; });
    const underTitleBar = await s.page.evaluate(() => document.elementsFromPoint(500, 20).some((e) => !!e.closest('#login-card')));
    assert.equal(underTitleBar, false, 'the card shows through the title bar');
  });
});

test('after a logout the login card fades in within a second, while the node is still awaited', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await walletWith(['alpha']);
    let nodeAway = false;
    s.page = await h.openPage(s.wallet, {
      beforeLoad: (page) => h.interceptInvoke(page, (cmd, args) => {
        if (nodeAway && cmd === 'rpc_call' && args.method === 'getblockchaininfo') return { ok: { error: 'error sending request for url: Connection refused' } };
        return undefined;
      }),
    });
    await f.reachWalletList(s.page);
    await s.page.click('.wallet-item');
    await f.waitForWalletOpen(s.page, 'alpha');
    nodeAway = true;
    // The page's clock measures the second: the card fades in once it has moved that far,
    // however long the machine takes over the rest.
    await s.page.clock.install();
    await f.pauseClock(s.page);
    await s.page.click('#btn-logout');
    await s.page.clock.runFor(1000);
    assert.equal(await s.page.evaluate(() => document.getElementById('login-screen').style.opacity), '1',
      'the login card is fading in after a second');
    await s.page.clock.resume();
    await s.page.waitForFunction(() => {
      const l = document.getElementById('login-screen');
      return !l.classList.contains('hidden') && getComputedStyle(l).opacity === '1';
    }, null, { polling: 20 });
    await f.waitText(s.page, '#login-status', /^Connecting to node\.\.\.$/);
    nodeAway = false;
    await f.waitText(s.page, '#login-status', /^Select a wallet$/);
  });
});

test('the product mark is the five bars alone: no tile behind amounts, a white tile in the brand box', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    s.page = await h.openPage(s.wallet, { colorScheme: 'light' });
    await f.reachWalletList(s.page);
    const pixels = await s.page.evaluate(async () => {
      const img = new Image();
      img.src = 'img/quorlane.svg';
      await img.decode();
      const c = document.createElement('canvas');
      c.width = c.height = 100;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0, 100, 100);
      const alpha = (x, y) => g.getImageData(x, y, 1, 1).data[3];
      // A corner of the square, the gap between two bars, and the middle of a bar.
      return { corner: alpha(3, 3), gap: alpha(31, 50), bar: alpha(25, 50) };
    });
    assert.equal(pixels.corner, 0, 'the corner of the mark is painted');
    assert.equal(pixels.gap, 0, 'the gap between the bars is painted');
    assert.ok(pixels.bar > 200, 'a bar is not painted');
    const brand = await s.page.evaluate(() => getComputedStyle(document.querySelector('#login-screen .brand-mark')).backgroundColor);
    assert.equal(brand, 'rgb(255, 255, 255)');
  });
});

test('two quick clicks on the sidebar end on the tab clicked last', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await walletWith(['alpha']);
    s.page = await h.openPage(s.wallet);
    await f.reachWalletList(s.page);
    await s.page.click('.wallet-item');
    await f.waitForWalletOpen(s.page, 'alpha');
    // The page's clock runs the fade, so both clicks fall inside it however busy the machine.
    await s.page.clock.install();
    await f.pauseClock(s.page);
    for (const [first, last] of [['names', 'overview'], ['names', 'auctions'], ['wallet', 'wallet']]) {
      // Both clicks land inside the 100 ms the page fades for.
      await s.page.evaluate(([a, b]) => {
        document.querySelector(`.nav-item[data-tab="${a}"]`).click();
        document.querySelector(`.nav-item[data-tab="${b}"]`).click();
      }, [first, last]);
      await s.page.clock.runFor(400);
      assert.equal(await s.page.locator('.nav-item.active[data-tab]').getAttribute('data-tab'), last, `${first} then ${last}`);
      assert.equal(await s.page.locator(`#tab-${last}.active`).count(), 1, `${first} then ${last}`);
      assert.equal(await s.page.evaluate(() => document.getElementById('main').style.opacity), '1');
    }
  });
});
