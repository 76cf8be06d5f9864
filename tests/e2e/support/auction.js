// Auctions on the development node, driven by its own RPC (for the parts a test
// does not walk through the page), and the name page as a user reaches it.
'use strict';
const assert = require('node:assert/strict');
const h = require('./harness');
const f = require('./flows');

// Wallets made at the node, each given spendable block rewards.
async function makeWallets(w, names) {
  const out = {};
  for (const name of names) {
    const made = await w.rpc('createwallet', [name]);
    out[name] = { mnemonic: made.mnemonic, address: (await w.rpc('getwalletinfo', [], name)).address };
  }
  for (const name of names) await w.rpc('generatetoaddress', [2, out[name].address]);
  await w.rpc('generatetoaddress', [5, out[names[0]].address]);  // past the coinbase maturity
  return out;
}

// A web host in `s` with its node up and these wallets funded (see makeWallets).
async function startWithWallets(s, names) {
  s.wallet = await new h.Wallet({}).start();
  await s.wallet.waitForNode();
  return makeWallets(s.wallet, names);
}

async function mine(w, count, address) {
  await w.rpc('generatetoaddress', [count, address]);
}

async function nameState(w, name) {
  return (await w.rpc('getnameinfo', [name])).state;
}

// Mines one block at a time until the node reports the name in `state`.
async function mineUntil(w, name, state, address, max = 12) {
  for (let i = 0; i < max; i++) {
    if ((await nameState(w, name)) === state) return;
    await mine(w, 1, address);
  }
  assert.equal(await nameState(w, name), state, `${name} never reached ${state}`);
}

// A whole auction won by `wallet` through the node alone: the name ends registered to it.
async function registerByRpc(w, wallet, name, address) {
  await w.rpc('sendopen', [name], wallet);
  await mineUntil(w, name, 'BIDDING', address);
  await w.rpc('sendbid', [name, 1, 2], wallet);
  await mineUntil(w, name, 'REVEAL', address);
  await w.rpc('sendreveal', [name], wallet);
  await mineUntil(w, name, 'CLOSED', address);
  await w.rpc('sendregister', [name], wallet);
  await mine(w, 1, address);
  assert.equal((await w.rpc('getnameinfo', [name], wallet)).registered, true);
}

async function login(page, wallet) {
  await f.reachWalletList(page);
  await page.click(`.wallet-item[data-name="${wallet}"]`);
  await f.waitForWalletOpen(page, wallet);
}

// Opens a name page through the title-bar search, as a user does.
async function openName(page, name) {
  await page.fill('#global-name-search', name);
  await page.press('#global-name-search', 'Enter');
  await f.waitText(page, '#nd-title', new RegExp(`^${name.replace(/[.]/g, '\\.')} `));
  await page.waitForSelector('#nd-info .zb-stats');
}

// The state badge of the name page (the first badge of the first stat cell).
async function badge(page) {
  return (await page.locator('#nd-info .zb-stat').first().locator('.badge').first().textContent()) || '';
}

async function waitBadge(page, text, timeout = 20000) {
  await page.waitForFunction((t) => {
    const b = document.querySelector('#nd-info .zb-stat .badge');
    return !!b && b.textContent === t;
  }, text, { timeout });
}

// The stat cells of the info card as [label, text] pairs.
async function cells(page) {
  return page.locator('#nd-info .zb-stat').evaluateAll((els) => els.map((e) => [
    e.querySelector('.zb-stat-label').textContent, e.querySelector('.zb-stat-value').textContent.trim(),
  ]));
}

// Answers the next confirmation: its message must be `message`.
async function confirm(page, message, accept = true) {
  await f.answerConfirm(page, message, accept);
}

async function toast(page, title) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('.toast-title')).some((x) => x.textContent === t),
    title, { timeout: 20000 });
}

module.exports = { makeWallets, startWithWallets, mine, mineUntil, nameState, registerByRpc, login, openName, badge, waitBadge, cells, confirm, toast, h, f };
