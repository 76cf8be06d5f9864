// Steps through the page as a user would, shared by the browser tests.
'use strict';
const assert = require('node:assert/strict');

const visible = (sel) => `${sel}:not(.hidden)`;

async function text(page, sel) {
  return (await page.locator(sel).textContent()) || '';
}

async function waitText(page, sel, pattern, timeout = 20000) {
  await page.waitForFunction(({ sel, src, flags }) => {
    const e = document.querySelector(sel);
    return !!e && new RegExp(src, flags).test(e.textContent || '');
  }, { sel, src: pattern.source, flags: pattern.flags }, { timeout, polling: 50 });
}

// From load to the wallet list, skipping the resolving wizard when it is offered.
async function reachWalletList(page, timeout = 30000) {
  await page.waitForSelector(`${visible('#setup-screen')}, ${visible('#login-screen')}`, { timeout });
  if (await page.locator(visible('#setup-screen')).count()) await page.click('#btn-setup-skip');
  await page.waitForSelector(visible('#login-screen'), { timeout });
  await waitText(page, '#login-status', /^(Select a wallet|No wallets found\. Create one to get started\.)$/, timeout);
  await page.waitForSelector(visible('#login-actions'));
}

// What the page is telling the user now: its status lines and toasts.
async function shownMessages(page) {
  return page.evaluate(() => [...document.querySelectorAll('.error-msg, .success-msg, .toast')]
    .filter((e) => e.getClientRects().length > 0 && e.textContent.trim())
    .map((e) => `${e.id || e.className}: ${e.textContent.trim()}`)).catch((e) => [`(could not read the page: ${e.message})`]);
}

async function answerConfirm(page, message, accept) {
  try {
    // The page may ask the node a thing or two first (a recipient, the records).
    await page.waitForSelector(visible('#confirm-modal'), { timeout: 60000 });
  } catch (e) {
    e.message += `\nno confirmation for ${JSON.stringify(message)}; the page shows: ${JSON.stringify(await shownMessages(page))}`;
    throw e;
  }
  assert.equal(await text(page, '#confirm-msg'), message);
  await page.click(accept ? '#confirm-ok' : '#confirm-cancel');
  await page.waitForSelector('#confirm-modal.hidden', { state: 'attached' });
}

async function answerPassphrase(page, message, value) {
  await page.waitForSelector(visible('#unlock-modal'));
  await waitText(page, '#unlock-modal .confirm-dialog-msg', new RegExp(`^${message}$`));
  await page.fill('#unlock-passphrase', value);
  await page.press('#unlock-passphrase', 'Enter');
  // The next prompt may reuse the dialog at once; wait until this one has settled.
  await page.waitForFunction((m) => document.getElementById('unlock-modal').classList.contains('hidden') ||
    document.querySelector('#unlock-modal .confirm-dialog-msg').textContent !== m, message);
}

// The new-passphrase dialog: its two texts, the passphrase typed twice, then Enter.
async function answerNewPassphrase(page, message, repeatMessage, value, repeat = value) {
  await page.waitForSelector(visible('#new-passphrase-modal'));
  assert.equal(await text(page, '#new-passphrase-msg'), message);
  assert.equal(await text(page, '#new-passphrase-repeat-msg'), repeatMessage);
  await page.fill('#new-passphrase', value);
  await page.fill('#new-passphrase-repeat', repeat);
  await page.press('#new-passphrase-repeat', 'Enter');
  await page.waitForSelector('#new-passphrase-modal.hidden', { state: 'attached' });
}

async function waitForWalletOpen(page, name) {
  await page.waitForSelector(visible('#app'));
  await page.waitForFunction(() => document.getElementById('app').style.opacity === '1', null, { timeout: 20000 });
  assert.equal(await text(page, '#sidebar-wallet-name'), name);
}

// Creates a wallet through the login card; returns its recovery words.
async function createWallet(page, name, passphrase) {
  await page.click('#btn-create-wallet');
  await page.waitForSelector(visible('#login-page-create'));
  await page.fill('#new-wallet-name', name);
  await page.click('#btn-login-submit');
  await page.waitForSelector(visible('#login-page-mnemonic'), { timeout: 20000 });
  const words = await page.locator('.mnemonic-word').allTextContents();
  await page.click('#btn-mnemonic-done');
  await waitForWalletOpen(page, name);
  await answerConfirm(page, 'Set a passphrase to protect your wallet?', !!passphrase);
  if (passphrase) {
    await answerNewPassphrase(page, 'Choose a passphrase', 'Confirm passphrase', passphrase);
    // Encryption, then the unlock that spares the user a second typing.
    await waitText(page, '#wallet-info-encryption', /^Encrypted \(unlocked\)$/);
  }
  return words;
}

// Logs out and waits until the wallet list has been read afresh and faded in.
async function logout(page) {
  await page.click('#btn-logout');
  await page.waitForFunction(() => document.getElementById('app').classList.contains('hidden') &&
    !document.getElementById('login-screen').classList.contains('hidden') &&
    document.getElementById('login-screen').style.opacity === '', null, { timeout: 30000 });
  await waitText(page, '#login-status', /^Select a wallet$/);
}

// Stops the page's clock just ahead of its current time. The clock keeps running
// while the page's time is read, so on a busy machine the chosen moment can
// already be past: read it again then.
async function pauseClock(page) {
  for (let attempt = 0; ; attempt++) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 10);
      return;
    } catch (e) {
      if (attempt >= 50 || !/fast-forward to the past/.test(String(e))) throw e;
    }
  }
}

module.exports = {
  pauseClock,
  visible, text, waitText, reachWalletList, answerConfirm, answerPassphrase, answerNewPassphrase, waitForWalletOpen,
  createWallet, logout,
};
