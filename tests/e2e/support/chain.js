// Moves the development node's chain along for the browser tests: mining, paying a
// wallet an exact amount, and walking a name through its auction, all through the
// host's rpc_call as the page would send it.
'use strict';

async function addressOf(w, wallet) {
  return String((await w.rpc('getwalletinfo', [], wallet)).address);
}

async function mine(w, count, address) {
  return w.rpc('generatetoaddress', [count, address], null);
}

// Pays `coins` (a decimal string or number of whole QLN) from `from` to `to`, confirmed.
async function pay(w, from, to, coins, minerAddress) {
  const built = await w.rpc('createtx', ['none', to, coins, false], from);
  const signed = await w.rpc('signtx', [built.pstx], from);
  const sent = await w.rpc('broadcasttx', [signed.pstx], null);
  await mine(w, 1, minerAddress);
  return sent.txid;
}

async function nameState(w, name) {
  return String((await w.rpc('getnameinfo', [name], null)).state);
}

// Mines one block at a time until the name reaches `state`.
async function mineUntil(w, name, state, minerAddress, limit = 30) {
  for (let i = 0; i < limit; i++) {
    if ((await nameState(w, name)) === state) return;
    await mine(w, 1, minerAddress);
  }
  throw new Error(`${name} did not reach ${state}: still ${await nameState(w, name)}`);
}

// Opens an auction for `name` and places `bids` ([bid, lockup] in whole QLN) for `wallet`;
// leaves the name in BIDDING with the bids confirmed.
async function openAndBid(w, wallet, name, bids, minerAddress) {
  await w.rpc('sendopen', [name], wallet);
  await mine(w, 1, minerAddress);
  await mineUntil(w, name, 'BIDDING', minerAddress);
  for (const [bid, lockup] of bids) await w.rpc('sendbid', [name, bid, lockup], wallet);
  await mine(w, 1, minerAddress);
}

// A name won and registered by `wallet`.
async function registerName(w, wallet, name, minerAddress) {
  await openAndBid(w, wallet, name, [[5, 10]], minerAddress);
  await mineUntil(w, name, 'REVEAL', minerAddress);
  await w.rpc('sendreveal', [name], wallet);
  await mine(w, 1, minerAddress);
  await mineUntil(w, name, 'CLOSED', minerAddress);
  await w.rpc('sendregister', [name], wallet);
  await mine(w, 1, minerAddress);
}

module.exports = { addressOf, mine, pay, nameState, mineUntil, openAndBid, registerName };
