// The Wallet tab against the real host and the development node: its facts,
// encrypting, locking and unlocking, the recovery QR read back by an independent
// decoder, rescan progress, biometric unlock over the passphrase-store commands,
// the scanner's paths, and deleting a wallet with its two confirmations.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const jsQR = require('jsqr');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

async function openWalletTab(s, name, passphrase, opts = {}) {
  s.wallet = await new h.Wallet({}).start();
  s.page = await h.openPage(s.wallet, opts);
  await f.reachWalletList(s.page);
  const words = await f.createWallet(s.page, name, passphrase);
  await gotoWalletTab(s.page);
  return words;
}

async function gotoWalletTab(page) {
  await page.click('.nav-item[data-tab="wallet"]');
  await page.waitForSelector('#tab-wallet.active');
  await f.waitText(page, '#wallet-info-name', /^(?!--$)/);
}

// Every command the page sends, in order, with its arguments.
function recordCommands(page) {
  const sent = [];
  page.on('request', (req) => {
    if (req.method() !== 'POST' || !req.url().endsWith('/invoke')) return;
    try { sent.push(JSON.parse(req.postData() || '{}')); } catch { /* not ours */ }
  });
  return sent;
}

// Answers the shared confirmation; the next one may take the overlay over at once.
async function confirm(page, message, accept) {
  await page.waitForFunction((m) => !document.getElementById('confirm-modal').classList.contains('hidden') &&
    document.getElementById('confirm-msg').textContent === m, message);
  await page.click(accept ? '#confirm-ok' : '#confirm-cancel');
  await page.waitForFunction((m) => document.getElementById('confirm-modal').classList.contains('hidden') ||
    document.getElementById('confirm-msg').textContent !== m, message);
}

const UNLOCK_PROMPT = 'Enter (your passphrase to continue\\.|passphrase to unlock wallet)';

const shown = (page, sel) => page.locator(f.visible(sel)).count().then((n) => n > 0);

