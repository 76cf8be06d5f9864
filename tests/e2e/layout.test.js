// The page's layout, checked as a table: every screen, tab and dialog, in both
// themes, at 1000×700 and 700×700. In each state every visible field, canvas and
// button has a box of non-zero size that fits the viewport, nothing overflows
// sideways, the element at the centre of each button is that button (nothing
// covers it), and what a state names as "in view" is on screen without scrolling.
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
  { name: 'dialog-send', open: async (page, narrow) => { await showTab(page, 'overview', narrow); await page.click('#btn-show-send'); await page.waitForSelector(visible('#send-modal')); },
    close: closeDialogs, inView: ['#send-address', '#send-amount'] },
  { name: 'dialog-receive', open: async (page) => { await page.click('#btn-show-receive'); await page.waitForSelector(visible('#receive-modal')); },
    close: closeDialogs },
  ...['cosign-modal', 'multisig-modal', 'qr-show-modal', 'qr-scan-modal', 'repair-modal'].map((id) => ({
    name: `dialog-${id.replace('-modal', '')}`, open: openDialog(id), close: closeDialogs,
  })),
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
    return faults;
  }, narrow);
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

async function check(page, label, narrow, results, inView = []) {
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
  const faults = [...await inViewFaults(page, inView), ...await layoutFaults(page, narrow)];
  if (faults.length) results.push(`${label}:\n    ${faults.join('\n    ')}`);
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
          await check(page, at(state.name), narrow, faults, state.inView || []);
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
