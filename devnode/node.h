#pragma once
// The node's state as one object: its options, the chain, the open wallets,
// persistence, mining and the event stream. One mutex guards all of it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain.h"
#include "events.h"
#include "wallet.h"

namespace qnd {

struct Options {
  std::string log_level = "info";
  std::string network = "main";
  std::filesystem::path datadir;
  std::string agent;
  std::string miner_address;
  int miner_threads = 0;
  std::optional<std::uint16_t> rpc_port, dns_port;
  int block_interval_ms = 5000;
  int peers = 3;
  Params params;
};

// The options, or a message for standard error (exit status 2); "" with
// `help` set when usage was asked for.
struct ParsedOptions {
  Options options;
  std::string error;
  bool help = false;
};
ParsedOptions parse_options(const std::vector<std::string>& args);
std::string usage();

struct RpcError {
  int code;
  std::string message;
};

struct Balance {
  std::int64_t spendable = 0, confirmed = 0, pending = 0, locked = 0, immature = 0, forfeited = 0;
  json to_json() const;
};

class Node {
 public:
  explicit Node(Options o);

  // Creates the data directory, loads the chain and the wallets; fails on what cannot be fixed.
  Status open();
  std::filesystem::path cookie_path() const;
  std::filesystem::path network_dir() const;

  // One JSON-RPC call: its result, or throws RpcError.
  json call(const std::string& method, const json& params, const std::optional<std::string>& wallet);

  // Mines one block to `address` and tells the stream; the block hash.
  std::string mine_block(const std::string& address);
  // Mines `count` blocks at once (generatetoaddress), saving once at the end.
  std::vector<std::string> mine_blocks(int count, const std::string& address);
  void save_all();

  Options opts;
  std::mutex mu;
  Chain chain;
  std::map<std::string, Wallet> wallets;
  EventHub hub;
  Log log;
  // Under `mu`: methods a test has slowed down (setrpcdelay), with their wait in milliseconds.
  std::map<std::string, int> rpc_delays_ms;

  // Under `mu`: helpers for the RPC handlers.
  Wallet& wallet_or_throw(const std::optional<std::string>& name);
  Balance balance_of(const Wallet& w) const;
  bool bid_forfeited(const Coin& c) const;
  void save_chain();
  void save_wallet(const Wallet& w);
  void notify_wallets();
  std::int64_t now() const;
  std::filesystem::path wallets_dir() const { return network_dir() / "wallets"; }
  int rescan(Wallet& w);

 private:
  std::filesystem::path state_file() const { return network_dir() / "chain.json"; }
};

// Writes a file whole through a private temporary file renamed over it.
Status write_file_atomic(const std::filesystem::path& path, const std::string& data, bool private_file);

// Removes the cookie file only while it still holds `key`.
void remove_cookie_if_ours(const std::filesystem::path& path, const std::string& key);

// Whole-QLN decimal amount (number or text) to quorls; nothing when malformed.
std::optional<std::int64_t> parse_qln(const json& v);

}  // namespace qnd