test('encrypt, lock and unlock from the tab; the recovery QR decodes back to the phrase and is wiped on close', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    const words = await openWalletTab(s, 'keeper', null);
    const info = await s.wallet.rpc('getwalletinfo', [], 'keeper');
    assert.equal(await f.text(s.page, '#wallet-info-name'), 'keeper');
    assert.equal(await f.text(s.page, '#wallet-info-type'), info.type || 'regular');
    assert.equal(await f.text(s.page, '#wallet-info-address'), info.address);
    assert.equal(await f.text(s.page, '#wallet-info-encryption'), 'Off');
    // Unencrypted: only "Encrypt Wallet"; this machine has no fingerprint reader.
    assert.equal(await s.wallet.invoke('biometric_available'), false);
    assert.equal(await shown(s.page, '#btn-encrypt-wallet'), true);
    for (const id of ['#btn-lock-wallet', '#btn-enable-biometric', '#btn-disable-biometric']) {
      assert.equal(await shown(s.page, id), false, id);
    }

    // One dialog takes the passphrase and its repeat. A repeat that can no longer match
    // says so while it is typed, an empty passphrase is refused, and neither closes the
    // dialog or reaches the node.
    await s.page.click('#btn-encrypt-wallet');
    await s.page.waitForSelector(f.visible('#new-passphrase-modal'));
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'new-passphrase');
    const problem = () => f.text(s.page, '#new-passphrase-status');
    await s.page.keyboard.type('one thing');
    await s.page.focus('#new-passphrase-repeat');
    await s.page.keyboard.type('one t');
    assert.equal(await problem(), '');
    await s.page.keyboard.type('x');
    assert.equal(await problem(), 'Passphrases do not match.');
    await s.page.press('#new-passphrase-repeat', 'Enter');
    assert.equal(await problem(), 'Passphrases do not match.');
    await s.page.fill('#new-passphrase', '');
    await s.page.fill('#new-passphrase-repeat', '');
    await s.page.click('#new-passphrase-ok');
    assert.equal(await problem(), 'Enter a passphrase.');
    assert.equal(await f.text(s.page, '#new-passphrase-status .error-msg'), 'Enter a passphrase.');
    assert.equal(await shown(s.page, '#new-passphrase-modal'), true);
    await s.page.click('#new-passphrase-cancel');
    await s.page.waitForSelector('#new-passphrase-modal.hidden', { state: 'attached' });
    assert.equal(await shown(s.page, '#confirm-modal'), false);
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'keeper')).encrypted, false);

    await s.page.click('#btn-encrypt-wallet');
    await f.answerNewPassphrase(s.page, 'Enter a passphrase to encrypt your wallet:', 'Confirm passphrase:', 'tab horse');
    await s.page.waitForSelector(f.visible('#confirm-modal'));
    assert.equal(await f.text(s.page, '#confirm-title'), 'Encrypt wallet?');
    assert.equal(await f.text(s.page, '#confirm-ok'), 'Encrypt');
    await confirm(s.page, 'You will need this passphrase to send transactions. Make sure you have a backup of your mnemonic first.', true);
    await f.waitText(s.page, '#encrypt-status .success-msg', /^Wallet encrypted\.$/);
    assert.equal(await f.text(s.page, '#wallet-info-encryption'), 'Encrypted (locked)');
    assert.equal(await shown(s.page, '#btn-encrypt-wallet'), false);
    assert.equal(await f.text(s.page, '#btn-lock-wallet'), 'Unlock Wallet');
    let node = await s.wallet.rpc('getwalletinfo', [], 'keeper');
    assert.deepEqual([node.encrypted, node.unlocked], [true, false]);

    await s.page.click('#btn-lock-wallet');
    await f.answerPassphrase(s.page, UNLOCK_PROMPT, 'tab horse');
    await f.waitText(s.page, '#wallet-info-encryption', /^Encrypted \(unlocked\)$/);
    assert.equal(await f.text(s.page, '#btn-lock-wallet'), 'Lock Wallet');
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'keeper')).unlocked, true);

    await s.page.click('#btn-lock-wallet');
    await f.waitText(s.page, '#wallet-info-encryption', /^Encrypted \(locked\)$/);
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'keeper')).unlocked, false);

    // Recovery QR of a locked wallet: cancelling the unlock closes the dialog and asks nothing.
    const sent = recordCommands(s.page);
    const secretCalls = () => sent.filter((b) => b.cmd === 'rpc_call' && b.args.method === 'getwalletsecret').length;
    await s.page.click('#btn-show-recovery-qr');
    await s.page.waitForSelector(f.visible('#qr-show-modal'));
    await s.page.waitForSelector(f.visible('#unlock-modal'));
    await s.page.keyboard.press('Escape');
    await s.page.waitForSelector('#qr-show-modal.hidden', { state: 'attached' });
    assert.equal(secretCalls(), 0);

    await s.page.click('#btn-show-recovery-qr');
    assert.equal(await f.text(s.page, '#qr-show-modal .modal-title'), 'Recovery QR Code');
    await f.answerPassphrase(s.page, UNLOCK_PROMPT, 'tab horse');
    await s.page.waitForSelector('#qr-canvas-wrap:not(.hidden)', { state: 'attached' });
    assert.equal(await f.text(s.page, '#qr-show-status'), '');
    const img = await s.page.evaluate(() => {
      const c = document.getElementById('qr-canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      return { w: c.width, h: c.height, px: Array.from(d.data) };
    });
    assert.equal(img.w, img.h);
    assert.equal(img.w % 4, 0);  // four pixels a module, four quiet modules a side
    const read = jsQR(Uint8ClampedArray.from(img.px), img.w, img.h);
    assert.ok(read, 'the recovery code did not decode');
    assert.equal(read.data, words.join(' '));
    assert.equal(secretCalls(), 1);

    // Closing wipes the canvas, whichever way the dialog is closed.
    for (const close of [
      () => s.page.click('#qr-show-close'),
      () => s.page.keyboard.press('Escape'),
      () => s.page.mouse.click(5, 5),
    ]) {
      await s.page.waitForSelector('#qr-canvas-wrap:not(.hidden)', { state: 'attached' });
      await close();
      await s.page.waitForSelector('#qr-show-modal.hidden', { state: 'attached' });
      await s.page.waitForFunction(() => document.getElementById('qr-canvas').width === 0);
      assert.equal(await s.page.evaluate(() => document.getElementById('qr-canvas').height), 0);
      await s.page.click('#btn-show-recovery-qr');
    }
    await s.page.waitForSelector('#qr-canvas-wrap:not(.hidden)', { state: 'attached' });
    await s.page.click('#qr-show-close');
  });
});

