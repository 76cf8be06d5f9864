// The page's layout, checked as a table: every screen, tab and dialog, in both
// themes, at 1000×700 and 700×700. In each state every visible field, canvas and
// button has a box of non-zero size that fits the viewport, nothing overflows
// sideways, the element at the centre of each button is that button (nothing
// covers it), and what a state names as "in view" is on screen without scrolling.
// Every visible text (generated labels, field values and placeholders too) has a
// contrast of 4.5:1 with what is painted under it (3:1 when large), stays inside the
// boxes drawn around it and lies under nothing; no mark inside a field covers its text;
// no toast lies over the title bar. The names are as long as names get. Every state passes
// axe-core's WCAG 2.1 A and AA rules (controls named, contrast, roles and the rest).
// A screenshot of every state lands in build/artifacts/ for a person to look at.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./support/harness');
const f = require('./support/flows');
const a = require('./support/auction');

const { skip, gate } = h;
const { visible } = f;

test.after(() => h.closeBrowser());

const SIZES = [{ width: 1000, height: 700 }, { width: 700, height: 700 }];
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const THEMES = ['dark', 'light'];
const WALLET = 'layout';

// Opens a dialog the way the page does, through its own button where it has one.
const openDialog = (id) => async (page) => {
  await page.evaluate((m) => { document.getElementById(m).classList.remove('hidden'); }, id);
  await page.waitForSelector(visible(`#${id}`));
};
const closeDialogs = (page) => page.evaluate(() => {
  document.querySelectorAll('.modal-overlay').forEach((m) => m.classList.add('hidden'));
});

async function showTab(page, tab, narrow) {
  if (narrow) {
    await page.click('#hamburger-btn');
    await page.waitForSelector('#sidebar.open');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= window.innerWidth + 1);
  }
  await page.click(`.nav-item[data-tab="${tab}"]`);
  await page.waitForSelector(`#tab-${tab}.active`);
  await page.waitForFunction(() => document.getElementById('main').style.opacity !== '0');
  if (narrow) await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= window.innerWidth - 1);
}

