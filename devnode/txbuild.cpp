/*
 * Builds, funds and signs the wallet's transactions. build_action handles a plain payment itself
 * and hands name actions to name_pairs, which pairs each covenant output with the coin it
 * continues, using due to find the coins an action applies to. fund then places paired inputs and
 * outputs at matching positions, adds the wallet's largest spendable coins until outputs and fee
 * are covered, and returns change to the primary address. sign_tx signs each input with any key
 * the wallet holds and reports the smallest signature count over the inputs.
 */
#include "txbuild.h"

#include <algorithm>

#include "address.h"
#include "names.h"
#include "util/json_read.h"

namespace qnd {

// A flat part plus a charge per input and per output; 2 inputs and 3 outputs cost 1000 + 600 + 600
// = 2200.
std::int64_t fee_for(std::size_t inputs, std::size_t outputs) {
  return 1000 + 300 * static_cast<std::int64_t>(inputs) + 200 * static_cast<std::int64_t>(outputs);
}

// In a multisig wallet, an address with no single key of its own is spent as M of the wallet's
// keys; any other coin becomes a one-key input, with an empty key when pubkey_of finds none.
static TxIn input_for(const Wallet& w, const Coin& c) {
  TxIn in;
  in.hash = c.txid;
  in.index = c.index;
  in.value = c.out.value;
  in.address = c.out.address;
  auto single = w.pubkey_of(c.out.address);
  if (w.multisig() && !single) {
    in.kind = "multisig";
    in.m = w.m();
    in.keys = w.multisig_keys();
  } else {
    in.kind = "key";
    in.keys = {single.value_or("")};
  }
  return in;
}

Result<Tx> fund(const Node& node, const Wallet& w, std::vector<NamePair> pairs, std::vector<TxOut> outs,
                int subtract_from) {
  Tx tx;
  std::set<std::string> used;
  std::int64_t have = 0, want = 0;
  // Each paired coin is spent and marked used, so the funding loop below cannot add it a second
  // time.
  for (auto& p : pairs) {
    if (p.coin) {
      tx.in.push_back(input_for(w, *p.coin));
      used.insert(p.coin->key());
      have += p.coin->out.value;
    }
  }
  // Covenant coins sit at the positions of the outputs that continue them.
  std::vector<TxOut> with_coin, without_coin;
  for (auto& p : pairs) (p.coin ? with_coin : without_coin).push_back(p.out);
  for (auto& o : with_coin) tx.out.push_back(o);
  // subtract_from indexes the extra outs, so it is shifted past the pair outputs: with one paired
  // and one unpaired output, 0 becomes 2.
  if (subtract_from >= 0) subtract_from += static_cast<int>(tx.out.size() + without_coin.size());
  for (auto& o : without_coin) tx.out.push_back(o);
  for (auto& o : outs) tx.out.push_back(o);
  for (auto& o : tx.out) want += o.value;

  std::vector<const Coin*> spendable;
  const int next = node.chain.height() + 1;
  for (auto* c : node.chain.coins_of(w.addresses())) {
    // Only plain and REDEEM coins fund a transaction, and only when they are unspent, mature at
    // the next block, not already spent here and of positive value; the largest go first, ties by
    // key.
    const std::string& t = c->out.cov.type;
    if ((t == "NONE" || t == "REDEEM") && c->spent_by.empty() && node.chain.mature(*c, next) &&
        !used.count(c->key()) && c->out.value > 0)
      spendable.push_back(c);
  }
  std::sort(spendable.begin(), spendable.end(), [](const Coin* a, const Coin* b) {
    if (a->out.value != b->out.value) return a->out.value > b->out.value;
    return a->key() < b->key();
  });
  std::size_t next_coin = 0;
  while (true) {
    // The fee counts one extra output for change. For a 5000 payment and a 10000 coin, 0 inputs
    // need 5000 + 1400, so the coin is added; then the fee is 1700, the need 6700 and the change
    // 3300.
    std::int64_t fee = fee_for(tx.in.size(), tx.out.size() + 1);
    std::int64_t need = subtract_from >= 0 ? want : want + fee;
    if (have >= need) {
      Tx done = tx;
      std::int64_t change = have - need;
      // When subtracting, the inputs cover only the outputs and the fee comes off the chosen
      // output, which must exceed it: 1500 against a fee of 1700 is refused.
      if (subtract_from >= 0) {
        if (done.out[static_cast<std::size_t>(subtract_from)].value <= fee)
          return err("amount is too small to pay the fee");
        done.out[static_cast<std::size_t>(subtract_from)].value -= fee;
      }
      // Change is added only when positive, and done.fee comes out as have minus the outputs,
      // which equals fee in both modes.
      if (change > 0) done.out.push_back({w.primary_address(), change, {}});
      std::int64_t total_out = 0;
      for (auto& o : done.out) total_out += o.value;
      done.fee = have - total_out;
      return done;
    }
    if (next_coin >= spendable.size()) return err("insufficient funds");
    tx.in.push_back(input_for(w, *spendable[next_coin]));
    have += spendable[next_coin]->out.value;
    ++next_coin;
  }
}

namespace {

// Returns the name's owner coin only when it exists, is unspent and pays an address of this
// wallet.
const Coin* owner_coin(Node& node, Wallet& w, const std::string& name) {
  auto* rec = node.chain.name(name);
  if (!rec || rec->owner.empty()) return nullptr;
  auto* c = node.chain.coin(rec->owner);
  if (!c || !w.is_mine(c->out.address) || !c->spent_by.empty()) return nullptr;
  return c;
}

// No argument or null means an empty record list; a string is parsed as JSON, and any other JSON
// value is taken as it is.
json resource_param(const json& params, std::size_t i) {
  if (params.size() <= i || params[i].is_null()) return json{{"records", json::array()}};
  const json& r = params[i];
  if (r.is_string()) {
    // Held to the depth every outside document is: the resource is printed to
    // measure it, and printing recurses.
    auto parsed = quorlane::parse_json_bounded(r.get<std::string>());
    if (!parsed) throw RpcError{-32602, "resource is not valid JSON"};
    return std::move(*parsed);
  }
  return r;
}

std::string str_param(const json& params, std::size_t i, const char* what) {
  if (params.size() <= i || !params[i].is_string()) throw RpcError{-32602, std::string("missing ") + what};
  return params[i].get<std::string>();
}

}  // namespace

// Finds the wallet's confirmed, unspent coins that the given action can continue at the current
// height, as (name, coin) pairs. current means the coin was made in the name's present auction
// rather than an earlier one.
std::vector<std::pair<std::string, const Coin*>> due(Node& node, Wallet& w, const std::string& action) {
  std::vector<std::pair<std::string, const Coin*>> out;
  const int h = node.chain.height();
  for (auto* c : node.chain.coins_of(w.addresses())) {
    if (!c->spent_by.empty() || c->height < 0) continue;
    const std::string& t = c->out.cov.type;
    const std::string& name = c->out.cov.name;
    auto* rec = node.chain.name(name);
    if (!rec) continue;
    auto v = node.chain.view_of(*rec, h);
    const bool current = c->height >= rec->open_height;
    // A bid can be revealed only in REVEAL and only with its value known; a bid whose value is
    // unknown is due for repair during BIDDING or REVEAL.
    if (t == "BID" && current && (v.state == "REVEAL" || v.state == "BIDDING")) {
      bool known = w.bid_values().count(c->out.cov.blind) > 0;
      if (action == "reveal" && known && v.state == "REVEAL") out.emplace_back(name, c);
      if (action == "repair" && !known) out.emplace_back(name, c);
    } else if (t == "REVEAL") {
      // The winning reveal of a closed, unregistered auction goes to register and is held back
      // from redeem; every other reveal is redeemable once its auction is past REVEAL or belongs
      // to an earlier auction.
      bool winner = current && v.winner && v.winner->outpoint == c->key();
      bool closed = !current || (v.state != "OPENING" && v.state != "BIDDING" && v.state != "REVEAL");
      if (action == "register" && winner && v.state == "CLOSED" && !v.registered) out.emplace_back(name, c);
      if (action == "redeem" && closed && !(winner && v.state == "CLOSED" && !v.registered))
        out.emplace_back(name, c);
    } else if (rec->owner == c->key() && v.registered) {
      if (action == "finalize" && v.state == "TRANSFER" &&
          h >= rec->transfer_height + node.chain.params().transfer_lockup)
        out.emplace_back(name, c);
      if (action == "renew" && v.state == "CLOSED" &&
          v.expiration - h <= std::max(1, node.chain.params().renewal_window / 4))
        out.emplace_back(name, c);
    }
  }
  // Sorted by name and then outpoint key, so callers see a fixed order.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->key() < b.second->key();
  });
  return out;
}