test('rescan: progress lines as the node reports them, then "Rescan complete." and a fresh tab', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openWalletTab(s, 'scanner', null, { beforeLoad: (page) => page.clock.install() });
    const sent = recordCommands(s.page);
    // The development node finishes a rescan inside the call that starts it; the
    // first polls report progress in its place, later ones reach the node.
    const progress = [
      { percent: 42.25, current: 1234, total: 5000 },
      { current: 7 },
    ];
    const polled = [];
    await h.interceptInvoke(s.page, (cmd, args) => {
      if (cmd === 'rpc_call' && args.method === 'getrescanprogress') {
        polled.push(Date.now());
        if (progress.length) return { ok: { result: progress.shift() } };
      }
      return undefined;
    });
    await s.page.click('#btn-rescan');
    await confirm(s.page, 'Rescan the blockchain for this wallet? This may take a while.', true);
    await f.waitText(s.page, '#rescan-status', /^Rescan started\.\.\.$/);
    await f.waitText(s.page, '#rescan-status .modal-loading', /^Rescanning\.\.\. 42\.3% \(1,234 \/ 5,000 blocks\)$/);
    await f.waitText(s.page, '#rescan-status .modal-loading', /^Rescanning\.\.\. 0\.0% \(7 \/ \? blocks\)$/);
    await f.waitText(s.page, '#rescan-status .success-msg', /^Rescan complete\.$/);
    assert.equal(polled.length, 3);
    assert.ok(polled[1] - polled[0] >= 1900 && polled[2] - polled[1] >= 1900, JSON.stringify(polled));
    const rescans = sent.filter((b) => b.cmd === 'rpc_call' && b.args.method === 'rescanwallet');
    assert.deepEqual(rescans.map((b) => [b.args.params, b.args.wallet]), [[[0], 'scanner']]);
    // The tab is read again once the rescan has ended, and the message goes after 3 s.
    const ended = sent.length;
    await h.waitFor('the tab to be refilled', async () =>
      sent.slice(ended - 3).some((b) => b.cmd === 'rpc_call' && b.args.method === 'getwalletinfo'));
    await s.page.waitForFunction(() => document.getElementById('rescan-status').textContent === '', null, { timeout: 20000 });
    // Past two more polling rounds on the page's clock; a poll would leave before a call
    // sent afterwards, and the page reports its calls in the order they leave.
    await f.pauseClock(s.page);
    await s.page.clock.runFor(5000);
    await s.page.evaluate(() => fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'rpc_call', args: { method: 'getblockcount', params: [], wallet: null } }),
    }).then((r) => r.json()));
    assert.ok(sent.some((b) => b.cmd === 'rpc_call' && b.args.method === 'getblockcount'));
    const polls = sent.filter((b) => b.cmd === 'rpc_call' && b.args.method === 'getrescanprogress');
    assert.equal(polls.length, 3, 'polling stops at the end');
    assert.equal(polled.length, 3, 'polling stops at the end');
  });
});