// A node call as the page makes it, for states that need the chain moved along.
async function pageRpc(page, method, params, wallet) {
  const a = await page.evaluate(async (body) => {
    const r = await fetch('/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return r.json();
  }, { cmd: 'rpc_call', args: { method, params, wallet } });
  if (!a.ok || a.ok.error) throw new Error(`${method}: ${JSON.stringify(a)}`);
  return a.ok.result;
}

// A swap script of this wallet's own swap key: hashlock, claim key, 4-byte locktime, refund key.
async function swapScript(page, locktime) {
  const key = (await pageRpc(page, 'getswappubkey', [], WALLET)).pubkey;
  const lt = Buffer.alloc(4);
  lt.writeUInt32LE(locktime);
  return `63a820${'ab'.repeat(32)}8820${key}6704${lt.toString('hex')}b17520${key}68ac`;
}

// The approval dialogs, opened by the events the extension bridge sends the page; the
// ids are not pending, so the page's answer goes nowhere.
const REVIEW = '.review-overlay';
const emitToPage = (page, event, payload) => page.evaluate(([e, p]) => window.__quorlaneShellEmit(e, JSON.stringify(p)), [event, payload]);
const approval = (name, event, payload) => ({
  name: `dialog-approve-${name}`,
  open: async (page) => {
    await emitToPage(page, event, { id: `layout-${name}`, origin: 'https://a-rather-long-site-name.example.org', ...(await payload(page)) });
    await page.waitForSelector(REVIEW, { timeout: 20000 });
    await page.waitForTimeout(300);  // the card's entrance animation
  },
  close: async (page) => {
    await page.click(`${REVIEW} .review-actions .btn:not(.primary)`);
    await page.waitForSelector(REVIEW, { state: 'detached' });
  },
  inView: [`${REVIEW} .review-actions .btn.primary`],
});
const APPROVAL_STATES = [
  approval('connect', 'ext://request', async () => ({ kind: 'connect' })),
  approval('send', 'ext://tx-request', async (page) => {
    const address = (await pageRpc(page, 'getwalletinfo', [], WALLET)).address;
    // Spendable coins: block rewards mature after a few blocks.
    if ((await pageRpc(page, 'getbalance', [], WALLET)).spendable < 100000000) await pageRpc(page, 'generatetoaddress', [6, address], null);
    return { kind: 'sendTx', to: address, amount: 12.345678 };
  }),
  approval('sign', 'ext://sign-request', async () => ({
    kind: 'signMessage',
    message: `Sign in to a-rather-long-site-name.example.org\n\nNonce: ${'f3a9'.repeat(24)}\n${'A long line of terms. '.repeat(40)}`,
  })),
  approval('fund', 'ext://htlc-fund-request', async (page) => ({ kind: 'fundHtlc', witnessScriptHex: await swapScript(page, 1234567), amount: 2.5 })),
  approval('claim', 'ext://htlc-spend-request', async (page) => ({
    kind: 'signHtlcSpend', fundingTxid: 'cd'.repeat(32), fundingVout: 0, fundingAmount: 2500000, witnessScriptHex: await swapScript(page, 1234567),
    branch: 'claim', preimageHex: '01'.repeat(32), destinationAddress: (await pageRpc(page, 'getwalletinfo', [], WALLET)).address, feeRate: 1,
  })),
  approval('refund', 'ext://htlc-spend-request', async (page) => ({
    kind: 'signHtlcSpend', fundingTxid: 'cd'.repeat(32), fundingVout: 0, fundingAmount: 2500000, witnessScriptHex: await swapScript(page, 1234567),
    branch: 'refund', destinationAddress: (await pageRpc(page, 'getwalletinfo', [], WALLET)).address, feeRate: 1,
  })),
];

// The states of the wallet window. `open` brings the page there from the open wallet,
// `close` takes it back; `inView` lists what must be on screen without scrolling.
// Later areas add their tabs and dialogs here.
const APP_STATES = [
  ...['overview', 'transactions', 'names', 'auctions', 'wallet', 'settings', 'log'].map((tab) => ({
    name: `tab-${tab}`, open: (page, narrow) => showTab(page, tab, narrow),
  })),
  { name: 'sidebar-open', narrowOnly: true,
    open: async (page) => { await page.click('#hamburger-btn'); await page.waitForSelector('#sidebar.open'); await page.waitForTimeout(300); },
    close: async (page) => { await page.click('#hamburger-btn'); await page.waitForSelector('#sidebar:not(.open)', { state: 'attached' }); await page.waitForTimeout(300); },
    inView: ['#hamburger-btn'] },
  // The ends of the long tabs: the wallet's Danger Zone, and mining with a whole address typed,
  // which the field shows in full.
  { name: 'tab-wallet-danger', open: async (page, narrow) => {
    await showTab(page, 'wallet', narrow);
    await page.locator('#btn-delete-wallet').scrollIntoViewIfNeeded();
  }, inView: ['#btn-delete-wallet'] },
  { name: 'tab-settings-mining', open: async (page, narrow, w) => {
    await showTab(page, 'settings', narrow);
    await page.fill('#setting-miner-address', String((await w.rpc('getwalletinfo', [], WALLET)).address));
    await page.locator('#btn-save-miner').scrollIntoViewIfNeeded();
  }, close: (page) => page.fill('#setting-miner-address', ''),
  expect: (page) => page.evaluate(() => {
    const e = document.getElementById('setting-miner-address');
    return e.scrollWidth > e.clientWidth + 1 ? [`the miner address field shows ${e.clientWidth}px of ${e.scrollWidth}px`] : [];
  }),
  inView: ['#setting-miner-address', '#btn-save-miner'] },
  { name: 'dialog-send', open: async (page, narrow) => { await showTab(page, 'overview', narrow); await page.click('#btn-show-send'); await page.waitForSelector(visible('#send-modal')); },
    close: closeDialogs, inView: ['#send-address', '#send-amount'] },
  { name: 'dialog-receive', open: async (page) => { await page.click('#btn-show-receive'); await page.waitForSelector(visible('#receive-modal')); },
    close: closeDialogs },
  ...['cosign-modal', 'multisig-modal', 'qr-show-modal', 'qr-scan-modal', 'repair-modal'].map((id) => ({
    name: `dialog-${id.replace('-modal', '')}`, open: openDialog(id), close: closeDialogs,
  })),
  // The repair dialog names its bid's name, which may be as long as a name gets.
  { name: 'dialog-repair-long', open: async (page) => {
    await page.evaluate((n) => {
      document.getElementById('repair-name').textContent = n;
      document.getElementById('repair-lockup').textContent = 'Lockup: 3.00';
    }, label('bidding', 'zyxwvutsrq'));
    await openDialog('repair-modal')(page);
  }, close: closeDialogs, inView: ['#repair-submit'] },
  // The overview and the history with rows in them, the send review, and the cosign
  // and multisig dialogs holding transactions.
  { name: 'tab-overview-history', open: async (page, narrow, w) => {
    const { address } = await w.rpc('getwalletinfo', [], WALLET);
    await w.rpc('generatetoaddress', [21, address], null);
    await showTab(page, 'overview', narrow);
    await page.waitForFunction(() => document.querySelectorAll('#tx-list .tx-item').length === 10 &&
      /^[1-9]/.test(document.getElementById('balance').textContent.trim()), null, { timeout: 20000 });
    // The rewards' toasts pass in 5 s; what is checked here is the page under them.
    await page.evaluate(() => document.querySelectorAll('#toast-container .toast').forEach((t) => t.remove()));
  }, inView: ['#btn-show-send', '#btn-show-receive'] },
  { name: 'tab-transactions-more', open: async (page, narrow) => {
    await showTab(page, 'transactions', narrow);
    await page.waitForSelector(visible('#tx-load-more'));
  } },
  { name: 'dialog-send-review', open: async (page, narrow, w) => {
    await showTab(page, 'overview', narrow);
    await page.click('#btn-show-send');
    await page.waitForSelector(visible('#send-modal'));
    await page.fill('#send-address', String((await w.rpc('getwalletinfo', [], WALLET)).address));
    await page.click('#send-max');
    await page.click('#send-review');
    await page.waitForSelector(visible('#send-confirm'), { timeout: 20000 });
  }, close: async (page) => { await page.keyboard.press('Escape'); await page.waitForSelector('#send-modal.hidden', { state: 'attached' }); },
  inView: ['#send-back', '#send-do'] },
  { name: 'dialog-cosign-signed', open: async (page) => {
    await openDialog('cosign-modal')(page);
    await page.evaluate(() => {
      const pstx = '7b22'.padEnd(1200, '0123456789abcdef');
      document.getElementById('cosign-input').value = pstx;
      document.getElementById('cosign-output').value = pstx;
      document.getElementById('cosign-result-section').classList.remove('hidden');
      document.getElementById('cosign-status').innerHTML = '<div class="success-msg">Signed (2/2). Fully signed \u2014 ready to broadcast.</div>';
    });
  }, close: closeDialogs, inView: ['#cosign-input'] },
  { name: 'dialog-multisig-filled', open: async (page) => {
    await openDialog('multisig-modal')(page);
    await page.evaluate(() => {
      document.getElementById('multisig-pstx').value = '7b22'.padEnd(1200, '0123456789abcdef');
      document.getElementById('multisig-status').innerHTML =
        '<div class="modal-loading">Signatures: 1 of 2 required. Copy the PSTX and send it to your cosigner to sign.</div>';
      document.getElementById('multisig-result').innerHTML = '<div class="success-msg">Signatures combined.</div>';
    });
  }, close: closeDialogs, inView: ['#multisig-pstx'] },
  { name: 'dialog-recovery-qr-drawn',
    open: async (page, narrow) => {
      await showTab(page, 'wallet', narrow);
      await page.click('#btn-show-recovery-qr');
      await page.waitForSelector('#qr-canvas-wrap:not(.hidden)', { state: 'attached' });
      await page.waitForTimeout(300);
    },
    close: async (page) => { await page.click('#qr-show-close'); await page.waitForSelector('#qr-show-modal.hidden', { state: 'attached' }); },
    inView: ['#qr-canvas', '#qr-show-close'] },
  { name: 'dialog-qr-scan-unsupported',
    open: async (page) => {
      await page.evaluate(() => document.getElementById('btn-scan-qr').click());
      await page.waitForSelector('#qr-scan-status .error-msg');
    },
    close: async (page) => { await page.click('#qr-scan-close'); await page.waitForSelector('#qr-scan-modal.hidden', { state: 'attached' }); },
    inView: ['#qr-scan-close'] },
  // Four "Block mined" toasts, then an error toast: three stay, the oldest gone first.
  { name: 'toasts', open: async (page, narrow, w) => {
    await showTab(page, 'settings', narrow);
    await page.evaluate(() => {
      window.layoutToasts = [];
      new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => {
        if (n.classList && n.classList.contains('toast')) window.layoutToasts.push(n);
      }))).observe(document.getElementById('toast-container'), { childList: true });
    });
    await w.rpc('generatetoaddress', [4, (await w.rpc('getwalletinfo', [], WALLET)).address], null);
    await page.waitForFunction(() => window.layoutToasts.length >= 4, null, { timeout: 20000 });
    await page.click('label:has(#setting-mining-switch)');
    await page.waitForFunction(() => window.layoutToasts.length >= 5, null, { timeout: 20000 });
  },
  expect: (page) => page.evaluate(() => {
    const faults = [];
    const [first, , , , error] = window.layoutToasts;
    const shownToasts = [...document.querySelectorAll('#toast-container .toast')];
    if (!/Set a miner address/.test(error.textContent)) faults.push(`the fifth toast reads "${error.textContent}"`);
    if (/\u2713/.test(error.textContent)) faults.push('the error toast carries the success mark');
    if (shownToasts.length > 3) faults.push(`${shownToasts.length} toasts at once`);
    if (first.isConnected) faults.push('the oldest toast is still shown');
    if (shownToasts[shownToasts.length - 1] !== error) faults.push('the newest toast is not the last one');
    return faults;
  }),
  close: (page) => page.evaluate(() => document.querySelectorAll('#toast-container .toast').forEach((t) => t.remove())) },
  { name: 'tab-console-output',
    open: async (page, narrow) => {
      await showTab(page, 'console', narrow);
      for (const line of ['getprotocolparams', 'nosuchmethod 1', 'help']) {
        await page.fill('#console-input', line);
        await page.press('#console-input', 'Enter');
      }
      await page.waitForSelector('#console-output .console-err');
      await page.waitForFunction(() => /Documentation/.test(document.getElementById('console-output').textContent));
    },
    inView: ['#console-input'] },
  { name: 'dialog-confirm',
    open: async (page) => {
      await page.evaluate(() => {
        document.getElementById('confirm-msg').textContent = 'Delete this wallet?';
        document.getElementById('confirm-modal').classList.remove('hidden');
      });
    },
    close: closeDialogs, inView: ['#confirm-ok', '#confirm-cancel'] },
  { name: 'dialog-unlock', open: openDialog('unlock-modal'), close: closeDialogs, inView: ['#unlock-passphrase', '#unlock-ok'] },
  { name: 'dialog-new-passphrase',
    open: async (page) => {
      await openDialog('new-passphrase-modal')(page);
      await page.evaluate(() => {
        document.getElementById('new-passphrase-msg').textContent = 'Enter a passphrase to encrypt your wallet:';
        document.getElementById('new-passphrase-repeat-msg').textContent = 'Confirm passphrase:';
        document.getElementById('new-passphrase-status').innerHTML = '<div class="error-msg">Passphrases do not match.</div>';
      });
    },
    close: closeDialogs, inView: ['#new-passphrase', '#new-passphrase-repeat', '#new-passphrase-ok'] },
  { name: 'node-failure-banner',
    open: async (page) => {
      await page.evaluate(() => {
        const box = document.getElementById('node-failure-banner');
        box.querySelector('.node-failure-reason').textContent = `qnd: --miner-address "zb1q${'x'.repeat(58)}" is not a main address`;
        box.classList.remove('hidden');
      });
    },
    close: (page) => page.evaluate(() => document.getElementById('node-failure-banner').classList.add('hidden')),
    inView: ['#btn-banner-mining-off'] },
  // Name pages in their states, then the lists with rows in them.
  { name: 'name-available', open: async (page, narrow, w, s) => { await nameFixtures(s); await a.openName(page, 'freename'); },
    inView: ['#btn-nd-open'] },
  { name: 'name-bidding', open: (page) => a.openName(page, 'bidname'), inView: ['#bid-amount', '#bid-lockup'] },
  { name: 'name-owned', open: (page) => a.openName(page, 'ownedname') },
  { name: 'tab-names-listed', open: (page, narrow) => showTab(page, 'names', narrow) },
  { name: 'tab-auctions-listed', open: (page, narrow) => showTab(page, 'auctions', narrow) },
  // The longest names there are: 63 characters, and sub-names of two such labels, with and
  // without hyphens to break at, in every place a name is shown.
  { name: 'tab-names-long', open: async (page, narrow, w, s) => {
    await longNameFixtures(s);
    await showTab(page, 'names', narrow);
    await page.waitForFunction((n) => (document.getElementById('my-names').textContent || '').includes(n), LONG.sub);
  } },
  { name: 'tab-auctions-long', open: async (page, narrow) => {
    await showTab(page, 'auctions', narrow);
    await page.waitForFunction((n) => (document.getElementById('bid-list').textContent || '').includes(n) &&
      document.querySelectorAll('#bid-list .auction-action').length >= 2, LONG.bidSub);
  }, inView: ['#bid-list .auction-action'] },
  { name: 'tab-transactions-long', open: (page, narrow) => showTab(page, 'transactions', narrow) },
  { name: 'tab-overview-pending', open: async (page, narrow) => {
    await showTab(page, 'overview', narrow);
    await page.waitForFunction((n) => (document.getElementById('tx-list').textContent || '').includes(n), LONG.pending);
  } },
  { name: 'name-long-owned', open: (page) => a.openName(page, LONG.sub) },
  { name: 'name-long-reveal', open: (page) => a.openName(page, LONG.bid) },
  { name: 'search-long-typed', open: async (page) => {
    await page.fill('#global-name-search', LONG.bidSub);
    await page.evaluate(() => { const e = document.getElementById('global-name-search'); e.setSelectionRange(e.value.length, e.value.length); });
  }, close: (page) => page.fill('#global-name-search', '') },
  ...APPROVAL_STATES,
];

