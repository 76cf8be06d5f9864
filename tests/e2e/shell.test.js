// The page shell: theme persistence and system following, the narrow layout,
// external links behind a confirmation, and the demonstration overview.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

const isLight = (page) => page.evaluate(() => document.body.classList.contains('light'));
// A change of the system preference reaches the page as an event; give it a moment.
const becomes = (page, light) => page.waitForFunction((l) => document.body.classList.contains('light') === l, light, { timeout: 20000 });

async function demo(page) {
  await f.reachWalletList(page);
  await page.click('#login-status');  // focus outside any field
  await page.keyboard.type('demo');
  await page.waitForSelector(f.visible('#app'));
  assert.equal(await f.text(page, '#sidebar-wallet-name'), 'demo');
}

test('theme: a choice persists across reloads, "system" follows the system at once', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    s.page = await h.openPage(s.wallet, { colorScheme: 'dark' });
    await f.reachWalletList(s.page);
    assert.equal(await isLight(s.page), false);  // "system" on a dark system
    await s.page.emulateMedia({ colorScheme: 'light' });
    await becomes(s.page, true);
    await s.page.emulateMedia({ colorScheme: 'dark' });
    await becomes(s.page, false);

    await demo(s.page);
    await s.page.click('.nav-item[data-tab="settings"]');
    await s.page.waitForSelector('#tab-settings.active');
    await s.page.selectOption('#setting-theme', 'light');
    assert.equal(await isLight(s.page), true);
    await s.page.reload();
    await f.reachWalletList(s.page);
    assert.equal(await isLight(s.page), true);
    assert.equal(await s.page.inputValue('#setting-theme'), 'light');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('theme')), 'light');

    await demo(s.page);
    await s.page.click('.nav-item[data-tab="settings"]');
    await s.page.selectOption('#setting-theme', 'dark');
    await s.page.emulateMedia({ colorScheme: 'light' });
    await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await isLight(s.page), false);  // a fixed choice ignores the system
    await s.page.selectOption('#setting-theme', 'system');
    await becomes(s.page, true);
  });
});

test('narrow layout at 768 px and below: hamburger, sliding sidebar, window buttons kept', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    s.page = await h.openPage(s.wallet, { viewport: { width: 700, height: 700 } });
    await demo(s.page);
    const shown = (sel) => s.page.locator(sel).first().isVisible();
    assert.equal(await shown('#hamburger-btn'), true);
    // The window has no system frame: its buttons are the only way to close or minimise it.
    assert.equal(await shown('.titlebar .tb-close'), true);
    const titlebar = await s.page.locator('.titlebar').boundingBox();
    assert.equal(Math.round(titlebar.height), 84);
    const slidIn = () => s.page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= window.innerWidth + 1);
    await s.page.click('#hamburger-btn');
    await s.page.waitForSelector('#sidebar.open');
    await slidIn();
    await s.page.click('#sidebar-backdrop', { position: { x: 20, y: 300 } });
    await s.page.waitForSelector('#sidebar:not(.open)', { state: 'attached' });
    // The hamburger stays above the open sidebar and closes it again.
    await s.page.click('#hamburger-btn');
    await s.page.waitForSelector('#sidebar.open');
    await slidIn();
    await s.page.click('#hamburger-btn');
    await s.page.waitForSelector('#sidebar:not(.open)', { state: 'attached' });

    await s.page.setViewportSize({ width: 768, height: 700 });
    assert.equal(await shown('#hamburger-btn'), true);
    await s.page.setViewportSize({ width: 900, height: 700 });
    assert.equal(await shown('#hamburger-btn'), false);
    assert.equal(await shown('.titlebar .tb-close'), true);
    const side = await s.page.locator('#sidebar').boundingBox();
    assert.equal(Math.round(side.x), 0);
    assert.equal(Math.round(side.width), 180);
  });
});

test('external links open only after confirmation; "demo" typed in a field does nothing', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    const opened = [];
    s.page = await h.openPage(s.wallet, {
      beforeLoad: (page) => h.interceptInvoke(page, (cmd, args) => {
        if (cmd === 'open_external') { opened.push(args.url); return { ok: null }; }
        return undefined;
      }),
    });
    await f.reachWalletList(s.page);
    await demo(s.page);
    await s.page.fill('#global-name-search', '');
    await s.page.focus('#global-name-search');
    await s.page.keyboard.type('demo');
    assert.equal(await s.page.inputValue('#global-name-search'), 'demo');
    await s.page.click('.nav-item[data-tab="settings"]');
    await s.page.waitForSelector('#tab-settings.active');
    const link = s.page.locator('#about-height a.block-link');
    const href = await link.evaluate((a) => a.href);
    assert.match(href, /\/block\/48213$/);
    await link.click();
    await s.page.waitForSelector(f.visible('#confirm-modal'));
    assert.equal(await f.text(s.page, '#confirm-title'), 'Open external link?');
    assert.equal(await f.text(s.page, '#confirm-msg'), href);
    assert.equal(await f.text(s.page, '#confirm-ok'), 'Open');
    await s.page.keyboard.press('Escape');
    await s.page.waitForSelector('#confirm-modal.hidden', { state: 'attached' });
    assert.deepEqual(opened, []);
    await link.click();
    await s.page.keyboard.press('Enter');
    await h.waitFor('open_external', () => opened.length === 1);
    assert.deepEqual(opened, [href]);
    assert.equal(new URL(s.page.url()).pathname, '/');
  });
});