test('biometric unlock on and off over the passphrase-store commands', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openWalletTab(s, 'thumb', null);
    // This machine has no fingerprint reader; the store's commands answer at the wire.
    const saves = [];
    const deletes = [];
    let saveAnswer = null;
    await h.interceptInvoke(s.page, (cmd, args) => {
      if (cmd === 'biometric_available') return { ok: true };
      if (cmd === 'biometric_save') { saves.push(args); return saveAnswer; }
      if (cmd === 'biometric_delete') { deletes.push(args); return { ok: null }; }
      return undefined;
    });
    // Support is read when a wallet is opened.
    await f.logout(s.page);
    await s.page.click('.wallet-item');
    await f.waitForWalletOpen(s.page, 'thumb');
    await gotoWalletTab(s.page);
    // Not encrypted: no biometric buttons even with a reader.
    assert.equal(await shown(s.page, '#btn-enable-biometric'), false);
    await s.page.click('#btn-encrypt-wallet');
    await f.answerNewPassphrase(s.page, 'Enter a passphrase to encrypt your wallet:', 'Confirm passphrase:', 'thumb pass');
    await confirm(s.page, 'You will need this passphrase to send transactions. Make sure you have a backup of your mnemonic first.', true);
    await f.waitText(s.page, '#encrypt-status .success-msg', /^Wallet encrypted\.$/);
    assert.equal(await shown(s.page, '#btn-enable-biometric'), true);
    assert.equal(await shown(s.page, '#btn-disable-biometric'), false);
    const flag = () => s.page.evaluate(() => localStorage.getItem('biometric_thumb'));

    const capture = async () => {
      await s.page.click('#btn-enable-biometric');
      await s.page.waitForSelector(f.visible('#unlock-modal'));
      await f.waitText(s.page, '#unlock-status .modal-loading', /^Enter your passphrase to enable biometric unlock\.$/);
    };
    // A wrong passphrase keeps the dialog open; Escape stores nothing.
    await capture();
    await s.page.fill('#unlock-passphrase', 'not it');
    await s.page.press('#unlock-passphrase', 'Enter');
    await f.waitText(s.page, '#unlock-status .error-msg', /^Wrong passphrase\.$/);
    assert.equal(await s.page.inputValue('#unlock-passphrase'), '');
    assert.equal(await shown(s.page, '#unlock-modal'), true);
    await s.page.keyboard.press('Escape');
    await s.page.waitForSelector('#unlock-modal.hidden', { state: 'attached' });
    assert.equal(saves.length, 0);
    assert.equal(await flag(), null);

    // The store's three answers: false, a refusal, then true.
    const cases = [
      { answer: { ok: false }, sel: '#encrypt-status .error-msg', text: /^Failed to save biometric key\.$/, flag: null },
      { answer: { error: 'no keyring is unlocked' }, sel: '#encrypt-status .error-msg', text: /^no keyring is unlocked$/, flag: null },
      { answer: { ok: true }, sel: '#encrypt-status .success-msg', text: /^Biometric unlock enabled\.$/, flag: '1' },
    ];
    for (const c of cases) {
      saveAnswer = c.answer;
      await s.page.evaluate(() => { document.getElementById('encrypt-status').textContent = ''; });
      await capture();
      await s.page.fill('#unlock-passphrase', 'thumb pass');
      await s.page.click('#unlock-ok');
      await f.waitText(s.page, c.sel, c.text);
      assert.equal(await flag(), c.flag, JSON.stringify(c.answer));
      assert.deepEqual(saves[saves.length - 1], { wallet: 'thumb', passphrase: 'thumb pass' });
    }
    assert.equal(saves.length, 3);
    // The check unlocked the wallet on the node.
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'thumb')).unlocked, true);
    await s.page.waitForSelector(f.visible('#btn-disable-biometric'));
    assert.equal(await shown(s.page, '#btn-enable-biometric'), false);
    await s.page.waitForFunction(() => document.getElementById('encrypt-status').textContent === '', null, { timeout: 20000 });

    // Off: confirmed, the store entry deleted, and the flag "0" so it is not offered again.
    await s.page.click('#btn-disable-biometric');
    await confirm(s.page, 'Disable biometric unlock for this wallet?', false);
    assert.equal(deletes.length, 0);
    await s.page.click('#btn-disable-biometric');
    await confirm(s.page, 'Disable biometric unlock for this wallet?', true);
    await f.waitText(s.page, '#encrypt-status .success-msg', /^Biometric unlock disabled\.$/);
    assert.deepEqual(deletes, [{ wallet: 'thumb' }]);
    assert.equal(await flag(), '0');
    await s.page.waitForSelector(f.visible('#btn-enable-biometric'));
  });
});

