#pragma once
// The simulated chain: blocks, the coins they created, the mempool, and the
// state of every name that ever took part in an auction.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "names.h"
#include "tx.h"
#include "util/result.h"

namespace qnd {

using quorlane::err;
using quorlane::Result;
using quorlane::Status;

struct Coin {
  TxOut out;
  std::string txid;
  std::uint32_t index = 0;
  int height = -1;  // -1 while in the mempool
  bool coinbase = false;
  std::string spent_by;  // txid of the spending transaction, confirmed or not
  std::string key() const { return outpoint_key(txid, index); }
};

struct Block {
  int height = 0;
  std::string hash, prev;
  std::int64_t time = 0;
  std::vector<std::string> txids;
};

struct TxRecord {
  Tx tx;
  std::string txid;
  int height = -1;  // -1 while in the mempool
  std::int64_t time = 0;
  std::uint64_t seq = 0;  // order of arrival, newest last
};

struct BidRec {
  std::string outpoint, address, blind;
  std::int64_t lockup = 0;
  int height = 0;
};
struct RevealRec {
  std::string outpoint, bid_outpoint, address;
  std::int64_t value = 0;
  int height = 0;
};

struct NameRec {
  std::string name, hash;
  int open_height = -1;  // block of the current auction's OPEN
  std::vector<BidRec> bids;
  std::vector<RevealRec> reveals;
  bool registered = false;
  std::string owner;  // outpoint of the coin that holds the name
  int register_height = -1, renewal_height = -1;
  json resource = json{{"records", json::array()}};
  bool auction_subdomains = false;
  std::string transfer_to;
  int transfer_height = -1;
  bool revoked = false;
  std::int64_t price = 0;
};

// A name's state as the chain tip sees it.
struct NameView {
  std::string state = "INACTIVE";
  bool opened = false, openable = true, registered = false;
  int open_end = 0, bidding_end = 0, reveal_end = 0;
  int expiration = 0;
  double progress = 0;
  const RevealRec* winner = nullptr;
  std::int64_t highest = 0, price = 0;
};

class Chain {
 public:
  explicit Chain(Params p);

  const Params& params() const { return params_; }
  int height() const { return static_cast<int>(blocks_.size()) - 1; }
  const Block& tip() const { return blocks_.back(); }
  const std::vector<Block>& blocks() const { return blocks_; }

  const Coin* coin(const std::string& key) const;
  std::vector<const Coin*> coins_of(const std::set<std::string>& addresses) const;
  const TxRecord* tx(const std::string& txid) const;
  // Every transaction touching the addresses, newest first.
  std::vector<const TxRecord*> txs_of(const std::set<std::string>& addresses) const;
  const std::map<std::string, NameRec>& names() const { return names_; }
  const std::vector<std::string>& mempool() const { return mempool_; }
  const NameRec* name(const std::string& n) const;
  NameView view(const std::string& n) const;
  NameView view_of(const NameRec& rec, int h) const;
  bool open_pending(const std::string& n) const;
  // Why a name cannot be opened right now, or nothing.
  std::optional<std::string> parent_issue(const std::string& n) const;
  bool mature(const Coin& c, int next_height) const;

  // Checks a fully signed transaction and puts it into the mempool; the txid.
  Result<std::string> accept(const Tx& tx, std::int64_t now);
  // Mines the mempool into a new block paying the reward and fees to `address`.
  std::string mine(const std::string& address, std::int64_t now);
  // Mempool transactions the last block left out because they no longer fit, with the reason.
  const std::vector<std::pair<std::string, std::string>>& dropped() const { return dropped_; }

  json to_json() const;
  // Rebuilds a chain from its saved form; throws on a malformed document.
  static Chain from_json(const json& j, Params p);

 private:
  Status check(const Tx& tx, int h, const std::map<std::string, NameRec>& names, bool in_block) const;
  Status check_covenants(const Tx& tx, int h, const std::map<std::string, NameRec>& names) const;
  void apply_names(const Tx& tx, const std::string& txid, int new_height,
                   std::map<std::string, NameRec>& names) const;
  void add_tx(const Tx& tx, const std::string& txid, int height, std::int64_t time);
  void drop_mempool_tx(const std::string& txid);
  void add_block(Block b);

  Params params_;
  std::vector<Block> blocks_;
  std::map<std::string, TxRecord> txs_;
  std::map<std::string, Coin> coins_;
  std::map<std::string, std::set<std::string>> by_address_;
  std::vector<std::string> mempool_;
  std::map<std::string, NameRec> names_;
  std::uint64_t seq_ = 0;
  std::vector<std::pair<std::string, std::string>> dropped_;
};

// sha256 over the bid value (8 bytes, little-endian) and the nonce.
std::string blind_of(std::int64_t value, const Bytes& nonce);

}  // namespace qnd
