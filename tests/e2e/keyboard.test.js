// The keyboard as a user meets it, against the real host and the development
// node: the field a page opens with has the focus, Enter does what the one
// obvious button of a form does, a dialog's keys follow the focus, and Escape
// closes the narrow layout's menu.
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

// The keys of a confirmation follow the focus. Rescan asks a plain question, its OK focused;
// Delete asks a danger one, its Cancel focused and its OK waiting a second. Each key is
// pressed once the question may be answered (its OK enabled).
const RESCAN = 'Rescan the blockchain for this wallet? This may take a while.';
const DELETE = 'Permanently delete wallet "desk"? This cannot be undone.';
const KEY_CASES = [
  // opener, its question, the keys, whether the question was answered yes
  ['#btn-rescan', RESCAN, ['Enter'], true],
  ['#btn-rescan', RESCAN, ['Space'], true],
  ['#btn-rescan', RESCAN, ['Shift+Tab', 'Enter'], false],
  ['#btn-rescan', RESCAN, ['Tab', 'Space'], false],
  ['#btn-delete-wallet', DELETE, ['Enter', 'Enter'], false],
  ['#btn-delete-wallet', DELETE, ['Space'], false],
  ['#btn-delete-wallet', DELETE, ['Tab', 'Enter'], true],
];

test('a confirmation\'s Enter and Space take the focused button: Enter on Cancel never answers yes', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    await s.wallet.waitForNode();
    await s.wallet.rpc('createwallet', ['desk']);
    s.page = await h.openPage(s.wallet, { beforeLoad: (page) => h.logRpcInPage(page) });
    const page = s.page;
    await a.login(page, 'desk');
    await page.click('.nav-item[data-tab="wallet"]');
    await page.waitForSelector(f.visible('#tab-wallet'));
    const shown = () => page.evaluate(() => (document.getElementById('confirm-modal').classList.contains('hidden')
      ? '' : document.getElementById('confirm-msg').textContent));
    for (const [opener, question, keys, yes] of KEY_CASES) {
      const label = `${opener} ${keys.join(' ')}`;
      const rescans = await page.evaluate(() => window.__rpcLog.filter((c) => c.method === 'rescanwallet').length);
      await page.click(opener);
      await f.waitText(page, '#confirm-msg', new RegExp(`^${question.replace(/[.?()]/g, '\\$&')}$`));
      for (const key of keys) {
        if (await shown()) await page.waitForSelector('#confirm-ok:not([disabled])');
        await page.keyboard.press(key);
      }
      if (opener === '#btn-rescan') {
        assert.equal(await shown(), '', label);
        const now = await page.evaluate(() => window.__rpcLog.filter((c) => c.method === 'rescanwallet').length);
        assert.equal(now - rescans, yes ? 1 : 0, label);
      } else {
        // A yes leads to the second question, which Escape refuses.
        assert.equal(await shown(), yes ? 'Are you sure? All wallet data will be lost.' : '', label);
        if (yes) await page.keyboard.press('Escape');
        assert.equal(await shown(), '', label);
      }
      assert.deepEqual(await s.wallet.rpc('listwallets'), ['desk'], label);
    }
  });
});

test('a dialog\'s backdrop closes it only on a press begun there after it opened: a double click on its opener does not', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    const w = await a.startWithWallets(s, ['alice']);
    const W = s.wallet;
    await W.rpc('sendopen', ['meadowland'], 'alice');
    await a.mineUntil(W, 'meadowland', 'BIDDING', w.alice.address);
    s.page = await h.openPage(W, { beforeLoad: (page) => h.logRpcInPage(page) });
    const page = s.page;
    await a.login(page, 'alice');
    const OPENERS = [
      // how to reach the opener, the opener, the dialog it opens
      [() => page.click('.nav-item[data-tab="overview"]'), '#btn-show-send', '#send-modal'],
      [() => page.click('.nav-item[data-tab="wallet"]'), '#btn-rescan', '#confirm-modal'],
      [async () => {
        await a.openName(page, 'meadowland');
        await page.fill('#bid-amount', '1');
        await page.fill('#bid-lockup', '2');
      }, '#btn-nd-bid', '#confirm-modal'],
    ];
    const open = (dialog) => page.evaluate((d) => !document.querySelector(d).classList.contains('hidden'), dialog);
    for (const [reach, opener, dialog] of OPENERS) {
      await reach();
      await page.waitForSelector(f.visible(opener));
      const box = await page.locator(opener).boundingBox();
      const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      await page.mouse.dblclick(at.x, at.y);
      await page.waitForSelector(f.visible(dialog));
      // The second click fell on the dim backdrop, not on the dialog's card.
      assert.equal(await page.evaluate(({ x, y, d }) => document.elementFromPoint(x, y) === document.querySelector(d), { ...at, d: dialog }), true, opener);
      assert.equal(await open(dialog), true, `${opener}: a double click leaves its dialog open`);
      // A press begun in the card and let go over the backdrop is no click on the backdrop.
      const card = await page.locator(`${dialog} .modal-card`).boundingBox();
      await page.mouse.move(card.x + 10, card.y + 10);
      await page.mouse.down();
      await page.mouse.move(3, 3);
      await page.mouse.up();
      assert.equal(await open(dialog), true, `${opener}: a drag out of the card leaves its dialog open`);
      await page.mouse.click(3, 3);
      await page.waitForSelector(`${dialog}.hidden`, { state: 'attached' });
    }
    // The backdrop answered no: nothing was sent.
    assert.deepEqual(await page.evaluate(() => window.__rpcLog.filter((c) => ['rescanwallet', 'sendbid'].includes(c.method))), []);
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