test('scanner: the unavailable path asks for no camera; a detected code fills the import grid', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    // The narrow layout shows the scan button.
    s.page = await h.openPage(s.wallet, {
      viewport: { width: 700, height: 700 },
      beforeLoad: (page) => page.addInitScript(() => {
        window.__cameraAsked = 0;
        const real = navigator.mediaDevices && navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        if (navigator.mediaDevices) {
          navigator.mediaDevices.getUserMedia = (c) => { window.__cameraAsked++; return real(c); };
        }
      }),
    });
    await f.reachWalletList(s.page);
    await s.page.click('#btn-import-wallet');
    await s.page.waitForSelector(f.visible('#btn-scan-qr'));
    const scanShown = await s.page.evaluate(() => typeof window.BarcodeDetector);
    if (scanShown === 'undefined') {
      await s.page.click('#btn-scan-qr');
      await f.waitText(s.page, '#qr-scan-status .error-msg',
        /^QR scanning is not supported on this device\. Please type or paste the recovery phrase instead\.$/);
      assert.equal(await s.page.evaluate(() => window.__cameraAsked), 0);
      assert.equal(await s.page.locator('#qr-video.hidden').count(), 1);
      await s.page.click('#qr-scan-close');
      await s.page.waitForSelector('#qr-scan-modal.hidden', { state: 'attached' });
    }

    // A web view that offers both: a camera of a drawn canvas and a detector that
    // finds nothing, then an empty code, then the phrase.
    await s.page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 64; c.height = 48;
      const g = c.getContext('2d');
      setInterval(() => { g.fillStyle = '#' + Math.floor(Math.random() * 0xffffff).toString(16).padStart(6, '0'); g.fillRect(0, 0, 64, 48); }, 50);
      window.__streams = [];
      navigator.mediaDevices.getUserMedia = (constraints) => {
        window.__constraints = constraints;
        const st = c.captureStream(20);
        window.__streams.push(st);
        return Promise.resolve(st);
      };
      const answers = [[], [{ rawValue: '' }], [{ rawValue: '  alpha beta\n gamma  ' }]];
      window.__detects = 0;
      window.BarcodeDetector = function (opts) { window.__formats = opts.formats; };
      window.BarcodeDetector.prototype.detect = function () {
        window.__detects++;
        return Promise.resolve(answers.length > 1 ? answers.shift() : answers[0]);
      };
    });
    await s.page.evaluate(() => { document.querySelectorAll('.import-word').forEach((i, n) => { i.value = 'old' + n; }); });
    await s.page.click('#btn-scan-qr');
    await s.page.waitForSelector('#qr-scan-modal.hidden', { state: 'attached', timeout: 10000 });
    const grid = await s.page.locator('.import-word').evaluateAll((ins) => ins.map((i) => i.value));
    assert.equal(grid.length, 24);
    assert.deepEqual(grid.slice(0, 4), ['alpha', 'beta', 'gamma', '']);
    assert.ok(grid.slice(3).every((v) => v === ''));
    const seen = await s.page.evaluate(() => ({
      formats: window.__formats, constraints: window.__constraints, detects: window.__detects,
      live: window.__streams.flatMap((st) => st.getTracks()).filter((tr) => tr.readyState === 'live').length,
      video: document.getElementById('qr-video').srcObject,
    }));
    assert.deepEqual(seen.formats, ['qr_code']);
    assert.deepEqual(seen.constraints, { video: { facingMode: 'environment' } });
    assert.equal(seen.detects, 3);
    assert.equal(seen.live, 0, 'the camera is stopped once a code is read');
    assert.equal(seen.video, null);

    // Closing the dialog while scanning stops the camera.
    await s.page.evaluate(() => { window.BarcodeDetector.prototype.detect = () => Promise.resolve([]); });
    await s.page.click('#btn-scan-qr');
    await f.waitText(s.page, '#qr-scan-status .modal-loading', /^Point your camera at a recovery QR code$/);
    await s.page.waitForSelector('#qr-video:not(.hidden)');
    await s.page.click('#qr-scan-close');
    await s.page.waitForSelector('#qr-scan-modal.hidden', { state: 'attached' });
    const after = await s.page.evaluate(() => ({
      live: window.__streams.flatMap((st) => st.getTracks()).filter((tr) => tr.readyState === 'live').length,
      video: document.getElementById('qr-video').srcObject,
    }));
    assert.deepEqual(after, { live: 0, video: null });

    // A camera that cannot be had.
    await s.page.evaluate(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
    });
    await s.page.click('#btn-scan-qr');
    await f.waitText(s.page, '#qr-scan-status .error-msg', /^Could not access camera: Permission denied$/);
    await s.page.keyboard.press('Escape');
    await s.page.waitForSelector('#qr-scan-modal.hidden', { state: 'attached' });
  });
});

