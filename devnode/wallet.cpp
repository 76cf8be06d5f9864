/*
 * Keeps one wallet's public keys, addresses, bid values and secret, and reads and writes them as
 * JSON. Private keys are never stored: each is derived again on demand from the master, which
 * comes from the clear or unlocked secret, by HMAC over a purpose string. refresh_addresses
 * rebuilds the address set and the address-to-key map, and it must follow any change to the
 * handed-out count, the type or the multisig keys. Encryption swaps the clear secret for a sealed
 * box, which unlock opens until a deadline.
 */
#include "wallet.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "address.h"
#include "util/json_read.h"
#include "words.h"

namespace qnd {

using quorlane::err;

namespace {
// A new wallet therefore starts with 41 pool keys, and index 0 already counts as handed out.
constexpr int kPoolAhead = 40;  // addresses prepared beyond the last one handed out

// A "key" secret carries its master as hex; any other secret is read as a phrase.
Bytes master_of(const json& secret) {
  if (secret.value("kind", "") == "key") return *unhex(secret.at("seed").get<std::string>());
  return master_seed(secret.at("phrase").get<std::string>());
}
// Each purpose, such as "swap" or "addr/3", gives its own 32-byte seed from one master.
Bytes seed32(const Bytes& master, const std::string& purpose) {
  Bytes s = hmac_sha256(master, purpose);
  s.resize(32);
  return s;
}
}  // namespace

Wallet Wallet::create(const std::string& name, const std::string& network, const json& secret) {
  Wallet w;
  w.name_ = name;
  w.network_ = network;
  w.clear_secret_ = secret;
  Bytes master = master_of(secret);
  w.account_pub_ = hex(keypair_from_seed(w.derive_with(master, "account")).pubkey);
  w.swap_pub_ = hex(keypair_from_seed(seed32(master, "swap")).pubkey);
  for (int i = 0; i < 1 + kPoolAhead; ++i) w.add_pool_key(master, i);
  w.refresh_addresses();
  return w;
}

Bytes Wallet::derive_with(const Bytes& master, const std::string& purpose) {
  // A multisig wallet made from another wallet's account key uses that key as is.
  if (purpose == "account" && master.size() == 32) return master;
  return seed32(master, purpose);
}

void Wallet::add_pool_key(const Bytes& master, int index) {
  pool_.push_back(hex(keypair_from_seed(seed32(master, "addr/" + std::to_string(index))).pubkey));
}

// Only handed-out pool keys enter the set, so is_mine ignores prepared ones. A multisig wallet
// owns its shared address and the swap address, and only the swap address maps to a key.
void Wallet::refresh_addresses() {
  addresses_.clear();
  pub_by_address_.clear();
  const std::string hrp = address_prefix(network_);
  if (multisig()) {
    std::vector<Bytes> keys;
    for (auto& k : ms_keys_) keys.push_back(*unhex(k));
    addresses_.insert(encode_address(hrp, multisig_program(m_, keys)));
  }
  // The swap key's own address receives swap refunds and claims.
  std::string swap = encode_address(hrp, key_program(*unhex(swap_pub_)));
  addresses_.insert(swap);
  pub_by_address_[swap] = swap_pub_;
  if (multisig()) return;
  // A next_index_ read from a file may exceed the pool, which is why the loop also stops at the
  // pool's end.
  for (int i = 0; i < next_index_ && i < static_cast<int>(pool_.size()); ++i) {
    std::string a = encode_address(hrp, key_program(*unhex(pool_[static_cast<std::size_t>(i)])));
    addresses_.insert(a);
    pub_by_address_[a] = pool_[static_cast<std::size_t>(i)];
  }
}

std::optional<std::string> Wallet::pubkey_of(const std::string& address) const {
  auto it = pub_by_address_.find(address);
  if (it == pub_by_address_.end()) return std::nullopt;
  return it->second;
}

// pool_.at throws for an index past the pool; a multisig wallet ignores the index.
std::string Wallet::address_at(int index) const {
  if (multisig()) return primary_address();
  return encode_address(address_prefix(network_),
                        key_program(*unhex(pool_.at(static_cast<std::size_t>(index)))));
}

std::string Wallet::primary_address() const {
  const std::string hrp = address_prefix(network_);
  if (multisig()) {
    std::vector<Bytes> keys;
    for (auto& k : ms_keys_) keys.push_back(*unhex(k));
    return encode_address(hrp, multisig_program(m_, keys));
  }
  return encode_address(hrp, key_program(*unhex(pool_.at(0))));
}

// An expired unlock already counts as locked before relock_if_expired clears the secret.
bool Wallet::locked() const {
  return encrypted() && (unlocked_secret_.is_null() || Clock::now() >= unlocked_until_);
}

std::optional<Bytes> Wallet::master() const {
  if (!encrypted()) return master_of(clear_secret_);
  if (locked()) return std::nullopt;
  return master_of(unlocked_secret_);
}

// Worked case: after 40 calls on a fresh wallet next_index_ is 41. The next call sees 42 > 41,
// derives keys 41 to 81 (size 82 = 41 + 1 + 40) and returns key 41. Only this refill needs the
// master.
quorlane::Result<std::string> Wallet::new_address() {
  if (multisig()) return primary_address();
  if (next_index_ + 1 > static_cast<int>(pool_.size())) {
    auto m = master();
    if (!m) return err("wallet is locked");
    // Each key is derived with its position as index, which seed_for relies on.
    while (static_cast<int>(pool_.size()) < next_index_ + 1 + kPoolAhead)
      add_pool_key(*m, static_cast<int>(pool_.size()));
  }
  ++next_index_;
  refresh_addresses();
  return encode_address(address_prefix(network_),
                        key_program(*unhex(pool_[static_cast<std::size_t>(next_index_ - 1)])));
}

// Never lowers the count and never derives keys, so asking for 100 with 41 prepared reveals 41.
void Wallet::reveal_addresses(int count) {
  count = std::min(count, static_cast<int>(pool_.size()));
  if (count > next_index_) {
    next_index_ = count;
    refresh_addresses();
  }
}

// The account key's hex, framed by "xpub" and 8 hex digits from the first 4 bytes of its SHA-256;
// parse_xpub checks this 76-character layout.
std::string Wallet::xpub() const {
  auto pub = *unhex(account_pub_);
  Bytes check = sha256(pub);
  return "xpub" + account_pub_ + hex(check.data(), 4);
}

std::optional<Bytes> Wallet::parse_xpub(const std::string& text) {
  if (text.size() != 4 + 64 + 8 || text.substr(0, 4) != "xpub") return std::nullopt;
  auto pub = unhex(text.substr(4, 64));
  if (!pub) return std::nullopt;
  if (hex(sha256(*pub).data(), 4) != text.substr(68)) return std::nullopt;
  return pub;
}

// Sorting makes the stored keys, and the address built from them, independent of the order they
// are given in.
void Wallet::make_multisig(int m, std::vector<std::string> keys_hex) {
  std::sort(keys_hex.begin(), keys_hex.end());
  type_ = "multisig";
  m_ = m;
  ms_keys_ = std::move(keys_hex);
  refresh_addresses();
}

quorlane::Result<json> Wallet::secret() const {
  if (!encrypted()) return clear_secret_;
  if (locked()) return err("wallet is locked");
  return unlocked_secret_;
}

// A pool key is found by its position, which is the index its seed was derived with.
quorlane::Result<Bytes> Wallet::seed_for(const std::string& pubkey_hex) const {
  auto m = master();
  if (!m) return err("wallet is locked");
  if (pubkey_hex == account_pub_) return derive_with(*m, "account");
  for (std::size_t i = 0; i < pool_.size(); ++i)
    if (pool_[i] == pubkey_hex) return seed32(*m, "addr/" + std::to_string(i));
  if (pubkey_hex == swap_pub_) return seed32(*m, "swap");
  return err("key not in this wallet");
}

quorlane::Result<Bytes> Wallet::swap_seed() const {
  auto m = master();
  if (!m) return err("wallet is locked");
  return seed32(*m, "swap");
}

// The nonce depends only on master, name and address, so a bid's nonce can be derived again later
// rather than stored.
quorlane::Result<Bytes> Wallet::bid_nonce(const std::string& name, const std::string& address) const {
  if (!is_mine(address)) return err("failed to derive bid nonce");
  auto m = master();
  if (!m) return err("wallet is locked");
  return seed32(*m, "bid/" + name + "/" + address);
}

// Drops the clear secret, leaving the wallet locked until unlock parses the sealed JSON back.
quorlane::Status Wallet::encrypt(const std::string& passphrase) {
  if (encrypted()) return err("wallet is already encrypted");
  if (passphrase.empty()) return err("passphrase must not be empty");
  box_ = seal(passphrase, clear_secret_.dump(), kKdfIterations);
  clear_secret_ = nullptr;
  unlocked_secret_ = nullptr;
  return {};
}

// A repeated unlock replaces the deadline rather than extending it.
quorlane::Status Wallet::unlock(const std::string& passphrase, std::chrono::seconds for_how_long) {
  if (!encrypted()) return err("wallet is not encrypted");
  auto plain = open_box(passphrase, box_, kKdfIterations);
  if (!plain) return err("the wallet passphrase entered was incorrect");
  // Sealed by this wallet, but the box comes from the file like everything else.
  auto secret = quorlane::parse_json_bounded(*plain);
  if (!secret) return err("the wallet's sealed secret is unreadable: " + secret.error());
  unlocked_secret_ = std::move(*secret);
  unlocked_until_ = Clock::now() + for_how_long;
  return {};
}

// Also drops the opened secret from memory, which locked() alone does not do.
void Wallet::relock_if_expired() {
  if (!unlocked_secret_.is_null() && Clock::now() >= unlocked_until_) lock();
}

void Wallet::lock() {
  unlocked_secret_ = nullptr;
  unlocked_until_ = {};
}

// Only one of box or secret is written, so an encrypted wallet's file holds no clear secret.
json Wallet::to_json() const {
  json bids = json::object();
  for (auto& [k, v] : bid_values_) bids[k] = v;
  json j = {{"version", 1},
            {"name", name_},
            {"type", type_},
            {"pool", pool_},
            {"next", next_index_},
            {"account", account_pub_},
            {"swap", swap_pub_},
            {"m", m_},
            {"keys", ms_keys_},
            {"bids", bids},
            {"scanHeight", scan_height}};
  if (encrypted())
    j["box"] = box_;
  else
    j["secret"] = clear_secret_;
  return j;
}

// Any missing field (scanHeight defaults to 0) or wrong type throws inside the try and comes back
// as a bad-wallet-file error.
quorlane::Result<Wallet> Wallet::load(const std::filesystem::path& file, const std::string& network) {
  std::ifstream in(file);
  if (!in) return err("cannot read " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  // The copies and prints of a wallet's values recurse: a file nested past the
  // bound would overflow the stack, or grow without end on its next save.
  auto parsed = quorlane::parse_json_bounded(ss.str());
  if (!parsed) return err("bad wallet file: " + parsed.error());
  try {
    json& j = *parsed;
    Wallet w;
    w.network_ = network;
    // The folder names the wallet: the name inside the file is only a copy, and
    // one such as "../x" must never decide where the wallet is saved.
    w.name_ = file.parent_path().filename().string();
    w.type_ = j.at("type").get<std::string>();
    w.pool_ = j.at("pool").get<std::vector<std::string>>();
    w.next_index_ = checked_integer<int>(j.at("next"), "next");
    w.account_pub_ = j.at("account").get<std::string>();
    w.swap_pub_ = j.at("swap").get<std::string>();
    w.m_ = checked_integer<int>(j.at("m"), "m");
    w.ms_keys_ = j.at("keys").get<std::vector<std::string>>();
    for (auto& [k, v] : j.at("bids").items()) w.bid_values_[k] = checked_integer<std::int64_t>(v, "bid");
    w.scan_height = checked_integer_or(j, "scanHeight", decltype(w.scan_height){0});
    if (j.contains("box"))
      w.box_ = j["box"].get<std::string>();
    else
      w.clear_secret_ = j.at("secret");
    // The pool must not be empty because primary_address reads key 0.
    if (w.pool_.empty() || w.next_index_ < 1 || (w.type_ != "regular" && w.type_ != "multisig"))
      return err("bad wallet file");
    // Stored keys must be 64 hex digits, since later code dereferences their unhex result.
    for (auto& k : w.pool_)
      if (!unhex(k) || k.size() != 64) return err("bad wallet file");
    for (auto& k : w.ms_keys_)
      if (!unhex(k) || k.size() != 64) return err("bad wallet file");
    // Both keys are used as keys (addresses, the xpub) wherever the wallet is read.
    for (auto* k : {&w.account_pub_, &w.swap_pub_})
      if (!unhex(*k) || k->size() != 64)
        return err("bad wallet file: account and swap keys must be 64 hex digits");
    // The threshold must lie in 1..n, for example 2 of 3.
    if (w.type_ == "multisig" && (w.m_ < 1 || w.m_ > static_cast<int>(w.ms_keys_.size())))
      return err("bad wallet file");
    w.refresh_addresses();
    return w;
  } catch (const std::exception& e) {
    return err(std::string("bad wallet file: ") + e.what());
  }
}

}  // namespace qnd