// The view v is read once and serves both the state checks and the error messages.
Result<std::vector<NamePair>> name_pairs(Node& node, Wallet& w, const std::string& action,
                                         const std::string& name, const json& params) {
  if (!valid_name(name)) return err("invalid name \"" + name + "\"");
  const std::string addr = w.primary_address();
  std::vector<NamePair> pairs;
  auto cov = [&](const std::string& type) {
    Covenant c;
    c.type = type;
    c.name = name;
    return c;
  };
  auto v = node.chain.view(name);
  auto state_err = [&](const std::string& what) {
    return err("Invalid covenant: " + what + " (state: " + v.state + ")");
  };
  if (action == "open") {
    Covenant c = cov("OPEN");
    if (params.size() > 0 && params[0].is_string()) c.proof = params[0].get<std::string>();
    pairs.push_back({nullptr, {addr, 0, c}});
  } else if (action == "bid") {
    // Checks run in this order: both amounts parse, the lockup covers the bid, the bid meets the
    // minimum, the name is in BIDDING, and then a nonce is derived. The output carries the lockup,
    // while the bid value is committed to only through the blind.
    auto bid_opt = params.size() > 0 ? parse_qln(params[0]) : std::nullopt;
    auto lockup_opt = params.size() > 1 ? parse_qln(params[1]) : std::nullopt;
    if (!bid_opt || !lockup_opt) throw RpcError{-32602, "bid and lockup must be whole-QLN amounts"};
    const std::int64_t bid_value = *bid_opt, lockup = *lockup_opt;
    if (lockup < bid_value) return err("lockup must be at least the bid value");
    if (bid_value < minimum_bid(name)) return err("bid is below the minimum bid");
    if (v.state != "BIDDING") return state_err("name is not in bidding");
    auto nonce = w.bid_nonce(name, addr);
    if (!nonce) return err(nonce.error());
    Covenant c = cov("BID");
    c.blind = blind_of(bid_value, *nonce);
    // Known from the start, so a bid finished by cosigners can still be revealed.
    w.bid_values()[c.blind] = bid_value;
    pairs.push_back({nullptr, {addr, lockup, c}});
  } else if (action == "reveal" || action == "redeem" || action == "register" || action == "renew" ||
             action == "finalize") {
    // Every due coin for this name becomes a pair, so one call acts on all of the wallet's bids or
    // reveals on it. A reveal's output carries the bid value, and what the lockup held above it
    // returns as change; at cannot miss, because due offers reveals only for known blinds.
    for (auto& [n, coin] : due(node, w, action)) {
      if (n != name) continue;
      Covenant c = cov(action == "reveal"     ? "REVEAL"
                       : action == "redeem"   ? "REDEEM"
                       : action == "register" ? "REGISTER"
                       : action == "renew"    ? "RENEW"
                                              : "FINALIZE");
      std::int64_t value = coin->out.value;
      std::string to = coin->out.address;
      if (action == "reveal") {
        auto nonce = w.bid_nonce(name, coin->out.address);
        if (!nonce) return err(nonce.error());
        value = w.bid_values().at(coin->out.cov.blind);
        c.nonce = hex(*nonce);
      } else if (action == "register") {
        // The name's coin keeps the auction price, and what the winning reveal held above it
        // returns as change.
        value = v.price;
        c.resource = resource_param(params, 0);
      } else if (action == "finalize") {
        to = node.chain.name(name)->transfer_to;
      }
      pairs.push_back({coin, {to, value, c}});
    }
    // With no due coin, the error names the action; renew takes the last branch.
    if (pairs.empty()) {
      if (action == "reveal") return state_err("no bids to reveal");
      if (action == "redeem") return state_err("no bids to redeem");
      if (action == "register") return state_err("name is not registrable by this wallet");
      if (action == "finalize") return state_err("no transfer ready to finalize");
      return state_err("name cannot be renewed");
    }
  } else if (action == "update" || action == "transfer" || action == "revoke") {
    // Update, transfer and revoke continue the owner coin to its own address with its own value; a
    // transfer's recipient goes in the covenant and must decode with this network's prefix.
    const Coin* coin = owner_coin(node, w, name);
    if (!coin) return state_err("name is not owned by this wallet");
    Covenant c = cov(action == "update" ? "UPDATE" : action == "transfer" ? "TRANSFER" : "REVOKE");
    if (action == "update") {
      c.resource = resource_param(params, 0);
      if (params.size() > 1 && params[1].is_object())
        c.auction_subdomains = params[1].value("auctionSubdomains", false);
    } else if (action == "transfer") {
      c.to = str_param(params, 0, "recipient address");
      if (!decode_address(address_prefix(node.opts.network), c.to)) return err("invalid address " + c.to);
    }
    pairs.push_back({coin, {coin->out.address, coin->out.value, c}});
  } else {
    throw RpcError{-32602, "unknown action \"" + action + "\""};
  }
  return pairs;
}