test('delete: both confirmations, then the login screen and the wallet is gone at the node', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openWalletTab(s, 'doomed', 'doomed pass');
    await s.wallet.rpc('createwallet', ['survivor'], null);
    await s.wallet.rpc('walletlock', [], 'doomed');
    await s.page.click('.nav-item[data-tab="wallet"]');
    await f.waitText(s.page, '#wallet-info-encryption', /^Encrypted \(locked\)$/);
    await s.page.evaluate(() => localStorage.setItem('biometric_doomed', '0'));
    const sent = recordCommands(s.page);
    const first = 'Permanently delete wallet "doomed"? This cannot be undone.';
    const second = 'Are you sure? All wallet data will be lost.';

    // Locked: the unlock comes first; each "no" leaves the wallet alone.
    await s.page.click('#btn-delete-wallet');
    await f.answerPassphrase(s.page, UNLOCK_PROMPT, 'doomed pass');
    await s.page.waitForSelector(f.visible('#confirm-modal'));
    assert.equal(await f.text(s.page, '#confirm-ok'), 'Delete');
    assert.equal(await s.page.getAttribute('#confirm-ok', 'class'), 'btn danger');
    await confirm(s.page, first, false);
    await s.page.click('#btn-delete-wallet');
    await confirm(s.page, first, true);
    await s.page.waitForSelector(f.visible('#confirm-modal'));
    assert.equal(await s.page.getAttribute('#confirm-ok', 'class'), 'btn danger');
    await confirm(s.page, second, false);
    assert.deepEqual(await s.wallet.rpc('listwallets'), ['doomed', 'survivor']);

    await s.page.click('#btn-delete-wallet');
    await confirm(s.page, first, true);
    await confirm(s.page, second, true);
    await s.page.waitForSelector(f.visible('#login-screen'), { timeout: 20000 });
    await f.waitText(s.page, '#login-status', /^Select a wallet$/);
    assert.deepEqual(await s.page.locator('.wallet-item-name').allTextContents(), ['survivor']);
    assert.deepEqual(await s.wallet.rpc('listwallets'), ['survivor']);
    assert.equal(await s.page.evaluate(() => localStorage.getItem('biometric_doomed')), null);
    const del = sent.filter((b) => b.cmd === 'biometric_delete');
    assert.deepEqual(del.map((b) => b.args), [{ wallet: 'doomed' }]);
    const deletes = sent.filter((b) => b.cmd === 'rpc_call' && b.args.method === 'deletewallet');
    assert.deepEqual(deletes.map((b) => b.args.wallet), ['doomed']);
  });
});