// Names for the name pages, made once at the node: one registered to the wallet with records,
// one in its bidding stage with a confirmed and a pending bid.
async function nameFixtures(s) {
  if (s.names) return;
  const w = s.wallet;
  const own = (await w.rpc('getwalletinfo', [], WALLET)).address;
  await a.mine(w, 2, own);
  // Later blocks pay another wallet, so no "Block mined" toast lies over the page being checked.
  await w.rpc('createwallet', ['layout-miner']);
  const addr = (await w.rpc('getwalletinfo', [], 'layout-miner')).address;
  await a.mine(w, 5, addr);
  await a.registerByRpc(w, WALLET, 'ownedname', addr);
  await w.rpc('sendupdate', ['ownedname', { records: [
    { type: 'A', address: '192.0.2.10' },
    { type: 'TXT', txt: ['v=spf1 include:mail.example.net -all'] },
    { type: 'TLSA', port: 443, protocol: 6, usage: 3, selector: 1, matchingType: 1, certificate: 'ab'.repeat(32) },
    { type: 'SUB', name: 'www', records: [{ type: 'CNAME', target: 'ownedname.' }] },
  ] }, { auctionSubdomains: false }], WALLET);
  await w.rpc('sendopen', ['bidname'], WALLET);
  await a.mineUntil(w, 'bidname', 'BIDDING', addr);
  await w.rpc('sendbid', ['bidname', 3, 5], WALLET);
  await a.mine(w, 1, addr);
  await w.rpc('sendbid', ['bidname', 4, 8], WALLET);
  await s.page.waitForFunction(() => !document.querySelector('.toast'), null, { timeout: 20000 });
  s.names = true;
}

