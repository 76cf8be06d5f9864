/*
 * Holds a development node's chain state: blocks, coins indexed by outpoint key and by address,
 * transaction records, name auction records and a mempool of unconfirmed transactions. accept
 * validates a transaction against the tip with check and stores it at height -1, so its coins can
 * be spent by later mempool transactions. mine rechecks every mempool transaction in order against
 * a working copy of the name records, applies each survivor's name effects, pays a coinbase of
 * reward plus fees, stamps heights and hashes the block. view and view_of derive a name's auction
 * phase purely from stored heights and the current height. to_json and from_json save and replay
 * the chain.
 */
#include "chain.h"

#include <algorithm>

#include "address.h"

namespace qnd {
namespace {

// Covenant types whose output can be a registered name's owner coin; check_covenants restricts how
// such a coin may be spent.
bool is_owner_type(const std::string& t) {
  return t == "REGISTER" || t == "UPDATE" || t == "RENEW" || t == "TRANSFER" || t == "FINALIZE";
}

// The message carries the name's derived state so the caller sees which phase blocked the action.
quorlane::Err covenant_error(const std::string& what, const NameView& v) {
  return err("Invalid covenant: " + what + " (state: " + v.state + ")");
}

// A resource is an object with a list of typed records; sub-names nest one level.
Status check_resource(const json& r, bool nested = false) {
  // Record types accepted in a resource; any other type string makes the resource invalid.
  static const std::set<std::string> types = {"NS", "A",     "AAAA",  "CNAME",  "TXT",
                                              "MX", "GLUE4", "GLUE6", "SYNTH4", "SYNTH6",
                                              "DS", "TLSA",  "CAA",   "WALLET", "SUB"};
  if (!r.is_object() || !r.contains("records") || !r["records"].is_array())
    return err("invalid resource: no records list");
  for (auto& rec : r["records"]) {
    if (!rec.is_object() || !rec.contains("type") || !rec["type"].is_string() ||
        !types.count(rec["type"].get<std::string>()))
      return err("invalid resource: unknown record type");
    // SUB records are checked as resources themselves with nested set, so sub-names nest at most
    // one level.
    if (rec["type"] == "SUB") {
      if (nested) return err("invalid resource: nested SUB record");
      if (!rec.contains("name") || !rec["name"].is_string() || rec["name"].get<std::string>().empty() ||
          rec["name"].get<std::string>().size() > 63)
        return err("invalid resource: SUB record without a valid name");
      auto st = check_resource(rec, true);
      if (!st) return st;
    }
  }
  // The limit applies to the whole serialized resource, nested SUB records included, and is
  // checked only once at the top.
  if (!nested && r.dump().size() > 4096) return err("invalid resource: larger than 4096 bytes");
  return {};
}

}  // namespace

// Commits to a bid: the value's 8 bytes little-endian (1 gives 01 00 00 00 00 00 00 00), then the
// nonce, hashed and hex-encoded. A reveal must reproduce this exact string.
std::string blind_of(std::int64_t value, const Bytes& nonce) {
  Bytes data;
  for (int i = 0; i < 8; ++i)
    data.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
  data.insert(data.end(), nonce.begin(), nonce.end());
  return hex(sha256(data));
}

Chain::Chain(Params p) : params_(std::move(p)) {
  Block genesis;
  genesis.height = 0;
  genesis.time = 1767225600;  // 2026-01-01, fixed so every data directory shares block 0
  // Derived from the network name, so each network has its own block 0 and from_json's prev link
  // ties saved blocks to it.
  genesis.hash = hex(sha256("quorlane genesis " + params_.network));
  blocks_.push_back(genesis);
}

// Pointers into the std::map remain valid across inserts and go stale only when drop_mempool_tx
// erases the coin.
const Coin* Chain::coin(const std::string& key) const {
  auto it = coins_.find(key);
  return it == coins_.end() ? nullptr : &it->second;
}

// Spent coins stay in the indexes with spent_by set, so the result includes them.
std::vector<const Coin*> Chain::coins_of(const std::set<std::string>& addresses) const {
  std::vector<const Coin*> out;
  for (auto& a : addresses) {
    auto it = by_address_.find(a);
    if (it == by_address_.end()) continue;
    for (auto& k : it->second) out.push_back(&coins_.at(k));
  }
  return out;
}

const TxRecord* Chain::tx(const std::string& txid) const {
  auto it = txs_.find(txid);
  return it == txs_.end() ? nullptr : &it->second;
}

// Gathers the transactions that created or spent each coin. Unconfirmed ones (height -1, mapped to
// 1 << 30) sort first, then the highest block first; ties go to the larger seq, which is the later
// one added.
std::vector<const TxRecord*> Chain::txs_of(const std::set<std::string>& addresses) const {
  std::set<std::string> ids;
  for (auto* c : coins_of(addresses)) {
    ids.insert(c->txid);
    if (!c->spent_by.empty()) ids.insert(c->spent_by);
  }
  std::vector<const TxRecord*> out;
  for (auto& id : ids) out.push_back(&txs_.at(id));
  std::sort(out.begin(), out.end(), [](const TxRecord* a, const TxRecord* b) {
    int ha = a->height < 0 ? 1 << 30 : a->height, hb = b->height < 0 ? 1 << 30 : b->height;
    if (ha != hb) return ha > hb;
    return a->seq > b->seq;
  });
  return out;
}

const NameRec* Chain::name(const std::string& n) const {
  auto it = names_.find(n);
  return it == names_.end() ? nullptr : &it->second;
}

// Folds in the mempool: a name that would otherwise read INACTIVE, or has no record at all, reads
// PENDING while an OPEN for it waits.
NameView Chain::view(const std::string& n) const {
  if (auto* rec = name(n)) {
    NameView v = view_of(*rec, height());
    if (v.state == "INACTIVE" && open_pending(n)) v.state = "PENDING";
    return v;
  }
  NameView v;
  if (open_pending(n)) v.state = "PENDING";
  return v;
}

// Worked example with open_height 100 and open, bidding and reveal lengths 10, 20 and 10: open_end
// is 110, bidding_end 130 and reveal_end 140. At h = 125 the state is BIDDING with progress (125 -
// 110) / 20 = 0.75.
NameView Chain::view_of(const NameRec& rec, int h) const {
  NameView v;
  if (rec.revoked) {
    v.state = "REVOKED";
    return v;
  }
  if (rec.open_height < 0) return v;
  v.opened = true;
  v.openable = false;
  v.open_end = rec.open_height + params_.open_blocks;
  v.bidding_end = v.open_end + params_.bidding_blocks;
  v.reveal_end = v.bidding_end + params_.reveal_blocks;
  std::int64_t second = 0;
  // The winner is the first reveal with the strictly highest value, so equal later reveals lose.
  // second tracks the highest of all the other reveals.
  for (auto& r : rec.reveals) {
    if (!v.winner || r.value > v.winner->value) {
      if (v.winner) second = std::max(second, v.winner->value);
      v.winner = &r;
    } else {
      second = std::max(second, r.value);
    }
  }
  v.highest = v.winner ? v.winner->value : 0;
  // The winner pays the second-highest value, raised to the minimum bid and capped at its own bid.
  // Reveals 5, 8 and 3 with a minimum of 4 give price min(8, max(5, 4)) = 5.
  v.price = v.winner ? std::min(v.highest, std::max(second, minimum_bid(rec.name))) : 0;
  auto frac = [](int done, int len) {
    // A zero-length phase counts as complete instead of dividing by zero.
    return len <= 0 ? 1.0 : std::clamp(static_cast<double>(done) / len, 0.0, 1.0);
  };
  // A registered name expires renewal_window blocks after its last renewal and can then be
  // reopened. It shows TRANSFER while a transfer is pending.
  if (rec.registered) {
    v.registered = true;
    v.progress = 1;
    v.expiration = rec.renewal_height + params_.renewal_window;
    if (h >= v.expiration) {
      v.state = "EXPIRED";
      v.openable = true;
    } else {
      v.state = rec.transfer_height >= 0 ? "TRANSFER" : "CLOSED";
    }
    return v;
  }
  if (h < v.open_end) {
    v.state = "OPENING";
    v.progress = frac(h - rec.open_height, params_.open_blocks);
  } else if (h < v.bidding_end) {
    v.state = "BIDDING";
    v.progress = frac(h - v.open_end, params_.bidding_blocks);
  } else if (h < v.reveal_end) {
    v.state = "REVEAL";
    v.progress = frac(h - v.bidding_end, params_.reveal_blocks);
  } else {
    // An unregistered closed auction can be reopened at once if nobody revealed; otherwise it
    // waits for expiration, counted from reveal_end.
    v.state = "CLOSED";
    v.progress = 1;
    v.expiration = v.reveal_end + params_.renewal_window;
    if (!v.winner) v.openable = true;
    if (h >= v.expiration) {
      v.state = "EXPIRED";
      v.openable = true;
    }
  }
  return v;
}

// Scans every output of every mempool transaction; txs_.at relies on drop_mempool_tx removing a
// mempool id and its record together.
bool Chain::open_pending(const std::string& n) const {
  for (auto& id : mempool_)
    for (auto& o : txs_.at(id).tx.out)
      if (o.cov.type == "OPEN" && o.cov.name == n) return true;
  return false;
}

// Only names with a parent are restricted. The parent must not be blacklisted, must have a record
// that is registered and unexpired at the tip, and must allow subdomain auctions.
std::optional<std::string> Chain::parent_issue(const std::string& n) const {
  auto parent = parent_of(n);
  if (!parent) return std::nullopt;
  if (restriction_of(*parent) == std::optional<std::string>("blacklisted")) return "parent is blacklisted";
  auto* rec = name(*parent);
  if (!rec) return "parent not registered";
  auto v = view_of(*rec, height());
  if (!v.registered || v.state == "EXPIRED") return "parent not registered";
  if (!rec->auction_subdomains) return "parent does not allow subdomain auctions";
  return std::nullopt;
}

// Ordinary coins are always mature. A coinbase from height 10 with maturity 100 is spendable from
// block 110, and never while its height is unknown.
bool Chain::mature(const Coin& c, int next_height) const {
  return !c.coinbase || (c.height >= 0 && next_height - c.height >= params_.coinbase_maturity);
}

// h is the current tip, and the transaction is judged as part of block h + 1. in_block accepts
// inputs already marked spent by this same txid, because accept's add_tx marked them when the
// transaction entered the mempool.
Status Chain::check(const Tx& tx, int h, const std::map<std::string, NameRec>& names, bool in_block) const {
  if (tx.coinbase_height >= 0) return err("coinbase transactions cannot be broadcast");
  if (tx.in.empty()) return err("transaction has no inputs");
  if (tx.out.empty()) return err("transaction has no outputs");
  const std::string txid = txid_of(tx);
  const Bytes digest = sighash(tx);
  const std::string hrp = address_prefix(params_.network);
  std::set<std::string> seen;
  std::int64_t total_in = 0, total_out = 0;
  for (auto& in : tx.in) {
    std::string key = outpoint_key(in.hash, in.index);
    if (!seen.insert(key).second) return err("transaction spends the same coin twice");
    auto* c = coin(key);
    if (!c) return err("input " + key + " not found");
    if (!c->spent_by.empty() && !(in_block && c->spent_by == txid))
      return err("input " + key + " already spent");
    if (!mature(*c, h + 1)) return err("coinbase output " + key + " is not mature");
    // The input's stated value and address must equal the coin's, because the signature digest and
    // fee rest on them.
    if (in.value != c->out.value || in.address != c->out.address)
      return err("input " + key + " does not match its coin");
    auto program = decode_address(hrp, c->out.address);
    if (!program) return err("input " + key + " has an unspendable address");
    // Key sets hold 1 to 15 keys with 1 <= m <= n. Kind "key" with more than one key expects an
    // empty program, which never equals a decoded 20- or 32-byte program.
    if (in.kind == "key" || in.kind == "multisig") {
      if (in.m < 1 || in.keys.empty() || in.keys.size() > 15 ||
          static_cast<std::size_t>(in.m) > in.keys.size())
        return err("input " + key + " has a bad key set");
      std::vector<Bytes> keys;
      for (auto& k : in.keys) {
        auto b = unhex(k);
        if (!b || b->size() != 32) return err("input " + key + " has a bad key");
        keys.push_back(*b);
      }
      Bytes expect = in.kind == "key" ? (keys.size() == 1 ? key_program(keys[0]) : Bytes{})
                                      : multisig_program(in.m, keys);
      if (expect != *program) return err("input " + key + " keys do not match its address");
      auto sc = count_signatures(tx, in, digest);
      if (sc.have < sc.need)
        return err("transaction is not fully signed (" + std::to_string(sc.have) + "/" +
                   std::to_string(sc.need) + " signatures)");
    } else {
      // Any other kind is a hashed-script spend. The script's hash must be the address program,
      // "claim" needs the claim key's signature and the preimage, and every other branch value
      // uses the refund key and the locktime.
      auto script = unhex(in.script);
      auto htlc = script ? parse_htlc(*script) : std::nullopt;
      if (!htlc || script_program(*script) != *program)
        return err("input " + key + " script does not match its address");
      const Bytes& want = in.branch == "claim" ? htlc->claim_key : htlc->refund_key;
      auto sig = in.sigs.find(hex(want));
      auto sigb = sig == in.sigs.end() ? std::nullopt : unhex(sig->second);
      if (!sigb || !verify(want, digest, *sigb))
        return err("transaction is not fully signed (0/1 signatures)");
      if (in.branch == "claim") {
        auto pre = unhex(in.preimage);
        if (!pre || sha256(*pre) != htlc->hashlock) return err("preimage does not match the hashlock");
      } else if (static_cast<std::uint32_t>(h + 1) < htlc->locktime) {
        return err("refund locktime not reached (block " + std::to_string(htlc->locktime) + ")");
      }
    }
    total_in += c->out.value;
  }
  for (auto& o : tx.out) {
    if (o.value < 0 || o.value > 21'000'000'000'000'000LL) return err("output value out of range");
    if (!decode_address(hrp, o.address)) return err("invalid output address " + o.address);
    total_out += o.value;
  }
  // The fee is implicit in no way: the declared fee must equal inputs minus outputs exactly.
  if (total_out > total_in) return err("outputs exceed inputs");
  if (tx.fee != total_in - total_out) return err("fee does not match inputs minus outputs");
  // Covenants are checked against the names map passed in, which is mine's working copy during
  // block building.
  return check_covenants(tx, h, names);
}

// The first loop limits what may follow each covenant coin being spent. The second validates each
// new covenant output against the name's derived state at h. Inputs and outputs pair up by index,
// and an output naming a different name counts as NONE.
Status Chain::check_covenants(const Tx& tx, int h, const std::map<std::string, NameRec>& names) const {
  auto rec_of = [&](const std::string& n) -> const NameRec* {
    auto it = names.find(n);
    return it == names.end() ? nullptr : &it->second;
  };
  // A covenant coin is continued by the output at its own position.
  for (std::size_t i = 0; i < tx.in.size(); ++i) {
    // check already confirmed every input's coin exists before calling here.
    const Coin& c = *coin(outpoint_key(tx.in[i].hash, tx.in[i].index));
    const std::string& t = c.out.cov.type;
    if (t == "NONE" || t == "REDEEM") continue;
    // OPEN and REVOKE coins can never be spent.
    if (t == "OPEN" || t == "REVOKE") return err("coin " + c.key() + " cannot be spent");
    const std::string succ =
        i < tx.out.size() && tx.out[i].cov.name == c.out.cov.name ? tx.out[i].cov.type : "NONE";
    const NameRec* rec = rec_of(c.out.cov.name);
    if (t == "BID" && succ != "REVEAL") return err("coin " + c.key() + " is locked in a bid");
    if (t == "REVEAL" && succ != "REDEEM" && succ != "REGISTER")
      return err("coin " + c.key() + " is locked in a reveal");
    if (is_owner_type(t)) {
      // An owner coin is bound only while it is still the record's owner and the name has not
      // expired; older owner coins of the name spend freely.
      bool current = rec && rec->owner == c.key() && view_of(*rec, h).state != "EXPIRED";
      if (current && succ != "UPDATE" && succ != "RENEW" && succ != "TRANSFER" && succ != "FINALIZE" &&
          succ != "REVOKE")
        return err("coin " + c.key() + " holds the name " + c.out.cov.name);
    }
  }
  std::set<std::string> touched;
  for (std::size_t i = 0; i < tx.out.size(); ++i) {
    const TxOut& o = tx.out[i];
    const Covenant& cov = o.cov;
    if (cov.type == "NONE") continue;
    if (!valid_name(cov.name)) return err("invalid name in covenant");
    if (!touched.insert(cov.type + " " + cov.name + " " + std::to_string(i)).second) continue;
    const NameRec* rec = rec_of(cov.name);
    NameView v = rec ? view_of(*rec, h) : NameView{};
    const Coin* in = i < tx.in.size() ? coin(outpoint_key(tx.in[i].hash, tx.in[i].index)) : nullptr;
    const bool in_is = in && in->out.cov.name == cov.name;
    if (cov.type == "OPEN") {
      if (!v.openable) return covenant_error("name is not available", v);
      auto r = restriction_of(cov.name);
      if (r == std::optional<std::string>("blacklisted")) return covenant_error("name is blacklisted", v);
      if (rollout_height(cov.name) > h) return covenant_error("name is not yet released", v);
      if (r == std::optional<std::string>("reserved")) {
        // A reserved name needs a proof hostname whose first label is the name itself, for example
        // proof "foo.org" for name "foo".
        auto dot = cov.proof.find('.');
        if (!valid_hostname(cov.proof) || cov.proof.substr(0, dot) != cov.name)
          return covenant_error("reserved name needs a valid DNSSEC proof", v);
      }
      if (auto issue = parent_issue(cov.name)) return covenant_error(*issue, v);
      if (o.value != 0) return err("an open carries no value");
    } else if (cov.type == "BID") {
      if (v.state != "BIDDING") return covenant_error("name is not in bidding", v);
      if (o.value < minimum_bid(cov.name)) return err("lockup is below the minimum bid");
      // The blind must be 64 hex characters, a 32-byte hash as produced by blind_of.
      if (!unhex(cov.blind) || cov.blind.size() != 64) return err("invalid bid blind");
    } else if (cov.type == "REVEAL") {
      if (v.state != "REVEAL") return covenant_error("name is not in reveal", v);
      // The bid must sit at the same index, and must be created at or after the current open, so
      // bids from an earlier auction of the name cannot be revealed.
      if (!in_is || in->out.cov.type != "BID" || !rec || in->height < rec->open_height)
        return err("reveal does not spend a bid of this auction");
      auto nonce = unhex(cov.nonce);
      if (!nonce || blind_of(o.value, *nonce) != in->out.cov.blind)
        return err("reveal does not match its blind bid");
      if (o.value > in->out.value) return err("bid exceeds its lockup");
      if (o.address != in->out.address) return err("reveal must pay the bidder");
    } else if (cov.type == "REDEEM") {
      if (!in_is || in->out.cov.type != "REVEAL") return err("redeem does not spend a reveal");
      // Reveals from an earlier auction, or for a name without a record, can be redeemed at any
      // time.
      bool old_auction = !rec || in->height < rec->open_height;
      if (!old_auction) {
        if (v.state == "OPENING" || v.state == "BIDDING" || v.state == "REVEAL")
          return covenant_error("auction is not closed", v);
        // While the auction is closed and unregistered, the winning reveal may only be spent by
        // REGISTER.
        if (!v.registered && v.state == "CLOSED" && v.winner && v.winner->outpoint == in->key())
          return covenant_error("the winning bid must be registered", v);
      }
      if (o.value != in->out.value) return err("redeem must return the revealed value");
    } else if (cov.type == "REGISTER") {
      if (v.state != "CLOSED" || v.registered) return covenant_error("name is not closed", v);
      if (!in_is || in->out.cov.type != "REVEAL" || !v.winner || v.winner->outpoint != in->key())
        return err("register does not spend the winning reveal");
      if (o.value != v.price) return err("register must lock the auction price");
      auto st = check_resource(cov.resource);
      if (!st) return st;
    } else {
      // UPDATE RENEW TRANSFER FINALIZE REVOKE act on a registered name through its owner coin.
      if (!rec || !v.registered || v.state == "EXPIRED") return covenant_error("name is not registered", v);
      if (!in_is || rec->owner != in->key()) return err("transaction does not spend the name's owner coin");
      // REVOKE may change the value; every other owner action keeps the locked value unchanged.
      if (cov.type != "REVOKE" && o.value != in->out.value) return err("name value must carry over");
      if (cov.type == "UPDATE") {
        auto st = check_resource(cov.resource);
        if (!st) return st;
        if (o.address != in->out.address) return err("update must keep the owner");
      } else if (cov.type == "RENEW") {
        if (v.state != "CLOSED") return covenant_error("name cannot be renewed", v);
      } else if (cov.type == "TRANSFER") {
        if (v.state != "CLOSED") return covenant_error("name cannot be transferred", v);
        if (!decode_address(address_prefix(params_.network), cov.to)) return err("invalid transfer address");
      } else if (cov.type == "FINALIZE") {
        if (v.state != "TRANSFER") return covenant_error("name is not being transferred", v);
        // With a transfer at height 200 and a lockup of 10, FINALIZE is allowed from h = 210.
        if (h < rec->transfer_height + params_.transfer_lockup)
          return covenant_error("transfer is still locked", v);
        if (o.address != rec->transfer_to) return err("finalize must pay the transfer's recipient");
      } else if (cov.type != "REVOKE") {
        return err("unknown covenant " + cov.type);
      }
    }
  }
  return {};
}

// Mutates the map it is given, so mine can apply effects to a working copy; names[] creates a
// record on first use.
void Chain::apply_names(const Tx& tx, const std::string& txid, int new_height,
                        std::map<std::string, NameRec>& names) const {
  for (std::size_t i = 0; i < tx.out.size(); ++i) {
    const TxOut& o = tx.out[i];
    const Covenant& cov = o.cov;
    if (cov.type == "NONE") continue;
    NameRec& rec = names[cov.name];
    if (rec.name.empty()) {
      rec.name = cov.name;
      rec.hash = name_hash(cov.name);
    }
    const std::string op = outpoint_key(txid, static_cast<std::uint32_t>(i));
    if (cov.type == "OPEN") {
      // A new OPEN replaces the whole record, dropping bids, reveals and the registration of any
      // earlier auction, and keeps only the name and its hash.
      NameRec fresh;
      fresh.name = rec.name;
      fresh.hash = rec.hash;
      fresh.open_height = new_height;
      rec = fresh;
    } else if (cov.type == "BID") {
      rec.bids.push_back({op, o.address, cov.blind, o.value, new_height});
    } else if (cov.type == "REVEAL") {
      // Checked transactions pair each reveal with the bid at its position; a
      // hand-edited state file may not.
      if (i >= tx.in.size()) continue;
      // Stores the bid outpoint from the input at the same index, which view_of's winner and
      // REGISTER's winner check compare against.
      rec.reveals.push_back(
          {op, outpoint_key(tx.in[i].hash, tx.in[i].index), o.address, o.value, new_height});
    } else if (cov.type == "REGISTER") {
      rec.registered = true;
      rec.owner = op;
      // Both heights start at registration, so expiration counts from there until the first RENEW.
      rec.register_height = rec.renewal_height = new_height;
      rec.resource = cov.resource;
      rec.auction_subdomains = cov.auction_subdomains;
      rec.price = o.value;
    } else if (cov.type == "UPDATE") {
      rec.owner = op;
      rec.resource = cov.resource;
      // UPDATE can turn subdomain auctions on but never off, and it cancels any pending transfer.
      rec.auction_subdomains = rec.auction_subdomains || cov.auction_subdomains;
      rec.transfer_to.clear();
      rec.transfer_height = -1;
    } else if (cov.type == "RENEW") {
      rec.owner = op;
      rec.renewal_height = new_height;
    } else if (cov.type == "TRANSFER") {
      rec.owner = op;
      rec.transfer_to = cov.to;
      rec.transfer_height = new_height;
    } else if (cov.type == "FINALIZE") {
      rec.owner = op;
      rec.transfer_to.clear();
      rec.transfer_height = -1;
    } else if (cov.type == "REVOKE") {
      rec.owner.clear();
      rec.registered = false;
      rec.revoked = true;
      rec.transfer_to.clear();
      rec.transfer_height = -1;
      rec.resource = json{{"records", json::array()}};
    }
  }
}

// seq_ gives every record its arrival order, which txs_of uses to break ties. Inputs whose coins
// are missing are skipped, and each output becomes a coin flagged as coinbase when the transaction
// is one.
void Chain::add_tx(const Tx& tx, const std::string& txid, int height, std::int64_t time) {
  TxRecord r{tx, txid, height, time, ++seq_};
  for (auto& in : tx.in) {
    auto it = coins_.find(outpoint_key(in.hash, in.index));
    if (it != coins_.end()) it->second.spent_by = txid;
  }
  for (std::size_t i = 0; i < tx.out.size(); ++i) {
    Coin c{tx.out[i], txid, static_cast<std::uint32_t>(i), height, tx.coinbase_height >= 0, ""};
    by_address_[c.out.address].insert(c.key());
    coins_[c.key()] = std::move(c);
  }
  txs_[txid] = std::move(r);
}

// Only unconfirmed transactions are dropped. Any transaction spending one of its outputs is
// dropped first, recursively, and then its coins, index entries, input spend marks, record and
// mempool entry are removed. The transaction is copied before the recursive calls erase other
// records.
void Chain::drop_mempool_tx(const std::string& txid) {
  auto it = txs_.find(txid);
  if (it == txs_.end() || it->second.height >= 0) return;
  Tx tx = it->second.tx;
  for (std::size_t i = 0; i < tx.out.size(); ++i) {
    std::string key = outpoint_key(txid, static_cast<std::uint32_t>(i));
    auto c = coins_.find(key);
    if (c == coins_.end()) continue;
    if (!c->second.spent_by.empty()) drop_mempool_tx(c->second.spent_by);
    by_address_[c->second.out.address].erase(key);
    coins_.erase(key);
  }
  for (auto& in : tx.in) {
    auto c = coins_.find(outpoint_key(in.hash, in.index));
    if (c != coins_.end() && c->second.spent_by == txid) c->second.spent_by.clear();
  }
  txs_.erase(txid);
  mempool_.erase(std::remove(mempool_.begin(), mempool_.end(), txid), mempool_.end());
}

// The transaction is checked against the tip and the committed names. A second OPEN for a name
// already opened in the mempool is refused, and the transaction is then stored at height -1.
Result<std::string> Chain::accept(const Tx& tx, std::int64_t now) {
  std::string txid = txid_of(tx);
  if (txs_.count(txid)) return err("transaction already known");
  auto st = check(tx, height(), names_, false);
  if (!st) return err(st.error());
  for (auto& o : tx.out)
    if (o.cov.type == "OPEN" && open_pending(o.cov.name)) {
      NameView v;
      v.state = "PENDING";
      return covenant_error("name is already being opened", v);
    }
  add_tx(tx, txid, -1, now);
  mempool_.push_back(txid);
  return txid;
}

std::string Chain::mine(const std::string& address, std::int64_t now) {
  const int h = height(), next = h + 1;
  // Names change only at the end, after every mempool transaction has been tried; each included
  // transaction's effects are visible to the ones after it.
  auto work = names_;
  std::vector<std::string> included;
  std::int64_t fees = 0;
  dropped_.clear();
  // Iterates a copy, because drop_mempool_tx edits mempool_ and may remove later entries as
  // dependants.
  for (auto id : std::vector<std::string>(mempool_)) {
    auto it = txs_.find(id);
    if (it == txs_.end()) continue;  // dropped with a parent
    if (auto st = check(it->second.tx, h, work, true); !st) {
      dropped_.emplace_back(id, st.error());
      drop_mempool_tx(id);
      continue;
    }
    apply_names(it->second.tx, id, next, work);
    fees += it->second.tx.fee;
    included.push_back(id);
  }
  names_ = std::move(work);
  Tx cb;
  cb.coinbase_height = next;
  // The coinbase pays the block reward plus every included fee. Its coinbase_height differs each
  // block, so its txid does too.
  cb.out.push_back({address, params_.block_reward + fees, {}});
  std::string cbid = txid_of(cb);
  add_tx(cb, cbid, next, now);
  Block b;
  b.height = next;
  b.prev = tip().hash;
  // Block time moves forward by at least one second per block, even if the clock is behind.
  b.time = std::max(now, tip().time + 1);
  b.txids.push_back(cbid);
  for (auto& id : included) {
    auto& r = txs_.at(id);
    // Coins were created at height -1 by accept; stamping them makes their confirmations and
    // coinbase maturity count.
    r.height = next;
    for (std::size_t i = 0; i < r.tx.out.size(); ++i)
      coins_.at(outpoint_key(id, static_cast<std::uint32_t>(i))).height = next;
    b.txids.push_back(id);
  }
  // The hash covers prev, height, time and every txid in order, coinbase first.
  std::string all = b.prev + std::to_string(next) + std::to_string(b.time);
  for (auto& id : b.txids) all += id;
  b.hash = hex(sha256(all));
  // Each mempool entry was either included or dropped above.
  mempool_.clear();
  add_block(b);
  return blocks_.back().hash;
}

void Chain::add_block(Block b) { blocks_.push_back(std::move(b)); }

json Chain::to_json() const {
  json blocks = json::array();
  // Block 0 is skipped because the constructor recreates it.
  for (std::size_t i = 1; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    json txs = json::array();
    for (auto& id : b.txids) txs.push_back(tx_to_json(txs_.at(id).tx));
    blocks.push_back(
        {{"height", b.height}, {"hash", b.hash}, {"prev", b.prev}, {"time", b.time}, {"txs", txs}});
  }
  json mempool = json::array();
  for (auto& id : mempool_)
    mempool.push_back({{"tx", tx_to_json(txs_.at(id).tx)}, {"time", txs_.at(id).time}});
  return {{"version", 1}, {"network", params_.network}, {"blocks", blocks}, {"mempool", mempool}};
}

// Blocks are replayed in order, and each must extend the tip by one with a matching prev hash.
// Their transactions are applied without running check, and coinbase name effects are skipped. A
// version or network mismatch throws.
Chain Chain::from_json(const json& j, Params p) {
  Chain c(std::move(p));
  if (checked_integer<int>(j.at("version"), "version") != 1)
    throw std::runtime_error("unknown state version");
  if (j.at("network").get<std::string>() != c.params_.network)
    throw std::runtime_error("state belongs to another network");
  for (auto& jb : j.at("blocks")) {
    Block b;
    b.height = checked_integer<int>(jb.at("height"), "height");
    b.hash = jb.at("hash").get<std::string>();
    b.prev = jb.at("prev").get<std::string>();
    b.time = checked_integer<std::int64_t>(jb.at("time"), "time");
    if (b.height != c.height() + 1 || b.prev != c.tip().hash) throw std::runtime_error("blocks out of order");
    for (auto& jt : jb.at("txs")) {
      Tx tx = tx_from_json(jt);
      std::string id = txid_of(tx);
      if (tx.coinbase_height < 0) c.apply_names(tx, id, b.height, c.names_);
      c.add_tx(tx, id, b.height, b.time);
      b.txids.push_back(id);
    }
    c.add_block(std::move(b));
  }
  for (auto& jm : j.at("mempool")) {
    // A mempool transaction that no longer fits is simply forgotten.
    (void)c.accept(tx_from_json(jm.at("tx")), checked_integer<std::int64_t>(jm.at("time"), "time"));
  }
  return c;
}

}  // namespace qnd
