// The keyboard as a user meets it, against the real host and the development
// node: the field a page opens with has the focus, Enter does what the one
// obvious button of a form does, and Escape closes the narrow layout's menu.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const a = require('./support/auction');

const { h, f } = a;
const { skip, gate } = h;

test.after(() => h.closeBrowser());

test('the create page and the console open with their field focused', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    await s.wallet.waitForNode();
    await s.wallet.rpc('createwallet', ['desk']);
    s.page = await h.openPage(s.wallet);
    const page = s.page;
    await f.reachWalletList(page);

    await page.click('#btn-create-wallet');
    await page.waitForSelector(f.visible('#login-page-create'));
    await page.keyboard.type('typed');
    assert.equal(await page.inputValue('#new-wallet-name'), 'typed');
    await page.click('#btn-login-back');
    await f.waitText(page, '#login-status', /^Select a wallet$/);

    await a.login(page, 'desk');
    await page.click('.nav-item[data-tab="console"]');
    await page.waitForSelector('#tab-console.active');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'console-input');
    await page.keyboard.type('getblockcount');
    await page.keyboard.press('Enter');
    await f.waitText(page, '#console-output', /> getblockcount/);
  });
});

test('Enter places the bid from any field of the bid form, and adds a record from its value field', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    const w = await a.startWithWallets(s, ['alice']);
    const W = s.wallet;
    await a.registerByRpc(W, 'alice', 'garden', w.alice.address);
    await W.rpc('sendopen', ['meadowland'], 'alice');
    await a.mineUntil(W, 'meadowland', 'BIDDING', w.alice.address);
    s.page = await h.openPage(W);
    const page = s.page;
    await a.login(page, 'alice');

    await a.openName(page, 'meadowland');
    await page.fill('#bid-amount', '150');
    await page.fill('#bid-lockup', '200');
    for (const field of ['#bid-amount', '#bid-lockup']) {
      await page.press(field, 'Enter');
      await a.confirm(page, 'Place bid of 150 (lockup 200) on "meadowland"?', false);
    }

    await a.openName(page, 'garden');
    await f.waitText(page, '#nd-records-list', /^No records$/);
    await page.fill('#nd-rec-fields [data-key="ns"]', 'ns1.example.');
    await page.press('#nd-rec-fields [data-key="ns"]', 'Enter');
    await f.waitText(page, '#nd-records-list', /ns1\.example\./);
    assert.equal(await page.inputValue('#nd-rec-fields [data-key="ns"]'), '');
  });
});

test('Escape closes the narrow menu, and a dialog over it first', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    await s.wallet.waitForNode();
    await s.wallet.rpc('createwallet', ['desk']);
    s.page = await h.openPage(s.wallet, { viewport: { width: 700, height: 700 } });
    const page = s.page;
    await a.login(page, 'desk');
    const open = () => page.evaluate(() => document.getElementById('sidebar').classList.contains('open'));

    await page.click('#hamburger-btn');
    await page.waitForSelector('#sidebar.open');
    await page.keyboard.press('Escape');
    assert.equal(await open(), false);
    // From inside the menu, the focus goes back to the button that opened it.
    await page.click('#hamburger-btn');
    await page.waitForSelector('#sidebar.open');
    await page.focus('.nav-item[data-tab="names"]');
    await page.keyboard.press('Escape');
    assert.equal(await open(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'hamburger-btn');

    // A question that comes up over the open menu takes the first Escape alone.
    await page.click('#hamburger-btn');
    await page.waitForSelector('#sidebar.open');
    await page.evaluate(() => window.__quorlaneShellEmit('ext://request',
      JSON.stringify({ id: 'over-the-menu', origin: 'https://example.org', kind: 'connect' })));
    await page.waitForSelector('.review-overlay');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.review-overlay', { state: 'detached' });
    assert.equal(await open(), true);
    await page.keyboard.press('Escape');
    assert.equal(await open(), false);
  });
});