// Names at the length limit: a label is at most 63 characters, a sub-name is two labels.
const label = (head, fill) => (head + fill.repeat(8)).slice(0, 63);
const LONG = {
  own: label('registered', 'abcdefghij'),
  bid: label('bidding', 'zyxwvutsrq'),
};
LONG.sub = `${label('sub-label-', 'klmno-pqrs')}.${LONG.own}`;
LONG.bidSub = `${label('auctioned', 'mnopqrstuv')}.${LONG.own}`;
LONG.pending = label('pending', 'ghijklmnop');

// One long name registered to the wallet with subdomain auctions on, a long sub-name of it
// registered too, a long name and a long sub-name waiting for the wallet's reveal, and a long
// name whose opening is not yet in a block.
async function longNameFixtures(s) {
  if (s.longNames) return;
  const w = s.wallet;
  const addr = (await w.rpc('getwalletinfo', [], 'layout-miner')).address;
  await a.registerByRpc(w, WALLET, LONG.own, addr);
  await w.rpc('sendupdate', [LONG.own, { records: [{ type: 'TXT', txt: ['a long name'] }] }, { auctionSubdomains: true }], WALLET);
  await a.mine(w, 1, addr);
  await a.registerByRpc(w, WALLET, LONG.sub, addr);
  for (const n of [LONG.bid, LONG.bidSub]) await w.rpc('sendopen', [n], WALLET);
  await a.mineUntil(w, LONG.bid, 'BIDDING', addr);
  for (const n of [LONG.bid, LONG.bidSub]) await w.rpc('sendbid', [n, 2, 3], WALLET);
  await a.mineUntil(w, LONG.bid, 'REVEAL', addr);
  await w.rpc('sendopen', [LONG.pending], WALLET);
  s.longNames = true;
}

