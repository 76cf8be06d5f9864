// Wallet creation, import from 24 words and multisig creation through the
// login card, against the real host and the development node.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

async function start(s) {
  s.wallet = await new h.Wallet({}).start();
  s.page = await h.openPage(s.wallet);
  await f.reachWalletList(s.page);
}

test('create a wallet: recovery phrase shown once, encrypted, logout and login again', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s);
    assert.equal(await f.text(s.page, '#login-status'), 'No wallets found. Create one to get started.');
    const words = await f.createWallet(s.page, 'daily', 'correct horse');
    assert.equal(words.length, 24);
    assert.ok(words.every((w) => /^[a-z]+$/.test(w)), words.join(' '));
    // Once confirmed, the phrase is gone from the document.
    assert.equal(await s.page.locator('.mnemonic-word').count(), 0);
    assert.equal(await s.page.inputValue('#mnemonic-raw'), '');
    assert.equal(await s.page.evaluate((p) => document.documentElement.outerHTML.includes(p), words.join(' ')), false);
    const info = await s.wallet.rpc('getwalletinfo', [], 'daily');
    assert.equal(info.encrypted, true);
    assert.equal(info.unlocked, true);
    assert.equal(await s.page.inputValue('#unlock-passphrase'), '');

    await f.logout(s.page);
    assert.equal((await s.wallet.rpc('getwalletinfo', [], 'daily')).unlocked, false);
    assert.deepEqual(await s.page.locator('.wallet-item-name').allTextContents(), ['daily']);
    await s.page.click('.wallet-item');
    await f.waitForWalletOpen(s.page, 'daily');
    assert.match(await f.text(s.page, '#balance'), /0\.00/);
  });
});

test('import from 24 words: a pasted phrase spreads over the grid, capitals are sent lower-cased', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s);
    const source = await s.wallet.rpc('createwallet', ['source'], null);
    const phrase = String(source.mnemonic);
    const words = phrase.split(' ');
    assert.equal(words.length, 24);
    await s.page.reload();
    await f.reachWalletList(s.page);
    await s.page.click('#btn-import-wallet');
    await s.page.waitForSelector(f.visible('#login-page-create'));
    assert.equal(await s.page.locator('.import-word').count(), 24);
    assert.equal(await f.text(s.page, '#btn-login-submit'), 'Import');

    const paste = (idx, text) => s.page.evaluate(({ idx, text }) => {
      const field = document.querySelector(`.import-word[data-idx="${idx}"]`);
      field.focus();
      const dt = new DataTransfer();
      dt.setData('text/plain', text);
      field.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, { idx, text });
    const values = () => s.page.locator('.import-word').evaluateAll((els) => els.map((e) => e.value));

    // 30 words from the first field: 24 kept, the rest dropped.
    await paste(0, `  ${words.join('\n')} extra1 extra2 extra3 extra4 extra5 extra6 `);
    assert.deepEqual(await values(), words);
    // Space moves to the next field instead of typing.
    await s.page.fill('.import-word[data-idx="3"]', '');
    await s.page.focus('.import-word[data-idx="3"]');
    await s.page.keyboard.press('Space');
    assert.equal(await s.page.evaluate(() => document.activeElement.getAttribute('data-idx')), '4');
    await s.page.fill('#new-wallet-name', 'restored');
    await s.page.click('#btn-login-submit');
    await f.waitText(s.page, '#login-form-status', /^Fill in all 24 words\.$/);
    await s.page.fill('.import-word[data-idx="3"]', words[3].toUpperCase());
    await s.page.click('#btn-login-submit');
    await f.waitForWalletOpen(s.page, 'restored');
    await f.answerConfirm(s.page, 'Set a passphrase to protect your wallet?', false);
    assert.equal(await s.page.locator('.import-word').count(), 0);
    const a = await s.wallet.rpc('getwalletinfo', [], 'source');
    const b = await s.wallet.rpc('getwalletinfo', [], 'restored');
    assert.equal(b.address, a.address);
  });
});

