#pragma once
// A wallet of the development node: its keys (from 24 words, or one account key
// for a multisig wallet built on another wallet's key), encryption, addresses and
// the bid values it remembers. Kept in wallets/<name>/wallet.json.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto.h"
#include "tx.h"
#include "util/result.h"

namespace qnd {

using Clock = std::chrono::steady_clock;

class Wallet {
 public:
  // A fresh wallet from a phrase (or from one account key for a multisig wallet).
  static Wallet create(const std::string& name, const std::string& network, const json& secret);
  // The wallet in wallets/<name>/wallet.json, named after its folder.
  static quorlane::Result<Wallet> load(const std::filesystem::path& file, const std::string& network);
  json to_json() const;

  const std::string& name() const { return name_; }
  bool multisig() const { return type_ == "multisig"; }
  bool encrypted() const { return !box_.empty(); }
  bool locked() const;
  int m() const { return m_; }
  int n() const { return static_cast<int>(ms_keys_.size()); }

  std::string primary_address() const;
  const std::set<std::string>& addresses() const { return addresses_; }
  bool is_mine(const std::string& address) const { return addresses_.count(address) > 0; }
  // Hands out the next receiving address; needs the keys when the prepared ones run out.
  quorlane::Result<std::string> new_address();
  // Makes sure `count` receiving addresses exist (used by rescans).
  void reveal_addresses(int count);
  int address_count() const { return next_index_; }
  int pool_size() const { return static_cast<int>(pool_.size()); }
  std::string address_at(int index) const;

  std::string account_pubkey() const { return account_pub_; }
  std::string swap_pubkey() const { return swap_pub_; }
  std::string xpub() const;
  static std::optional<Bytes> parse_xpub(const std::string& text);
  void make_multisig(int m, std::vector<std::string> keys_hex);
  const std::vector<std::string>& multisig_keys() const { return ms_keys_; }

  // Secrets; each fails with "wallet is locked" while the keys are sealed.
  quorlane::Result<json> secret() const;
  quorlane::Result<Bytes> seed_for(const std::string& pubkey_hex) const;
  quorlane::Result<Bytes> swap_seed() const;
  quorlane::Result<Bytes> bid_nonce(const std::string& name, const std::string& address) const;
  // The public key behind one of this wallet's single-key addresses.
  std::optional<std::string> pubkey_of(const std::string& address) const;

  quorlane::Status encrypt(const std::string& passphrase);
  quorlane::Status unlock(const std::string& passphrase, std::chrono::seconds for_how_long);
  void lock();
  // Forgets the unsealed keys once the unlock time is over.
  void relock_if_expired();

  // Bid values keyed by the bid's outpoint.
  std::map<std::string, std::int64_t>& bid_values() { return bid_values_; }
  const std::map<std::string, std::int64_t>& bid_values() const { return bid_values_; }
  int scan_height = 0;

  static constexpr int kKdfIterations = 20000;

 private:
  std::optional<Bytes> master() const;
  static Bytes derive_with(const Bytes& master, const std::string& purpose);
  void add_pool_key(const Bytes& master, int index);
  void refresh_addresses();

  std::string name_, network_, type_ = "regular";
  json clear_secret_;  // only while unencrypted
  std::string box_;    // sealed secret while encrypted
  json unlocked_secret_;
  Clock::time_point unlocked_until_{};
  std::vector<std::string> pool_;  // public keys of receiving addresses, by index
  int next_index_ = 1;
  std::string account_pub_, swap_pub_;
  int m_ = 1;
  std::vector<std::string> ms_keys_;
  std::map<std::string, std::int64_t> bid_values_;
  std::set<std::string> addresses_;
  std::map<std::string, std::string> pub_by_address_;
};

}  // namespace qnd