// What is checked in the page's current state; returns the faults found, one line each.
async function layoutFaults(page, narrow) {
  return page.evaluate(async (narrowLayout) => {
    const faults = [];
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    const name = (e) => e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}${e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : ''}` +
      (e.textContent && e.textContent.trim() ? ` "${e.textContent.trim().slice(0, 30)}"` : '');
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    // The layer the user works in: the topmost open dialog, or else the visible screen.
    const overlays = [...document.querySelectorAll('.modal-overlay')].filter((m) => !m.classList.contains('hidden'));
    const screens = ['#setup-screen', '#login-screen', '#app'].map((s) => document.querySelector(s)).filter((s) => s && shown(s) && !s.classList.contains('hidden'));
    const root = overlays.length
      ? overlays.sort((a, b) => Number(getComputedStyle(b).zIndex || 0) - Number(getComputedStyle(a).zIndex || 0))[0]
      : screens[0];
    if (!root) return ['no screen is shown'];
    const closedSidebar = narrowLayout ? document.querySelector('#sidebar:not(.open)') : null;

    if (document.documentElement.scrollWidth > vw + 1) faults.push(`the page is ${document.documentElement.scrollWidth}px wide in a ${vw}px window`);
    for (const box of [root, ...root.querySelectorAll('.main, .login-screen, .modal-card, .login-card')]) {
      if (shown(box) && box.scrollWidth > box.clientWidth + 1 && getComputedStyle(box).overflowX !== 'visible') {
        faults.push(`${name(box)} overflows sideways (${box.scrollWidth}px in ${box.clientWidth}px)`);
      }
    }

    const controls = [...root.querySelectorAll('input:not([type=hidden]), textarea, select, canvas, button')]
      .filter((e) => shown(e) && !(closedSidebar && closedSidebar.contains(e)));
    for (const e of controls) {
      // A switch draws its checkbox through the label around it: the label is what the user sees.
      const drawn = e.type === 'checkbox' && e.closest('label') && e.getBoundingClientRect().width < 1 ? e.closest('label') : e;
      drawn.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = drawn.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) { faults.push(`${name(e)} has no size (${r.width}×${r.height})`); continue; }
      if (r.left < -1 || r.right > vw + 1 || r.top < -1 || r.bottom > vh + 1) {
        faults.push(`${name(e)} is outside the window (${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)})`);
        continue;
      }
      if (e.tagName === 'BUTTON') {
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!at || (at !== e && !e.contains(at))) faults.push(`${name(e)} is covered by ${at ? name(at) : 'nothing'}`);
      }
    }

    // Toasts stay clear of the title bar: its buttons and the search field must stay usable.
    const bars = [...document.querySelectorAll('.titlebar, .login-titlebar')].filter(shown);
    for (const t of document.querySelectorAll('#toast-container .toast')) {
      const r = t.getBoundingClientRect();
      for (const b of bars) {
        const br = b.getBoundingClientRect();
        if (r.top < br.bottom - 1 && r.bottom > br.top && r.left < br.right && r.right > br.left) faults.push(`toast "${t.textContent.trim().slice(0, 30)}" lies over the title bar`);
      }
    }

    // Text. Layers meant to lie over the page (a dialog's dim backdrop, the narrow sidebar's,
    // the toasts) do not count as covering it; the toasts are checked on their own.
    const toasts = document.getElementById('toast-container');
    const coverLayer = (e) => !!e.closest('.sidebar-backdrop, .sidebar.open, #toast-container') || (!!e.closest('.modal-overlay') && !root.contains(e));
    const inactive = (e) => !!e.closest(':disabled, .disabled');
    const holders = new Map();  // element -> its text nodes
    for (const layer of [root, toasts]) {
      const walk = document.createTreeWalker(layer, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const e = n.parentElement;
        if (!n.textContent.trim() || !e || e.closest('script, style, option, svg') || !shown(e)) continue;
        if (closedSidebar && closedSidebar.contains(e)) continue;
        if (!holders.has(e)) holders.set(e, []);
        holders.get(e).push(n);
      }
    }

    // Contrast: the text colour and the background under it, both painted the way the browser
    // paints them: every ancestor's background over the one below it, and an ancestor's opacity
    // blending its whole subtree with what lies behind it. Background images are left out.
    const rgba = (c) => {
      const m = /rgba?\(([^)]*)\)/.exec(c || '');
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, base) => [0, 1, 2].map((i) => top[i] * top[3] + base[i] * (1 - top[3]));
    const mix = (a, b, t) => [0, 1, 2].map((i) => a[i] * (1 - t) + b[i] * t);
    const paint = (layers, i, base, text) => {
      if (i === layers.length) return text ? over(text, base) : base;
      const { bg, opacity } = layers[i];
      const content = paint(layers, i + 1, bg && bg[3] > 0 ? over(bg, base) : base, text);
      return opacity < 1 ? mix(base, content, opacity) : content;
    };
    const luminance = (c) => {
      const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const hex = (c) => '#' + c.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
    const layersOf = (e) => {
      const chain = [];
      for (let a = e; a; a = a.parentElement) chain.unshift(a);
      return chain.map((a) => { const cs = getComputedStyle(a); return { bg: rgba(cs.backgroundColor), opacity: Number(cs.opacity) }; });
    };
    const contrast = (e, style, what, extraLayer) => {
      const colour = rgba(style.color);
      if (!colour || colour[3] === 0 || inactive(e)) return;
      const layers = layersOf(e);
      if (extraLayer) layers.push(extraLayer);
      if (layers.some((l) => l.opacity === 0)) return;
      const fg = paint(layers, 0, [255, 255, 255], colour);
      const bg = paint(layers, 0, [255, 255, 255], null);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const need = large ? 3 : 4.5;
      const got = ratio(fg, bg);
      if (got < need - 0.005) faults.push(`${what} has contrast ${got.toFixed(2)}:1 (${hex(fg)} on ${hex(bg)}), below ${need}:1`);
    };
    for (const e of holders.keys()) contrast(e, getComputedStyle(e), name(e));
    // Generated labels (the cards of narrow tables show each cell's label this way).
    for (const e of [...root.querySelectorAll('*'), ...toasts.querySelectorAll('*')]) {
      if (!shown(e) || (closedSidebar && closedSidebar.contains(e))) continue;
      for (const pseudo of ['::before', '::after']) {
        const ps = getComputedStyle(e, pseudo);
        const attr = /^attr\(([\w-]+)\)$/.exec(ps.content);
        const generated = attr ? e.getAttribute(attr[1]) || '' : /^["']/.test(ps.content) ? ps.content.slice(1, -1) : '';
        if (ps.display === 'none' || !generated.trim()) continue;
        contrast(e, ps, `${name(e)}${pseudo} "${generated.slice(0, 30)}"`, { bg: rgba(ps.backgroundColor), opacity: Number(ps.opacity) });
      }
    }
    // What a field shows: its value, or its placeholder while it is empty.
    for (const e of controls) {
      if (!['text', 'password', 'number', 'search', 'textarea', 'select-one'].includes(e.type)) continue;
      if (e.value) contrast(e, getComputedStyle(e), `the text of ${name(e)}`);
      else if (e.placeholder) contrast(e, getComputedStyle(e, '::placeholder'), `the placeholder of ${name(e)}`);
    }

    // Text that sticks out sideways, and text that something else lies over. Each text line
    // is taken as far as it is drawn: the boxes that clip (scrolled or hidden overflow) cut it
    // first, so a name shortened on purpose by an ellipsis or a fade is not a fault.
    const clipped = (e, r) => {
      let { left, right, top, bottom } = r;
      for (let a = e; a && a !== document.documentElement; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
        const b = a.getBoundingClientRect();
        left = Math.max(left, b.left); right = Math.min(right, b.right);
        top = Math.max(top, b.top); bottom = Math.min(bottom, b.bottom);
      }
      return { left, right, top, bottom };
    };
    const painted = (a) => {
      const cs = getComputedStyle(a);
      const bg = rgba(cs.backgroundColor);
      return (bg && bg[3] > 0) || parseFloat(cs.borderLeftWidth) > 0 || parseFloat(cs.borderRightWidth) > 0;
    };
    for (const [e, nodes] of holders) {
      if (toasts.contains(e)) continue;
      e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const boxes = [];
      for (let a = e; a && a !== root.parentElement; a = a.parentElement) if (painted(a)) boxes.push(a);
      let reported = false;
      for (const n of nodes) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) {
          if (reported || r.width < 1 || r.height < 1) continue;
          const v = clipped(e, r);
          if (v.right - v.left < 1 || v.bottom - v.top < 1) continue;
          const text = JSON.stringify(n.textContent.trim().slice(0, 40));
          if (v.left < -1 || v.right > vw + 1) {
            faults.push(`text ${text} of ${name(e)} runs out of the window (${Math.round(v.left)} to ${Math.round(v.right)})`);
            reported = true;
            continue;
          }
          const box = boxes.find((b) => { const br = b.getBoundingClientRect(); return v.left < br.left - 1 || v.right > br.right + 1; });
          if (box) {
            const br = box.getBoundingClientRect();
            faults.push(`text ${text} of ${name(e)} sticks out of ${name(box)} sideways (${Math.round(v.left)} to ${Math.round(v.right)} in ${Math.round(br.left)} to ${Math.round(br.right)})`);
            reported = true;
            continue;
          }
          // Glyphs fill the line's box from a little below its top to a little above its bottom.
          for (const y of [0.2, 0.5, 0.8].map((f) => v.top + (v.bottom - v.top) * f)) {
            for (let x = v.left + 1; x < v.right && !reported; x += 6) {
              const at = document.elementFromPoint(Math.min(x, v.right - 1), y);
              if (!at || at === e || e.contains(at) || at.contains(e) || coverLayer(at)) continue;
              faults.push(`text ${text} of ${name(e)} lies under ${name(at)}`);
              reported = true;
            }
          }
        }
      }
    }
    // A mark or a button inside a field lies over its text: the field's text area (inside its
    // padding) must stay clear of them.
    for (const e of controls) {
      if (!['text', 'password', 'number', 'search'].includes(e.type) || !e.parentElement) continue;
      const cs = getComputedStyle(e);
      const r = e.getBoundingClientRect();
      const inner = {
        left: r.left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft),
        right: r.right - parseFloat(cs.borderRightWidth) - parseFloat(cs.paddingRight),
        top: r.top + parseFloat(cs.borderTopWidth), bottom: r.bottom - parseFloat(cs.borderBottomWidth),
      };
      for (const other of e.parentElement.children) {
        if (other === e || !shown(other)) continue;
        const o = other.getBoundingClientRect();
        if (Math.min(o.right, inner.right) - Math.max(o.left, inner.left) > 1 && Math.min(o.bottom, inner.bottom) - Math.max(o.top, inner.top) > 1) {
          faults.push(`${name(other)} lies over the text of ${name(e)}`);
        }
      }
    }
    return faults;
  }, narrow);
}

// axe-core's WCAG 2.1 A and AA rules over the whole document as it stands, one line a rule.
// The page's head pins its viewport line (no zooming, for the desktop window and the phone
// web views it is made for), so axe's rule that users may zoom, "meta-viewport", is the one
// rule turned off.
async function axeFaults(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => (await window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
    rules: { 'meta-viewport': { enabled: false } },
  })).violations.map((v) => ({ id: v.id, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')) })));
  return violations.map((v) => `axe ${v.id} (${v.help}): ${v.nodes.slice(0, 6).join(', ')}` +
    (v.nodes.length > 6 ? ` and ${v.nodes.length - 6} more` : ''));
}

async function inViewFaults(page, selectors) {
  return page.evaluate((sels) => sels.map((s) => {
    const e = document.querySelector(s);
    if (!e) return `${s} is missing`;
    const r = e.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (r.width < 1 || r.top < 0 || r.bottom > window.innerHeight || r.right > window.innerWidth) return `${s} is not in view without scrolling`;
    if (!top || (top !== e && !e.contains(top))) return `${s} is in view but covered`;
    return null;
  }).filter(Boolean), selectors);
}

async function check(page, label, narrow, results, inView = [], expect = null) {
  // A dialog's fade or slide still running would be caught half drawn.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
    .map((a) => a.finished.catch(() => {}))));
  // The login card and the main area fade by script, frame by frame, which no
  // animation list shows: wait until whichever is on screen is fully drawn.
  await page.waitForFunction(() => ['login-card', 'main'].every((id) => {
    const el = document.getElementById(id);
    return !el || el.offsetParent === null || getComputedStyle(el).opacity === '1';
  }), null, { timeout: 3000 }).catch(() => {});
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  fs.mkdirSync(h.ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(h.ARTIFACTS, `layout-${label}.png`) });
  const faults = [...await inViewFaults(page, inView), ...(expect ? await expect(page) : []),
    ...await layoutFaults(page, narrow), ...await axeFaults(page)];
  // A fault of many like elements (every number of the word grid) is told once, with its count.
  const told = new Map();
  for (const l of faults) {
    const key = l.replace(/"[^"]*"/g, '""');
    if (told.has(key)) told.get(key).more += 1;
    else told.set(key, { line: l, more: 0 });
  }
  const lines = [...told.values()].map((t) => (t.more ? `${t.line} (and ${t.more} more like it)` : t.line));
  if (lines.length) results.push(`${label}:\n    ${lines.join('\n    ')}`);
}

// ctest runs each walk as a test of its own (QUORLANE_LAYOUT names it, e.g. "dark-1000x700"),
// so the four spread over the machine's cores; by hand, the file walks all four.
const only = process.env.QUORLANE_LAYOUT || '';
for (const theme of THEMES) {
  for (const size of SIZES) {
    const narrow = size.width <= 768;
    if (only && only !== `${theme}-${size.width}x${size.height}`) continue;
    test(`layout: every screen, tab and dialog in the ${theme} theme at ${size.width}×${size.height}`, { skip }, async (t) => {
      if (!(await gate(t))) return;
      const s = {};
      const faults = [];
      const at = (state) => `${state}-${theme}-${size.width}x${size.height}`;
      await h.withArtifacts(t, s, async () => {
        s.wallet = await new h.Wallet({}).start();
        s.page = await h.openPage(s.wallet, { viewport: size, colorScheme: theme });
        const page = s.page;
        // The narrow window counts as a small screen, where the resolving wizard is not offered.
        if (!narrow) {
          await page.waitForSelector(visible('#setup-screen'), { timeout: 30000 });
          await check(page, at('setup'), narrow, faults, ['#btn-setup-install', '#btn-setup-skip']);
        }
        await f.reachWalletList(page);
        await check(page, at('login-empty'), narrow, faults, ['#btn-create-wallet']);

        await page.click('#btn-create-wallet');
        await page.waitForSelector(visible('#login-page-create'));
        await check(page, at('login-create'), narrow, faults, ['#new-wallet-name', '#btn-login-submit']);
        await page.click('#btn-login-back');
        await page.waitForSelector(visible('#login-page-main'));
        await page.click('#btn-import-wallet');
        await page.waitForSelector(visible('#import-field'));
        await check(page, at('login-import'), narrow, faults, ['#new-wallet-name']);
        await page.click('#btn-login-back');
        await page.waitForSelector(visible('#login-page-main'));
        await page.click('#btn-create-multisig');
        await page.waitForSelector(visible('#login-page-multisig'));
        await check(page, at('login-multisig'), narrow, faults, ['#ms-wallet-name', '#ms-m', '#ms-key-source']);
        await page.click('#btn-ms-back');
        await page.waitForSelector(visible('#login-page-main'));

        // A wallet made through the page shows the recovery phrase, then opens.
        await page.click('#btn-create-wallet');
        await page.waitForSelector(visible('#login-page-create'));
        await page.fill('#new-wallet-name', WALLET);
        await page.click('#btn-login-submit');
        await page.waitForSelector(visible('#login-page-mnemonic'), { timeout: 20000 });
        // In a wide window the whole phrase and its buttons fit without scrolling; the narrow
        // layout's two columns may scroll.
        await check(page, at('login-recovery-phrase'), narrow, faults, narrow ? [] : ['#btn-copy-mnemonic', '#btn-mnemonic-done']);
        await page.click('#btn-mnemonic-done');
        await f.waitForWalletOpen(page, WALLET);
        await page.waitForSelector(visible('#confirm-modal'));
        await check(page, at('dialog-encrypt-offer'), narrow, faults, ['#confirm-ok']);
        await page.click('#confirm-cancel');
        await page.waitForSelector('#confirm-modal.hidden', { state: 'attached' });

        for (const state of APP_STATES) {
          if (state.narrowOnly && !narrow) continue;
          await state.open(page, narrow, s.wallet, s);
          await check(page, at(state.name), narrow, faults, state.inView || [], state.expect);
          if (state.close) await state.close(page, narrow);
        }

        // Back on the login list, the wallet is a row of its own.
        if (narrow) {
          if (!(await page.locator('#sidebar.open').count())) await page.click('#hamburger-btn');
          await page.waitForFunction(() => document.getElementById('sidebar').classList.contains('open') &&
            document.getElementById('sidebar').getBoundingClientRect().right <= window.innerWidth + 1);
        }
        await f.logout(page);
        await check(page, at('login-list'), narrow, faults, ['.wallet-item']);
        // A node the wallet gave up restarting, as the login screen reports it.
        await page.evaluate(() => {
          document.getElementById('login-status').textContent = 'Could not connect to node.';
          document.getElementById('login-status').classList.add('error');
          ['wallet-list', 'login-actions'].forEach((id) => document.getElementById(id).classList.add('hidden'));
          const box = document.getElementById('login-node-failure');
          box.querySelector('.node-failure-reason').textContent = `qnd: --miner-address "zb1q${'x'.repeat(58)}" is not a main address`;
          box.classList.remove('hidden');
        });
        await check(page, at('login-node-failure'), narrow, faults, ['#btn-login-mining-off']);
        assert.deepEqual(faults, [], `layout faults:\n  ${faults.join('\n  ')}`);
      });
    });
  }
}