test('create a 2-of-3 multisig wallet, with the checks before it', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s);
    // Two cosigners made at the node, each with the xpub it shares.
    const xpubs = [];
    for (const name of ['cos-a', 'cos-b']) {
      await s.wallet.rpc('createwallet', [name], null);
      const info = await s.wallet.rpc('getwalletinfo', [], name);
      xpubs.push(String(info.xpub || ''));
    }
    assert.ok(xpubs.every(Boolean), `cosigner keys: ${JSON.stringify(xpubs)}`);
    await s.page.reload();
    await f.reachWalletList(s.page);
    await s.page.click('#btn-create-multisig');
    await s.page.waitForSelector(f.visible('#login-page-multisig'));
    const options = await s.page.locator('#ms-key-source option').allTextContents();
    assert.equal(options[0], 'Generate new key');
    assert.ok(options.includes('Use key from "cos-a"'), options.join('|'));

    const submit = async (expect) => {
      await s.page.click('#btn-ms-submit');
      await f.waitText(s.page, '#ms-form-status', expect);
    };
    await submit(/^Enter a wallet name\.$/);
    await s.page.fill('#ms-wallet-name', 'vault');
    await s.page.fill('#ms-m', '0');
    await submit(/^Enter a valid number of required signatures\.$/);
    await s.page.fill('#ms-m', '3');
    await submit(/^Add at least one cosigner xpub\.$/);
    await s.page.fill('.ms-xpub-input >> nth=0', xpubs[0]);
    await submit(/^Required signatures \(3\) cannot exceed total signers \(2\)\.$/);
    await s.page.click('#btn-ms-add-xpub');
    assert.equal(await s.page.getAttribute('.ms-xpub-input >> nth=1', 'placeholder'), 'Cosigner 2 xpub...');
    await s.page.fill('.ms-xpub-input >> nth=1', xpubs[1]);
    await s.page.fill('#ms-m', '2');
    await s.page.click('#btn-ms-submit');
    await f.waitText(s.page, '#ms-form-status', /Multisig wallet created\./);
    const info = await s.wallet.rpc('getwalletinfo', [], 'vault');
    assert.equal(info.type, 'multisig');
    assert.equal(Number(info.m), 2);
    assert.equal(Number(info.n), 3);
    await s.page.click('#btn-ms-done');
    await s.page.waitForSelector(f.visible('#login-page-main'));
    await s.page.waitForSelector('.wallet-item[data-name="vault"]');
    // The form is whole again for the next time.
    await s.page.waitForSelector('#btn-ms-add-xpub:not(.hidden)', { state: 'attached' });
    assert.equal(await s.page.locator('#btn-ms-done').count(), 0);
  });
});

test('hostile wallet names and node errors show as literal text', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await start(s);
    const hostile = `<img src=x onerror="window.__pwned=1">'&amp;`;
    // The user's own input: the node refuses the name, the page shows its reason as text.
    await s.page.click('#btn-create-wallet');
    await s.page.waitForSelector(f.visible('#login-page-create'));
    await s.page.fill('#new-wallet-name', hostile);
    await s.page.click('#btn-login-submit');
    await f.waitText(s.page, '#login-form-status', /^Invalid wallet name/);
    assert.equal(await s.page.locator('#login-page-create img').count(), 0);
    await s.page.click('#btn-login-back');
    await s.page.waitForSelector(f.visible('#login-page-main'));

    // Names and errors from the node, answered in its place.
    const evil = '<img src=x onerror="window.__pwned=2">';
    let failList = false;
    await h.interceptInvoke(s.page, (cmd, args) => {
      if (cmd !== 'rpc_call' || args.method !== 'listwallets') return undefined;
      return { ok: failList ? { error: evil } : { result: ['plain', hostile] } };
    });
    await s.page.reload();
    await f.reachWalletList(s.page);
    assert.deepEqual(await s.page.locator('.wallet-item-name').allTextContents(), ['plain', hostile]);
    assert.equal(await s.page.locator('#wallet-list img').count(), 0);
    await s.page.click('.wallet-item >> nth=1');
    await f.waitForWalletOpen(s.page, hostile);

    failList = true;
    await s.page.reload();
    await s.page.waitForSelector(`${f.visible('#setup-screen')}, ${f.visible('#login-screen')}`);
    if (await s.page.locator(f.visible('#setup-screen')).count()) await s.page.click('#btn-setup-skip');
    await f.waitText(s.page, '#login-status', /onerror/);
    assert.equal(await f.text(s.page, '#login-status'), evil);
    assert.equal(await s.page.locator('#login-screen img:not(.brand-mark)').count(), 0);
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
  });
});
