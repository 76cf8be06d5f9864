// JSON-RPC methods about names: their state, auctions, bids, records and the send* actions.
#include <algorithm>

#include "address.h"
#include "rpc.h"
#include "txbuild.h"

namespace qnd {
namespace {

using W = const std::optional<std::string>&;

// Takes argument 0, labelled "name", and refuses with code -8 any string valid_name rejects, so
// the handlers below only work on checked names.
std::string name_param(const Args& p) {
  std::string name = p.str(0, "name");
  if (!valid_name(name)) fail("invalid name \"" + name + "\"", -8);
  return name;
}

// An absent wallet id, or one not in n.wallets, gives nullptr rather than an error, which lets
// getnameinfo answer without a wallet.
Wallet* optional_wallet(Node& n, W wallet) {
  if (!wallet) return nullptr;
  auto it = n.wallets.find(*wallet);
  return it == n.wallets.end() ? nullptr : &it->second;
}

// The compact name object nested in each bid entry; its state comes from the chain's current view
// of the name, not from the bid coin.
json name_obj(Node& n, const std::string& name) {
  return {{"hash", name_hash(name)}, {"state", n.chain.view(name).state}, {"string", name}};
}

// Combines the stored record rec, which is null for a name with no record, with the derived view
// v; every field read from rec falls back to 0, false or null when rec is absent.
json m_getnameinfo(Node& n, const Args& p, W wallet) {
  std::string name = name_param(p);
  const NameRec* rec = n.chain.name(name);
  NameView v = n.chain.view(name);
  auto restriction = restriction_of(name);
  auto issue = n.chain.parent_issue(name);
  Wallet* w = optional_wallet(n, wallet);
  bool can_register = false;
  // canRegister needs a wallet, a CLOSED unregistered auction with a winner, and a winning coin
  // that is still unspent and paid to one of that wallet's addresses.
  if (w && rec && v.state == "CLOSED" && !v.registered && v.winner) {
    auto* c = n.chain.coin(v.winner->outpoint);
    can_register = c && c->spent_by.empty() && w->is_mine(c->out.address);
  }
  json owner = nullptr;
  if (rec && !rec->owner.empty() && v.registered)
    if (auto* c = n.chain.coin(rec->owner)) owner = {{"address", c->out.address}};
  // The height is the register height once registered, else the open height with negatives
  // clamped, so an open height of -1 reports 0; a REVOKED name reports 0 either way.
  int height = 0;
  if (rec) height = v.registered ? rec->register_height : std::max(rec->open_height, 0);
  if (rec && v.state == "REVOKED") height = 0;
  // registered is reported false once the view says EXPIRED, and the auction block is filled only
  // while the name is opened and not yet registered.
  json out = {{"name", name},
              {"nameHash", name_hash(name)},
              {"state", v.state},
              {"restriction", restriction ? json(*restriction) : json(nullptr)},
              {"parentIssue", issue ? json(*issue) : json(nullptr)},
              {"dnssecRequired", restriction == std::optional<std::string>("reserved")},
              {"rolloutHeight", rollout_height(name)},
              {"minimumBid", minimum_bid(name)},
              {"height", height},
              {"auction",
               v.opened && !v.registered
                   ? json{{"openEnd", v.open_end}, {"biddingEnd", v.bidding_end}, {"revealEnd", v.reveal_end}}
                   : json(nullptr)},
              {"currentStage", v.state},
              {"progress", v.progress},
              {"highest", v.highest},
              {"price", v.price},
              {"registered", v.registered && v.state != "EXPIRED"},
              {"expirationHeight", v.expiration},
              {"canRegister", can_register},
              {"owner", owner},
              {"auctionSubdomains", rec ? rec->auction_subdomains : false},
              {"renewal", rec && v.registered ? rec->renewal_height : 0},
              {"bidCount", rec ? rec->bids.size() : 0},
              {"revealCount", rec ? rec->reveals.size() : 0}};
  // A transfer is pending while transfer_height is non-negative; finalizeHeight adds the chain's
  // lockup, so a transfer at height 100 with a lockup of 10 finalizes at 110.
  if (rec && rec->transfer_height >= 0)
    out["transfer"] = {{"address", rec->transfer_to},
                       {"height", rec->transfer_height},
                       {"finalizeHeight", rec->transfer_height + n.chain.params().transfer_lockup}};
  return out;
}

// known looks this bid's blind up among the values the wallet stored when it bid, so value is null
// for a bid whose value this wallet never stored.
json bid_json(Node& n, const Wallet& w, const Coin& c) {
  const std::string& name = c.out.cov.name;
  auto known = w.bid_values().find(c.out.cov.blind);
  bool revealed = false, redeemed = false;
  // The spender's output at the same index as the input that consumed this coin is the one that
  // continues it, as fund orders them. If that output is a REVEAL, the reveal coin is followed the
  // same way, and redeemed is set when its continuation is a REDEEM; a reveal that went on to
  // REGISTER leaves redeemed false.
  if (!c.spent_by.empty()) {
    auto* spender = n.chain.tx(c.spent_by);
    for (std::size_t i = 0; spender && i < spender->tx.in.size(); ++i) {
      if (spender->tx.in[i].hash != c.txid || spender->tx.in[i].index != c.index) continue;
      revealed = i < spender->tx.out.size() && spender->tx.out[i].cov.type == "REVEAL";
      if (revealed) {
        auto* rc = n.chain.coin(outpoint_key(c.spent_by, static_cast<std::uint32_t>(i)));
        if (rc && !rc->spent_by.empty()) {
          auto* s2 = n.chain.tx(rc->spent_by);
          for (std::size_t j = 0; s2 && j < s2->tx.in.size(); ++j)
            if (s2->tx.in[j].hash == rc->txid && s2->tx.in[j].index == rc->index)
              redeemed = j < s2->tx.out.size() && s2->tx.out[j].cov.type == "REDEEM";
        }
      }
    }
  }
  bool forfeited = n.bid_forfeited(c);
  auto v = n.chain.view(name);
  // needsRepair marks an unspent, unforfeited bid whose value the wallet lacks while the auction
  // is still in BIDDING or REVEAL.
  bool needs_repair = known == w.bid_values().end() && c.spent_by.empty() && !forfeited &&
                      (v.state == "BIDDING" || v.state == "REVEAL");
  // Unconfirmed coins, held with a negative height, are reported as -1; own is always true because
  // only the wallet's coins reach here.
  return {{"height", c.height < 0 ? -1 : c.height},
          {"own", true},
          {"revealed", revealed},
          {"value", known == w.bid_values().end() ? json(nullptr) : json(known->second)},
          {"lockup", c.out.value},
          {"outpoint", {{"hash", c.txid}, {"index", c.index}}},
          {"needsRepair", needs_repair},
          {"name", name_obj(n, name)},
          {"forfeited", forfeited},
          {"redeemed", redeemed},
          {"address", c.out.address}};
}

// Lists the wallet's own BID coins, only those for one name when argument 0 is present and not
// null.
json m_getbids(Node& n, const Args& p, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  std::optional<std::string> only;
  if (p.size() > 0 && !p.p[0].is_null()) only = name_param(p);
  std::vector<const Coin*> bids;
  for (auto* c : n.chain.coins_of(w.addresses())) {
    if (c->out.cov.type != "BID" || (only && c->out.cov.name != *only)) continue;
    auto* rec = n.chain.name(c->out.cov.name);
    // Unconfirmed bids always pass, since only a confirmed height can be compared with the open
    // height.
    if (c->height >= 0 && rec && c->height < rec->open_height) continue;  // an earlier auction's
    bids.push_back(c);
  }
  // Newest first: an unconfirmed coin counts as height 1 << 30, above any real height, and equal
  // heights are ordered by outpoint key; heights 5, -1 and 7 come out as -1, 7, 5.
  std::sort(bids.begin(), bids.end(), [](const Coin* a, const Coin* b) {
    int ha = a->height < 0 ? 1 << 30 : a->height, hb = b->height < 0 ? 1 << 30 : b->height;
    return ha != hb ? ha > hb : a->key() < b->key();
  });
  json out = json::array();
  for (auto* c : bids) out.push_back(bid_json(n, w, *c));
  return out;
}

// Lists every bid on record for the name, confirmed ones first in record order and then pending
// ones from the mempool; no wallet is needed.
json m_getauctionbids(Node& n, const Args& p, W) {
  std::string name = name_param(p);
  json out = json::array();
  auto* rec = n.chain.name(name);
  if (rec && rec->open_height >= 0) {
    for (auto& b : rec->bids) {
      // The outpoint is split into a 64-character hash, the separator and a decimal index, the
      // form outpoint_key gives a hex txid.
      json e = {{"height", b.height},
                {"pending", false},
                {"txHash", b.outpoint.substr(0, 64)},
                {"outputIndex", std::stoul(b.outpoint.substr(65))},
                {"lockup", b.lockup},
                {"revealed", false},
                {"revealedValue", nullptr}};
      // A reveal is matched to its bid by outpoint; if several match, the last one's value is
      // kept.
      for (auto& r : rec->reveals)
        if (r.bid_outpoint == b.outpoint) {
          e["revealed"] = true;
          e["revealedValue"] = r.value;
        }
      out.push_back(e);
    }
  }
  // Bids still in the mempool.
  for (auto& id : n.chain.mempool()) {
    const Tx& tx = n.chain.tx(id)->tx;
    // Each BID output for this name in a mempool transaction becomes its own pending entry with
    // height 0, so one transaction with two such outputs yields two entries.
    for (std::size_t i = 0; i < tx.out.size(); ++i)
      if (tx.out[i].cov.type == "BID" && tx.out[i].cov.name == name)
        out.push_back({{"height", 0},
                       {"pending", true},
                       {"txHash", id},
                       {"outputIndex", i},
                       {"lockup", tx.out[i].value},
                       {"revealed", false},
                       {"revealedValue", nullptr}});
  }
  return out;
}

// Lists auctions in progress: names that were opened, are neither registered nor revoked, and
// whose view at the current height is not EXPIRED.
json m_getauctions(Node& n, const Args&, W) {
  json out = json::array();
  for (auto& [name, rec] : n.chain.names()) {
    if (rec.open_height < 0 || rec.registered || rec.revoked) continue;
    auto v = n.chain.view_of(rec, n.chain.height());
    if (v.state == "EXPIRED") continue;
    // Lockups are public from the moment of bidding, so the largest one is reported beside the
    // highest revealed value; it stays 0 for an auction without bids.
    std::int64_t highest_lockup = 0;
    for (auto& b : rec.bids) highest_lockup = std::max(highest_lockup, b.lockup);
    out.push_back({{"name", {{"hash", rec.hash}, {"state", v.state}, {"string", name}}},
                   {"state", v.state},
                   {"height", rec.open_height},
                   {"auction",
                    {{"bidCount", rec.bids.size()},
                     {"revealCount", rec.reveals.size()},
                     {"highestRevealed", v.highest},
                     {"highestLockup", highest_lockup},
                     {"openEnd", v.open_end},
                     {"biddingEnd", v.bidding_end},
                     {"revealEnd", v.reveal_end}}}});
  }
  return out;
}

// Keeps one covenant coin per name, the latest by height with unconfirmed coins counted as latest,
// then reports each name as this wallet sees it.
json m_getnames(Node& n, const Args&, W wallet) {
  Wallet& w = n.wallet_or_throw(wallet);
  std::map<std::string, const Coin*> latest;
  for (auto* c : n.chain.coins_of(w.addresses())) {
    if (c->out.cov.type == "NONE") continue;
    auto* rec = n.chain.name(c->out.cov.name);
    // A name with no record is listed only through an unconfirmed coin, such as a pending OPEN;
    // for a recorded name, confirmed coins older than the current auction are skipped.
    if (!rec) {
      if (c->height >= 0) continue;
    } else if (c->height >= 0 && c->height < rec->open_height) {
      continue;
    }
    auto& slot = latest[c->out.cov.name];
    auto later = [](const Coin* a, const Coin* b) {
      int ha = a->height < 0 ? 1 << 30 : a->height, hb = b->height < 0 ? 1 << 30 : b->height;
      return ha > hb;
    };
    // later is strict, so between coins of equal height the first one found stays.
    if (!slot || later(c, slot)) slot = c;
  }
  json out = json::array();
  for (auto& [name, coin] : latest) {
    auto* rec = n.chain.name(name);
    auto v = n.chain.view(name);
    std::string type = coin->out.cov.type;
    bool owned = false;
    // When the wallet holds the owner coin, that coin's covenant type replaces the latest coin's
    // and renewal is shown; an unregistered name whose owner coin is elsewhere is still listed
    // with the wallet's own latest coin.
    if (rec && !rec->owner.empty()) {
      auto* oc = n.chain.coin(rec->owner);
      if (oc && w.is_mine(oc->out.address)) {
        type = oc->out.cov.type;
        owned = true;
      } else if (v.registered) {
        continue;  // the name moved to another wallet
      }
    }
    // A name in TRANSFER is shown as CLOSED, and the transfer flag carries the difference.
    std::string state = v.state == "TRANSFER" ? "CLOSED" : v.state;
    out.push_back({{"name",
                    {{"string", name},
                     {"hash", name_hash(name)},
                     {"state", state},
                     {"renewal", owned && rec ? rec->renewal_height : 0},
                     {"expirationHeight", v.expiration},
                     {"transfer", v.state == "TRANSFER"}}},
                   {"covenantType", type}});
  }
  return out;
}

// The resource is served only while the view at the current height says registered; a name with no
// record gets the same -4 error.
json m_getnameresource(Node& n, const Args& p, W) {
  std::string name = name_param(p);
  auto* rec = n.chain.name(name);
  if (!rec || !n.chain.view_of(*rec, n.chain.height()).registered)
    fail("name \"" + name + "\" is not registered", -4);
  return rec->resource;
}

// Only reserved names get a record. The binding is the wallet's primary address when a wallet is
// given and empty otherwise, and the record holds the first 32 hex digits of sha256 over the name,
// a bar and the binding.
json m_getdnssecproof(Node& n, const Args& p, W wallet) {
  std::string name = name_param(p);
  if (restriction_of(name) != std::optional<std::string>("reserved"))
    fail("name \"" + name + "\" needs no DNSSEC proof", -4);
  std::string binding = wallet ? n.wallet_or_throw(wallet).primary_address() : "";
  return {{"subdomain", "_quorlane"},
          {"type", "TXT"},
          {"record", "quorlane-claim=" + hex(sha256(name + "|" + binding)).substr(0, 32)}};
}

json m_verifydnssecproof(Node& n, const Args& p, W wallet) {
  std::string name = name_param(p);
  std::string domain = p.str(1, "domain");
  Wallet& w = n.wallet_or_throw(wallet);
  // The development node stands in for the DNSSEC chain: a domain proves a
  // reserved name when its first label is that name.
  auto dot = domain.find('.');
  bool valid = restriction_of(name) == std::optional<std::string>("reserved") && valid_hostname(domain) &&
               dot != std::string::npos && domain.substr(0, dot) == name;
  return {{"valid", valid},
          {"bindingAddress", valid ? json(w.primary_address()) : json(nullptr)},
          {"message",
           valid ? "proof verified for " + domain : "domain " + domain + " does not prove the name " + name}};
}

// The name in argument 0 is checked first and its value dropped; send_and_broadcast then receives
// the whole argument list, name included.
json send_action(Node& n, const Args& p, W wallet, const std::string& action) {
  Wallet& w = n.wallet_or_throw(wallet);
  name_param(p);
  return send_and_broadcast(n, w, action, p.p);
}

// Each use defines m_send followed by the action and passes the stringized argument, so SEND(bid)
// sends the action "bid".
#define SEND(act) \
  json m_send##act(Node& n, const Args& p, W w) { return send_action(n, p, w, #act); }
SEND(open)
SEND(bid)
SEND(reveal)
SEND(redeem)
SEND(register)
SEND(transfer)
SEND(finalize)
SEND(revoke)
SEND(update)
#undef SEND

}  // namespace

// The table is a function-local static, built once on the first call, and the reference returned
// stays valid for the rest of the program.
const std::map<std::string, Handler>& name_methods() {
  static const std::map<std::string, Handler> t = {
      {"getnameinfo", m_getnameinfo},
      {"getbids", m_getbids},
      {"getauctionbids", m_getauctionbids},
      {"getauctions", m_getauctions},
      {"getnames", m_getnames},
      {"getnameresource", m_getnameresource},
      {"getdnssecproof", m_getdnssecproof},
      {"verifydnssecproof", m_verifydnssecproof},
      {"sendopen", m_sendopen},
      {"sendbid", m_sendbid},
      {"sendreveal", m_sendreveal},
      {"sendredeem", m_sendredeem},
      {"sendregister", m_sendregister},
      {"sendtransfer", m_sendtransfer},
      {"sendfinalize", m_sendfinalize},
      {"sendrevoke", m_sendrevoke},
      {"sendupdate", m_sendupdate},
  };
  return t;
}

}  // namespace qnd