// Action none is a plain payment: argument 0 is the address, argument 1 a positive amount, and
// argument 2 an optional flag that takes the fee from that output. Other actions read the name
// from argument 0 and pass the rest to name_pairs.
Result<Tx> build_action(Node& node, Wallet& w, const std::string& action, const json& params) {
  if (action == "none") {
    std::string to = str_param(params, 0, "address");
    if (!decode_address(address_prefix(node.opts.network), to)) return err("invalid address " + to);
    auto amount = params.size() > 1 ? parse_qln(params[1]) : std::nullopt;
    if (!amount || *amount <= 0) throw RpcError{-32602, "amount must be a positive whole-QLN amount"};
    bool subtract = params.size() > 2 && params[2].is_boolean() && params[2].get<bool>();
    return fund(node, w, {}, {{to, *amount, {}}}, subtract ? 0 : -1);
  }
  std::string name = str_param(params, 0, "name");
  auto pairs = name_pairs(node, w, action, name, json(params.begin() + 1, params.end()));
  if (!pairs) return err(pairs.error());
  return fund(node, w, std::move(*pairs), {});
}

Result<int> sign_tx(const Wallet& w, Tx& tx) {
  // One digest serves every input, and adding signatures leaves it unchanged because sighash
  // leaves them out.
  const Bytes digest = sighash(tx);
  // The wallet's keys are the account key of a multisig wallet, each address's key and the swap
  // key.
  std::set<std::string> mine;
  if (w.multisig()) mine.insert(w.account_pubkey());
  for (auto& a : w.addresses())
    if (auto pk = w.pubkey_of(a)) mine.insert(*pk);
  mine.insert(w.swap_pubkey());
  bool any = false;
  for (auto& in : tx.in) {
    std::vector<std::string> keys = in.keys;
    // A swap input is signed with the claim or refund key its branch names; one whose script does
    // not parse is skipped.
    if (in.kind == "htlc") {
      auto script = unhex(in.script);
      auto h = script ? parse_htlc(*script) : std::nullopt;
      if (!h) continue;
      keys = {hex(in.branch == "claim" ? h->claim_key : h->refund_key)};
    }
    for (auto& k : keys) {
      if (!mine.count(k)) continue;
      any = true;
      auto seed = w.seed_for(k);
      if (!seed) return err(seed.error());
      in.sigs[k] = hex(sign(*seed, digest));
    }
  }
  // When no key matched and the wallet is locked, the wallet is reported as locked; an earlier
  // failing seed_for has already stopped signing with its own error.
  if (!any && !tx.in.empty() && w.locked()) return err("wallet is locked");
  return signature_floor(tx);
}

// The smallest count of valid signatures over the inputs, or 0 with no inputs: counts of 2, 1 and
// 3 give 1.
int signature_floor(const Tx& tx) {
  const Bytes digest = sighash(tx);
  int floor = -1;
  for (auto& in : tx.in) {
    int have = count_signatures(tx, in, digest).have;
    floor = floor < 0 ? have : std::min(floor, have);
  }
  return std::max(floor, 0);
}

}  // namespace qnd
