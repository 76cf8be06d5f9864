/*
 * Implements the JSON-RPC methods. answer_rpc_body checks the request envelope, dispatch finds the
 * method in a static table and runs it under node.mu, and each m_ handler reads positional
 * parameters through Args and reports problems by throwing RpcError through fail. answer_rpc_body
 * turns those exceptions into JSON-RPC error objects, and handle_rpc_body makes sure some JSON
 * reply comes back even if that fails. generatetoaddress is split in two: its handler only
 * validates the request under the lock, and dispatch then mines through mine_blocks after
 * releasing mu.
 */
#include "rpc.h"

#include <algorithm>
#include <thread>

#include "address.h"
#include "txbuild.h"
#include "words.h"

namespace qnd {

namespace fs = std::filesystem;

// fail always throws, and callers carry on after it as if it cannot return.
void fail(const std::string& message, int code) { throw RpcError{code, message}; }

// A missing parameter and an explicit null are treated alike, with code -32602.
const json& Args::at(std::size_t i, const char* what) const {
  if (i >= p.size() || p[i].is_null()) fail(std::string("missing parameter: ") + what, -32602);
  return p[i];
}
std::string Args::str(std::size_t i, const char* what) const {
  const json& v = at(i, what);
  if (!v.is_string()) fail(std::string(what) + " must be a string", -32602);
  return v.get<std::string>();
}
// Missing or null gives nothing, but a present non-string is an error naming the parameter's
// 1-based position.
std::optional<std::string> Args::opt_str(std::size_t i) const {
  if (i >= p.size() || p[i].is_null()) return std::nullopt;
  if (!p[i].is_string()) fail("parameter " + std::to_string(i + 1) + " must be a string", -32602);
  return p[i].get<std::string>();
}
// A float is accepted only when it is whole: 3.0 passes and 3.5 fails. checked_integer then
// converts the value, and an out-of-range conversion is reported the same way as a value outside
// [lo, hi].
std::int64_t Args::integer(std::size_t i, const char* what, std::int64_t lo, std::int64_t hi) const {
  const json& v = at(i, what);
  if (!v.is_number() || (v.is_number_float() && std::trunc(v.get<double>()) != v.get<double>()))
    fail(std::string(what) + " must be a whole number", -32602);
  std::int64_t n = 0;
  try {
    n = checked_integer<std::int64_t>(v, what);
  } catch (const BadNumber&) {
    fail(std::string(what) + " out of range", -32602);
  }
  if (n < lo || n > hi) fail(std::string(what) + " out of range", -32602);
  return n;
}
// The default is returned without a range check; only a value that is actually supplied must lie
// in [lo, hi].
std::int64_t Args::opt_integer(std::size_t i, std::int64_t dflt, std::int64_t lo, std::int64_t hi) const {
  if (i >= p.size() || p[i].is_null()) return dflt;
  return integer(i, "parameter", lo, hi);
}
// Follows parse_qln's rules, so "1.5", 1.5 and 2 are all accepted.
std::int64_t Args::qln(std::size_t i, const char* what) const {
  auto v = parse_qln(at(i, what));
  if (!v) fail(std::string(what) + " must be a whole-QLN amount", -32602);
  return *v;
}
bool Args::boolean(std::size_t i, bool dflt) const {
  if (i >= p.size() || p[i].is_null()) return dflt;
  if (!p[i].is_boolean()) fail("parameter " + std::to_string(i + 1) + " must be true or false", -32602);
  return p[i].get<bool>();
}

namespace {

using W = const std::optional<std::string>&;

bool valid_wallet_name(const std::string& n) {
  // Wallet names become directory names under wallets_dir. A leading dot is refused, so "." and
  // ".." cannot be names, and '/' is never among the allowed characters.
  if (n.empty() || n.size() > 64 || n.front() == '.') return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::string check_address(Node& node, const std::string& a) {
  if (!decode_address(address_prefix(node.opts.network), a)) fail("invalid address " + a, -5);
  return a;
}

// net is the value of the wallet's outputs minus the value of its inputs. Spending a 10 QLN coin
// with 3 QLN to another party and 6.9 QLN in change gives net −3.1, the fee included. The type is
// "receive" when no input belongs to the wallet, "send" when any output goes elsewhere, and "self"
// otherwise.
json tx_json_for(Node& node, const Wallet& w, const TxRecord& r) {
  std::int64_t in_mine = 0, out_mine = 0;
  bool from_me = false, to_others = false;
  for (auto& in : r.tx.in)
    if (w.is_mine(in.address)) {
      from_me = true;
      in_mine += in.value;
    }
  json covs = json::array();
  for (auto& o : r.tx.out) {
    if (w.is_mine(o.address))
      out_mine += o.value;
    else
      to_others = true;
    covs.push_back(o.cov.type == "NONE" ? std::string("NONE") : o.cov.type + " " + o.cov.name);
  }
  std::string type = !from_me ? "receive" : to_others ? "send" : "self";
  // A transaction at height 5 with the tip at 7 has 3 confirmations; an unconfirmed one has 0.
  int conf = r.height < 0 ? 0 : node.chain.height() - r.height + 1;
  return {{"txid", r.txid},
          {"timestamp", r.time},
          {"net", out_mine - in_mine},
          {"coinbase", r.tx.coinbase_height >= 0},
          {"covenants", covs},
          {"type", type},
          {"height", r.height},
          {"confirmations", conf},
          {"fee", r.tx.fee}};
}

// headers always equals blocks and verificationprogress is fixed at 1.0, because the chain is
// local.
json m_getblockchaininfo(Node& n, const Args&, W) {
  return {{"chain", n.opts.network},
          {"blocks", n.chain.height()},
          {"headers", n.chain.height()},
          {"bestblockhash", n.chain.tip().hash},
          {"verificationprogress", 1.0},
          {"version", "0.2.1-dev"},
          {"mediantime", n.chain.tip().time},
          {"difficulty", 1},
          {"pruned", false}};
}

json m_getblockcount(Node& n, const Args&, W) { return n.chain.height(); }

json m_getpeerinfo(Node& n, const Args&, W) {
  // Simulated peers: nothing is ever contacted.
  json out = json::array();
  for (int i = 0; i < n.opts.peers; ++i)
    out.push_back({{"id", i + 1},
                   {"addr", "simulated-peer-" + std::to_string(i + 1)},
                   {"inbound", false},
                   {"subver", "/qnd-dev/"},
                   {"startingheight", n.chain.height()}});
  return out;
}

json m_getmininginfo(Node& n, const Args&, W) {
  bool mining = !n.opts.miner_address.empty();
  return {{"blocks", n.chain.height()},
          {"cpus", std::max(1u, std::thread::hardware_concurrency())},
          {"minerThreads", mining ? std::max(1, n.opts.miner_threads) : n.opts.miner_threads},
          {"mining", mining},
          {"minerAddress", n.opts.miner_address},
          {"chain", n.opts.network},
          {"blockIntervalMs", n.opts.block_interval_ms}};
}

json m_listwallets(Node& n, const Args&, W) {
  json out = json::array();
  for (auto& [name, w] : n.wallets) out.push_back(name);
  return out;
}

json m_reconnect(Node&, const Args&, W) { return nullptr; }

json m_getprotocolparams(Node& n, const Args&, W) {
  const auto& p = n.chain.params();
  return {{"renewalWindow", p.renewal_window},   {"openPeriod", p.open_blocks},
          {"biddingPeriod", p.bidding_blocks},   {"revealPeriod", p.reveal_blocks},
          {"transferLockup", p.transfer_lockup}, {"coinbaseMaturity", p.coinbase_maturity},
          {"blockReward", p.block_reward}};
}

// With a phrase in the second parameter, check_phrase normalizes it or explains why it is
// rejected, and the imported wallet is rescanned to reveal used addresses. Otherwise a fresh
// phrase is made. The phrase is returned in both cases, and the wallet is saved before it is put
// in the map.
json m_createwallet(Node& n, const Args& p, W) {
  std::string name = p.str(0, "wallet name");
  if (!valid_wallet_name(name))
    fail("invalid wallet name: use up to 64 letters, digits, '-', '_' or '.'", -8);
  if (n.wallets.count(name)) fail("wallet \"" + name + "\" already exists", -4);
  std::string phrase;
  bool imported = false;
  if (auto words = p.opt_str(1)) {
    std::string why;
    auto norm = check_phrase(*words, &why);
    if (!norm) fail(why, -8);
    phrase = *norm;
    imported = true;
  } else {
    phrase = fresh_phrase();
  }
  Wallet w = Wallet::create(name, n.opts.network, json{{"kind", "mnemonic"}, {"phrase", phrase}});
  // rescan sets scan_height too; the next line sets it in both cases.
  if (imported) n.rescan(w);
  w.scan_height = n.chain.height();
  n.save_wallet(w);
  n.wallets.emplace(name, std::move(w));
  n.log.i("created wallet " + name + (imported ? " from its recovery phrase" : ""));
  return {{"name", name}, {"mnemonic", phrase}};
}

// Parses a comma-separated list of cosigner xpubs, then appends this wallet's own key. The
// uniqueness check, the 15-signer cap and m ≤ n all apply after that append, so two cosigners plus
// this wallet give n = 3 and allow m up to 3.
json m_createmultisigwallet(Node& n, const Args& p, W wallet) {
  std::string name = p.str(0, "wallet name");
  if (!valid_wallet_name(name))
    fail("invalid wallet name: use up to 64 letters, digits, '-', '_' or '.'", -8);
  if (n.wallets.count(name)) fail("wallet \"" + name + "\" already exists", -4);
  std::int64_t m = p.integer(1, "required signatures", 1, 15);
  std::string list = p.str(2, "cosigner keys");
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Blank items are skipped, so "a,,b" and a trailing comma both yield two keys.
    auto b = item.find_first_not_of(" \t\r\n"), e = item.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) {
      item = item.substr(b, e - b + 1);
      auto pk = Wallet::parse_xpub(item);
      if (!pk) fail("invalid xpub: " + item, -8);
      keys.push_back(hex(*pk));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (keys.empty()) fail("at least one cosigner key is needed", -8);
  json secret;
  // When a wallet is named, its key seeds the new wallet, which then has no recovery phrase, and
  // getwalletsecret refuses it later. Otherwise a fresh phrase is made.
  if (wallet && !wallet->empty()) {
    Wallet& src = n.wallet_or_throw(wallet);
    if (src.multisig()) fail("the key source must be a regular wallet", -8);
    auto seed = src.seed_for(src.account_pubkey());
    if (!seed) fail(seed.error(), -13);
    secret = {{"kind", "key"}, {"seed", hex(*seed)}};
  } else {
    secret = {{"kind", "mnemonic"}, {"phrase", fresh_phrase()}};
  }
  Wallet w = Wallet::create(name, n.opts.network, secret);
  keys.push_back(w.account_pubkey());
  std::set<std::string> distinct(keys.begin(), keys.end());
  if (distinct.size() != keys.size())
    fail("cosigner keys must all differ (and differ from this wallet's key)", -8);
  if (keys.size() > 15) fail("at most 15 signers", -8);
  if (m > static_cast<std::int64_t>(keys.size()))
    fail("required signatures (" + std::to_string(m) + ") cannot exceed total signers (" +
             std::to_string(keys.size()) + ")",
         -8);
  w.make_multisig(static_cast<int>(m), keys);
  w.scan_height = n.chain.height();
  json out = {
      {"name", name}, {"xpub", w.xpub()}, {"m", m}, {"n", keys.size()}, {"address", w.primary_address()}};
  n.save_wallet(w);
  n.wallets.emplace(name, std::move(w));
  n.log.i("created multisig wallet " + name);
  return out;
}

json m_getwalletinfo(Node& n, const Args&, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  return {{"name", w.name()},
          {"type", w.multisig() ? "multisig" : "regular"},
          {"address", w.primary_address()},
          {"scanHeight", w.scan_height},
          {"encrypted", w.encrypted()},
          {"unlocked", !w.locked()},
          {"m", w.m()},
          {"n", w.multisig() ? w.n() : 1},
          {"xpub", w.xpub()},
          {"height", n.chain.height()}};
}

// The unlock lasts 300 s by default, and 0 is accepted.
json m_walletpassphrase(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  std::string pass = p.str(0, "passphrase");
  std::int64_t secs = p.opt_integer(1, 300, 0, 100'000'000);
  if (!w.encrypted()) fail("wallet is not encrypted", -15);
  auto st = w.unlock(pass, std::chrono::seconds(secs));
  if (!st) fail(st.error(), -14);
  n.log.i("wallet " + w.name() + " unlocked for " + std::to_string(secs) + " s");
  return nullptr;
}

json m_encryptwallet(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  auto st = w.encrypt(p.str(0, "passphrase"));
  if (!st) fail(st.error(), -15);
  n.save_wallet(w);
  n.log.i("wallet " + w.name() + " encrypted");
  return nullptr;
}

json m_walletlock(Node& n, const Args&, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  if (!w.encrypted()) fail("wallet is not encrypted", -15);
  w.lock();
  return nullptr;
}

json m_getbalance(Node& n, const Args&, W wallet) {
  return n.balance_of(n.wallet_or_throw(wallet)).to_json();
}

json m_listtransactions(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  // Returns at most count entries, 10 by default, starting at offset, in the order txs_of gives.
  std::int64_t count = p.opt_integer(0, 10, 0, 10000), offset = p.opt_integer(1, 0, 0, 1'000'000'000);
  auto txs = n.chain.txs_of(w.addresses());
  json out = json::array();
  for (std::size_t i = static_cast<std::size_t>(offset);
       i < txs.size() && out.size() < static_cast<std::size_t>(count); ++i)
    out.push_back(tx_json_for(n, w, *txs[i]));
  return out;
}

json m_getnewaddress(Node& n, const Args&, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  auto a = w.new_address();
  if (!a) fail(a.error(), -13);
  n.save_wallet(w);
  return *a;
}

// ismine is checked only when a known wallet is named; an unknown wallet name is not an error
// here.
json m_validateaddress(Node& n, const Args& p, W wallet) {
  std::string a = p.str(0, "address");
  auto prog = decode_address(address_prefix(n.opts.network), a);
  bool mine = false;
  if (prog && wallet) {
    auto it = n.wallets.find(*wallet);
    mine = it != n.wallets.end() && it->second.is_mine(a);
  }
  json out = {{"isvalid", prog.has_value()}, {"ismine", mine}};
  if (prog) {
    out["address"] = a;
    // A 32-byte program is reported as a script.
    out["isscript"] = prog->size() == 32;
    out["iswitness"] = true;
  }
  return out;
}

json m_createtx(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  std::string action = p.str(0, "action");
  // The parameters after the action are passed on as one array.
  auto tx = build_action(n, w, action, json(p.p.begin() + 1, p.p.end()));
  // "insufficient funds" maps to -6 and every other build error to -4, the same mapping used by
  // send_and_broadcast and the fund calls.
  if (!tx) fail(tx.error(), tx.error() == "insufficient funds" ? -6 : -4);
  n.save_wallet(w);
  return {{"pstx", encode_pstx(*tx)}, {"fee", tx->fee}, {"txid", txid_of(*tx)}};
}

Tx pstx_param(const Args& p, std::size_t i) {
  std::string text = p.str(i, "pstx");
  auto tx = decode_pstx(text);
  if (!tx) fail("invalid partially signed transaction", -22);
  return *tx;
}

// complete starts true and stays true only if every input has its needed signatures, so a
// transaction with no inputs counts as complete.
json m_decoderawtransaction(Node& n, const Args& p, W) {
  Tx tx = pstx_param(p, 0);
  const Bytes digest = sighash(tx);
  json ins = json::array();
  bool complete = true;
  for (auto& in : tx.in) {
    auto sc = count_signatures(tx, in, digest);
    complete = complete && sc.have >= sc.need;
    json ji = {{"hash", in.hash},   {"index", in.index},
               {"value", in.value}, {"address", in.address},
               {"kind", in.kind},   {"signatures", std::to_string(sc.have) + "/" + std::to_string(sc.need)}};
    if (in.kind == "multisig")
      ji["multisig"] = std::to_string(in.m) + "-of-" + std::to_string(in.keys.size());
    ins.push_back(ji);
  }
  json outs = json::array();
  for (auto& o : tx.out)
    outs.push_back({{"address", o.address},
                    {"value", o.value},
                    {"covenant", {{"type", o.cov.type}, {"name", o.cov.name}}}});
  (void)n;
  return {{"txid", txid_of(tx)}, {"fee", tx.fee}, {"inputs", ins}, {"outputs", outs}, {"complete", complete}};
}

json m_signtx(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  Tx tx = pstx_param(p, 0);
  auto count = sign_tx(w, tx);
  if (!count) fail(count.error(), count.error() == "wallet is locked" ? -13 : -4);
  // complete also needs signature_floor of at least 1, unlike decoderawtransaction's check.
  return {{"pstx", encode_pstx(tx)}, {"signatures", *count}, {"complete", signature_floor(tx) >= 1 && [&] {
                                                                const Bytes d = sighash(tx);
                                                                for (auto& in : tx.in) {
                                                                  auto sc = count_signatures(tx, in, d);
                                                                  if (sc.have < sc.need) return false;
                                                                }
                                                                return true;
                                                              }()}};
}

// Only transactions whose txid matches the first item's are merged, and each input's signatures
// are added index by index into the first one.
json m_combinetx(Node&, const Args& p, W) {
  const json& list = p.at(0, "list of transactions");
  if (!list.is_array() || list.empty()) fail("expected a list of partially signed transactions", -32602);
  std::optional<Tx> merged;
  for (auto& item : list) {
    if (!item.is_string()) fail("expected a list of partially signed transactions", -32602);
    auto tx = decode_pstx(item.get<std::string>());
    if (!tx) fail("invalid partially signed transaction", -22);
    if (!merged) {
      merged = *tx;
      continue;
    }
    if (txid_of(*tx) != txid_of(*merged)) fail("transactions differ; they cannot be combined", -22);
    for (std::size_t i = 0; i < tx->in.size(); ++i)
      for (auto& [k, s] : tx->in[i].sigs) merged->in[i].sigs.emplace(k, s);
  }
  return {{"pstx", encode_pstx(*merged)}, {"signatures", signature_floor(*merged)}};
}

// broadcasttx returns both txid and txids, while sendrawtransaction below returns only the txid
// string.
json m_broadcasttx(Node& n, const Args& p, W) { return submit(n, pstx_param(p, 0)); }

json m_sendrawtransaction(Node& n, const Args& p, W) { return submit(n, pstx_param(p, 0))["txid"]; }

// Each action lists the names due for it. Repair entries also carry the name hash, the lockup
// value and the outpoint, which is what repairbid needs to search.
json m_getwalletactions(Node& n, const Args&, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  json out = json::object();
  for (const char* a : {"reveal", "register", "redeem", "renew", "finalize", "repair"}) {
    json list = json::array();
    for (auto& [name, coin] : due(n, w, a)) {
      json item = {{"name", name}};
      if (std::string(a) == "repair") {
        item["nameHash"] = name_hash(name);
        item["lockup"] = coin->out.value;
        item["outpoint"] = {{"hash", coin->txid}, {"index", coin->index}};
      }
      list.push_back(item);
    }
    out[a] = list;
  }
  return out;
}

json m_sendmany(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  std::string action = p.str(0, "action");
  // "finalize-transfer" is accepted as another spelling of "finalize".
  if (action == "finalize-transfer") action = "finalize";
  static const std::set<std::string> batch = {"reveal", "register", "redeem", "finalize", "renew"};
  if (!batch.count(action)) fail("unknown batch action \"" + action + "\"", -32602);
  std::set<std::string> names;
  // The set removes duplicates when one name has several due coins.
  for (auto& [name, coin] : due(n, w, action)) names.insert(name);
  std::vector<NamePair> pairs;
  for (auto& name : names) {
    auto more = name_pairs(n, w, action, name, json::array());
    if (!more) {
      // A locked wallet stops the whole batch, while other failures only drop that name.
      if (more.error() == "wallet is locked") fail(more.error(), -13);
      continue;
    }
    pairs.insert(pairs.end(), more->begin(), more->end());
  }
  if (pairs.empty()) fail("no valid operations parsed", -4);
  // Every pair goes into one transaction, which is funded, signed and submitted here.
  auto tx = fund(n, w, pairs, {});
  if (!tx) fail(tx.error(), tx.error() == "insufficient funds" ? -6 : -4);
  auto signed_count = sign_tx(w, *tx);
  if (!signed_count) fail(signed_count.error(), -13);
  return submit(n, *tx);
}

// A given value is checked once. Without one, the search tries whole QLN steps up to the lockup,
// then every quorl up to the smaller of the lockup and 2,000,000. A lockup of 5,000,000 tries 0,
// 1,000,000, … 5,000,000, then 0, 1, 2, … 2,000,000. A match is stored in bid_values under its
// blind.
json m_repairbid(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  std::string name = p.str(0, "name");
  std::optional<std::int64_t> value;
  if (p.size() > 1 && !p.p[1].is_null()) value = p.qln(1, "bid value");
  std::int64_t found = -1;
  bool any = false;
  for (auto& [n2, coin] : due(n, w, "repair")) {
    if (n2 != name) continue;
    any = true;
    // The nonce depends on the address of each coin, so it is fetched per coin.
    auto nonce = w.bid_nonce(name, coin->out.address);
    if (!nonce) fail(nonce.error(), nonce.error() == "wallet is locked" ? -13 : -4);
    // Copied in by name: clang 14 cannot capture a structured binding.
    auto try_value = [&, coin = coin](std::int64_t v) {
      if (blind_of(v, *nonce) != coin->out.cov.blind) return false;
      w.bid_values()[coin->out.cov.blind] = v;
      // With several due coins for the name, found holds the last match.
      found = v;
      return true;
    };
    if (value) {
      try_value(*value);
    } else {
      // Bids are almost always whole coins; fall back to every quorl for small lockups.
      bool ok = false;
      for (std::int64_t v = 0; v <= coin->out.value && !ok; v += 1'000'000) ok = try_value(v);
      for (std::int64_t v = 0; v <= std::min<std::int64_t>(coin->out.value, 2'000'000) && !ok; ++v)
        ok = try_value(v);
    }
  }
  if (!any) fail("no bid on " + name + " needs repair", -4);
  if (found < 0)
    fail(value ? "bid value does not match the blind bid" : "could not recover the bid value", -4);
  n.save_wallet(w);
  return {{"name", name}, {"value", found}};
}

json m_gettransaction(Node& n, const Args& p, W) {
  std::string id = p.str(0, "txid");
  auto* r = n.chain.tx(id);
  if (!r) fail("transaction not found", -5);
  json out = {{"txid", id},
              {"height", r->height},
              {"confirmations", r->height < 0 ? 0 : n.chain.height() - r->height + 1},
              {"time", r->time},
              {"fee", r->tx.fee}};
  // The height is used directly as an index into blocks().
  if (r->height >= 0) out["blockhash"] = n.chain.blocks()[static_cast<std::size_t>(r->height)].hash;
  return out;
}

json m_getwalletsecret(Node& n, const Args&, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  auto s = w.secret();
  if (!s) fail(s.error(), -13);
  // Wallets built from another wallet's key hold kind "key" and have no phrase to return.
  if (s->value("kind", "") != "mnemonic")
    fail("this wallet was made from another wallet's key and has no recovery phrase", -4);
  return {{"mnemonic", (*s)["phrase"]}};
}

json m_rescanwallet(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  (void)p.opt_integer(0, 0, 0, 1'000'000'000);
  n.rescan(w);
  n.save_wallet(w);
  // Rescanning may reveal addresses that hold coins, so balances are sent out again.
  n.notify_wallets();
  return nullptr;
}

json m_getrescanprogress(Node& n, const Args&, W wallet) {
  (void)n.wallet_or_throw(wallet);
  return nullptr;  // a rescan finishes within the call that started it
}

json m_deletewallet(Node& n, const Args&, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  // A locked wallet cannot be deleted. The directory is removed first, so if removal fails the
  // wallet stays loaded.
  if (w.locked()) fail("wallet is locked", -13);
  std::string name = w.name();
  std::error_code ec;
  fs::remove_all(n.wallets_dir() / name, ec);
  if (ec) fail("cannot delete wallet: " + ec.message(), -4);
  n.wallets.erase(name);
  n.log.i("deleted wallet " + name);
  return nullptr;
}

// Declared here so that m_setrpcdelay can check names against the table defined further down.
const std::map<std::string, Handler>& methods();

// A node slow to answer one method, for tests of a page that must not depend on the
// node's speed: every later call of `method` waits `ms` before it is handled (0 ends it).
json m_setrpcdelay(Node& n, const Args& p, W) {
  std::string method = p.str(0, "method");
  std::int64_t ms = p.integer(1, "delay in milliseconds", 0, 600'000);
  // Any method in the table can be delayed, name methods included, for up to 600,000 ms.
  if (!methods().count(method)) fail("Method not found: " + method, -32601);
  if (ms == 0)
    n.rpc_delays_ms.erase(method);
  else
    n.rpc_delays_ms[method] = static_cast<int>(ms);
  return nullptr;
}

json m_generatetoaddress(Node& n, const Args& p, W) {
  // Returns a job rather than blocks; dispatch does the mining after releasing node.mu.
  std::int64_t count = p.integer(0, "number of blocks", 1, 1000);
  return json{{"count", count},
              {"address", check_address(n, p.str(1, "address"))}};  // mined outside the lock
}

json m_getswappubkey(Node& n, const Args&, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  // Assumes the swap pubkey is valid hex and dereferences unhex without a check.
  return {{"pubkey", w.swap_pubkey()},
          {"address", encode_address(address_prefix(n.opts.network), key_program(*unhex(w.swap_pubkey())))}};
}

// script_out is written only after parsing succeeds, since fail throws before it.
Htlc htlc_param(const Args& p, std::size_t i, Bytes* script_out) {
  auto script = unhex(p.str(i, "witness script"));
  auto h = script ? parse_htlc(*script) : std::nullopt;
  if (!h) fail("invalid HTLC script", -8);
  *script_out = *script;
  return *h;
}

json m_parsehtlcscript(Node& n, const Args& p, W) {
  Bytes script;
  Htlc h = htlc_param(p, 0, &script);
  return {{"p2wsh_address", encode_address(address_prefix(n.opts.network), script_program(script))},
          {"hashlock", hex(h.hashlock)},
          {"locktime", h.locktime},
          {"claimPubkey", hex(h.claim_key)},
          {"refundPubkey", hex(h.refund_key)}};
}

// Funds a single output paying the amount to the script's address. The result is not signed here
// and is returned as a partially signed transaction.
json m_createhtlcfund(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  Bytes script;
  htlc_param(p, 0, &script);
  std::int64_t amount = p.qln(1, "amount");
  if (amount <= 0) fail("amount must be positive", -32602);
  std::string addr = encode_address(address_prefix(n.opts.network), script_program(script));
  auto tx = fund(n, w, {}, {{addr, amount, {}}});
  if (!tx) fail(tx.error(), tx.error() == "insufficient funds" ? -6 : -4);
  return {{"pstx", encode_pstx(*tx)}, {"address", addr}, {"fee", tx->fee}};
}

// The funding coin must exist at the script's address with exactly the stated amount, and this
// wallet's swap key must be the key of the chosen branch. The spend has one input and one output
// paying amount minus fee_for(1, 1), and it is signed here with the swap seed.
json m_signhtlcspend(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  std::string funding = p.str(0, "funding txid");
  std::int64_t vout = p.integer(1, "funding output", 0, 100000);
  std::int64_t amount = p.integer(2, "funding amount", 1, 21'000'000'000'000'000LL);
  Bytes script;
  Htlc h = htlc_param(p, 3, &script);
  std::string branch = p.str(4, "branch");
  std::string dest = check_address(n, p.str(5, "destination address"));
  auto preimage = p.opt_str(7);
  std::string addr = encode_address(address_prefix(n.opts.network), script_program(script));
  auto* c = n.chain.coin(outpoint_key(funding, static_cast<std::uint32_t>(vout)));
  if (!c || c->out.address != addr) fail("funding output not found for this script", -8);
  if (c->out.value != amount) fail("funding amount does not match the funding output", -8);
  // Any branch other than "claim" is treated as refund.
  bool claim = branch == "claim";
  if (claim && (!preimage || !unhex(*preimage))) fail("a claim needs the preimage in hex", -8);
  const Bytes& key = claim ? h.claim_key : h.refund_key;
  if (hex(key) != w.swap_pubkey())
    fail("this wallet does not hold the swap key for the " + std::string(claim ? "claim" : "refund") +
             " branch",
         -4);
  Tx tx;
  TxIn in;
  in.hash = funding;
  in.index = static_cast<std::uint32_t>(vout);
  in.value = amount;
  in.address = addr;
  in.kind = "htlc";
  in.script = hex(script);
  in.branch = claim ? "claim" : "refund";
  if (claim) in.preimage = *preimage;
  tx.in.push_back(in);
  std::int64_t fee = fee_for(1, 1);
  if (amount <= fee) fail("amount is too small to pay the fee", -4);
  tx.out.push_back({dest, amount - fee, {}});
  tx.fee = fee;
  // Only a refund carries the script's locktime; it is set before the signature is made below.
  if (!claim) tx.locktime = h.locktime;
  auto seed = w.swap_seed();
  if (!seed) fail(seed.error(), -13);
  tx.in[0].sigs[hex(key)] = hex(sign(*seed, sighash(tx)));
  return {{"tx_hex", encode_pstx(tx)}, {"txid", txid_of(tx)}};
}

const std::string kMessagePrefix = "Quorlane Signed Message:\n";

// The result is the base64 of the 32-byte public key followed by the signature over the prefix
// plus the message.
std::string sign_with_address(Wallet& w, const std::string& address, const std::string& message) {
  auto pk = w.pubkey_of(address);
  if (!pk) fail("address is not in this wallet", -4);
  auto seed = w.seed_for(*pk);
  if (!seed) fail(seed.error(), -13);
  Bytes sig = *unhex(*pk);
  Bytes s = sign(*seed, to_bytes(kMessagePrefix + message));
  sig.insert(sig.end(), s.begin(), s.end());
  return base64(sig);
}

bool verify_for_address(Node& n, const std::string& address, const std::string& signature,
                        const std::string& message) {
  auto raw = unbase64(signature);
  // The decoded text must be exactly 96 bytes: a 32-byte key followed by a 64-byte signature. The
  // key must also encode to the given address, so a valid signature from any other key fails.
  if (!raw || raw->size() != 96) return false;
  Bytes pk(raw->begin(), raw->begin() + 32), sig(raw->begin() + 32, raw->end());
  if (encode_address(address_prefix(n.opts.network), key_program(pk)) != address) return false;
  return verify(pk, to_bytes(kMessagePrefix + message), sig);
}

// The name needs a record with an owner, must be registered and not expired at the tip, and its
// owner coin must exist. Every failure gives the same message.
std::string owner_address(Node& n, const std::string& name) {
  auto* rec = n.chain.name(name);
  if (!rec || rec->owner.empty()) fail("the name \"" + name + "\" is not registered", -4);
  auto v = n.chain.view_of(*rec, n.chain.height());
  if (!v.registered || v.state == "EXPIRED") fail("the name \"" + name + "\" is not registered", -4);
  auto* c = n.chain.coin(rec->owner);
  if (!c) fail("the name \"" + name + "\" is not registered", -4);
  return c->out.address;
}

json m_signmessage(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  return sign_with_address(w, p.str(0, "address"), p.str(1, "message"));
}

json m_signmessagewithname(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  std::string name = p.str(0, "name");
  std::string owner = owner_address(n, name);
  if (!w.is_mine(owner)) fail("you don't own the name \"" + name + "\"", -4);
  return sign_with_address(w, owner, p.str(1, "message"));
}

json m_verifymessage(Node& n, const Args& p, W) {
  return verify_for_address(n, p.str(0, "address"), p.str(1, "signature"), p.str(2, "message"));
}

json m_verifymessagewithname(Node& n, const Args& p, W) {
  return verify_for_address(n, owner_address(n, p.str(0, "name")), p.str(1, "signature"),
                            p.str(2, "message"));
}

json m_resolveaddress(Node& n, const Args& p, W) {
  std::string name = p.str(0, "name");
  // The name's syntax is checked before the chain is consulted.
  if (!valid_name(name)) fail("invalid name \"" + name + "\"", -8);
  return owner_address(n, name);
}

// The table is built once, on first use. Name methods are added with emplace, so they cannot
// replace a method already in the table.
const std::map<std::string, Handler>& methods() {
  static const std::map<std::string, Handler> table = [] {
    std::map<std::string, Handler> t = {
        {"getblockchaininfo", m_getblockchaininfo},
        {"getblockcount", m_getblockcount},
        {"getpeerinfo", m_getpeerinfo},
        {"getmininginfo", m_getmininginfo},
        {"listwallets", m_listwallets},
        {"reconnect", m_reconnect},
        {"getprotocolparams", m_getprotocolparams},
        {"createwallet", m_createwallet},
        {"createmultisigwallet", m_createmultisigwallet},
        {"getwalletinfo", m_getwalletinfo},
        {"walletpassphrase", m_walletpassphrase},
        {"encryptwallet", m_encryptwallet},
        {"walletlock", m_walletlock},
        {"getbalance", m_getbalance},
        {"listtransactions", m_listtransactions},
        {"getnewaddress", m_getnewaddress},
        {"validateaddress", m_validateaddress},
        {"createtx", m_createtx},
        {"decoderawtransaction", m_decoderawtransaction},
        {"signtx", m_signtx},
        {"combinetx", m_combinetx},
        {"broadcasttx", m_broadcasttx},
        {"sendrawtransaction", m_sendrawtransaction},
        {"getwalletactions", m_getwalletactions},
        {"sendmany", m_sendmany},
        {"repairbid", m_repairbid},
        {"gettransaction", m_gettransaction},
        {"getwalletsecret", m_getwalletsecret},
        {"rescanwallet", m_rescanwallet},
        {"getrescanprogress", m_getrescanprogress},
        {"deletewallet", m_deletewallet},
        {"generatetoaddress", m_generatetoaddress},
        {"getswappubkey", m_getswappubkey},
        {"parsehtlcscript", m_parsehtlcscript},
        {"createhtlcfund", m_createhtlcfund},
        {"signhtlcspend", m_signhtlcspend},
        {"signmessage", m_signmessage},
        {"signmessagewithname", m_signmessagewithname},
        {"verifymessage", m_verifymessage},
        {"verifymessagewithname", m_verifymessagewithname},
        {"resolveaddress", m_resolveaddress},
        {"setrpcdelay", m_setrpcdelay},
    };
    for (auto& [k, v] : name_methods()) t.emplace(k, v);
    return t;
  }();
  return table;
}

}  // namespace

json submit(Node& n, const Tx& tx) {
  // Acceptance is stamped with the current time. Only an accepted transaction leads to saving the
  // chain and notifying wallets.
  auto id = n.chain.accept(tx, n.now());
  if (!id) fail(id.error(), id.error() == "insufficient funds" ? -6 : -26);
  n.save_chain();
  n.notify_wallets();
  n.log.i("accepted transaction " + *id);
  return {{"txid", *id}, {"txids", json::array({*id})}};
}

json send_and_broadcast(Node& n, Wallet& w, const std::string& action, const json& params) {
  auto tx = build_action(n, w, action, params);
  if (!tx) fail(tx.error(), tx.error() == "insufficient funds" ? -6 : -4);
  // The wallet is saved after building and before signing, so building's changes persist even if
  // signing fails.
  n.save_wallet(w);
  auto count = sign_tx(w, *tx);
  if (!count) fail(count.error(), count.error() == "wallet is locked" ? -13 : -4);
  return submit(n, *tx);
}

json dispatch(Node& node, const std::string& method, const json& params,
              const std::optional<std::string>& wallet) {
  auto& t = methods();
  auto it = t.find(method);
  // An unknown method fails before any lock is taken.
  if (it == t.end()) fail("Method not found", -32601);
  int delay_ms = 0;
  {
    std::lock_guard lk(node.mu);
    if (auto d = node.rpc_delays_ms.find(method); d != node.rpc_delays_ms.end()) delay_ms = d->second;
  }
  // The wait holds no lock: other calls, and mining, go on meanwhile.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  // mine_blocks locks node.mu itself, and std::mutex cannot be locked twice by one thread, so the
  // handler runs in its own scope and mining happens after that lock is released.
  if (method == "generatetoaddress") {
    json job;
    {
      std::lock_guard lk(node.mu);
      job = it->second(node, Args{params}, wallet);
    }
    return node.mine_blocks(job["count"].get<int>(), job["address"].get<std::string>());
  }
  std::lock_guard lk(node.mu);
  // Wallets whose unlock time has passed are locked again before any handler sees them.
  for (auto& [name, w] : node.wallets) w.relock_if_expired();
  return it->second(node, Args{params}, wallet);
}

namespace {

// Replies are JSON, so valid UTF-8, whatever bytes a message quotes (a parse
// error names the bytes it choked on).
std::string reply_text(const json& reply) {
  // replace swaps invalid UTF-8 for U+FFFD instead of throwing during dump.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string answer_rpc_body(Node& node, const std::string& body) {
  // Oversized bodies are refused before parsing, with a null id.
  if (body.size() > kMaxRequestBytes)
    return reply_text(json{{"id", nullptr}, {"error", {{"message", "request too large"}, {"code", -32600}}}});
  // id stays null until the request parses, so errors before that point carry a null id.
  json id = nullptr;
  auto error = [&](int code, const std::string& msg) {
    return reply_text(json{{"id", id}, {"error", {{"message", msg}, {"code", code}}}});
  };
  json req;
  try {
    req = json::parse(body);
  } catch (const std::exception& e) {
    return error(-32700, std::string("Parse error: ") + e.what());
  }
  if (!req.is_object()) return error(-32600, "Invalid request: expected a JSON object");
  // A limit of 24 levels applies to the whole request, params included.
  if (!depth_within(req, 24)) return error(-32600, "Invalid request: nested too deeply");
  if (req.contains("id")) id = req["id"];
  if (!req.contains("method") || !req["method"].is_string())
    return error(-32600, "Invalid request: method must be a string");
  // A missing or null params field becomes an empty array, and any other non-array is refused.
  json params = req.value("params", json::array());
  if (params.is_null()) params = json::array();
  if (!params.is_array()) return error(-32602, "params must be an array");
  std::optional<std::string> wallet;
  if (req.contains("wallet") && !req["wallet"].is_null()) {
    if (!req["wallet"].is_string()) return error(-32602, "wallet must be a string");
    wallet = req["wallet"].get<std::string>();
  }
  const std::string method = req["method"].get<std::string>();
  try {
    json result = dispatch(node, method, params, wallet);
    return reply_text(json{{"id", id}, {"result", result}});
  } catch (const RpcError& e) {
    return error(e.code, e.message);
  } catch (const BadNumber& e) {
    return error(-32602, std::string("Invalid params: ") + e.what());
  } catch (const json::exception& e) {
    return error(-32602, std::string("Invalid params: ") + e.what());
  } catch (const std::exception& e) {
    node.log.e(method + " failed: " + e.what());
    return error(-32603, std::string("Internal error: ") + e.what());
  }
}

}  // namespace

std::string handle_rpc_body(Node& node, const std::string& body) {
  // Nothing a request holds may escape as an exception: the server would answer
  // HTTP 500 with an empty body, which no JSON-RPC client can read.
  std::string why = "request failed";
  try {
    return answer_rpc_body(node, body);
  } catch (const std::exception& e) {
    why += std::string(": ") + e.what();
  } catch (...) {
  }
  // Logging is wrapped too, since it could throw as well, and the reply below is a fixed literal
  // that cannot fail to build.
  try {
    node.log.e(why);
  } catch (...) {
  }
  return R"({"error":{"code":-32603,"message":"Internal error"},"id":null})";
}

}  // namespace qnd
