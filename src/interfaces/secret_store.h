#pragma once
// Where the wallet keeps the key of a stored passphrase, looked up only after a
// fingerprint check has passed (the desktop keyring is in platform/libsecret_store.h).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorlane::interfaces {

// A lookup tells apart an item that is there, one that is not, and a keyring that
// could not answer: the store reads a file differently in the first two cases.
struct KeyLookup {
  enum class Kind { found, not_found, error };
  Kind kind = Kind::error;
  std::vector<std::uint8_t> key;  // when found
  std::string error;              // when error

  static KeyLookup found(std::vector<std::uint8_t> k) { return {Kind::found, std::move(k), {}}; }
  static KeyLookup not_found() { return {Kind::not_found, {}, {}}; }
  static KeyLookup failed(std::string e) { return {Kind::error, {}, std::move(e)}; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // True when a keyring answers on the session bus.
  virtual bool available() = 0;
  // Stores the wallet's key, replacing an item the wallet already has.
  virtual Status store_key(std::string_view wallet, const std::vector<std::uint8_t>& key) = 0;
  virtual KeyLookup find_key(std::string_view wallet) = 0;
  // Removes the wallet's item; a missing item is not an error.
  virtual Status delete_key(std::string_view wallet) = 0;
};

}  // namespace quorlane::interfaces
