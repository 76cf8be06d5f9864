#pragma once
// Transactions of the simulated chain and their partially signed text form
// (pstx: the hex of the transaction's canonical JSON, signatures included).
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto.h"

namespace qnd {

using json = nlohmann::json;

// What an output commits to besides its value. Types: NONE OPEN BID REVEAL
// REDEEM REGISTER UPDATE RENEW TRANSFER FINALIZE REVOKE.
struct Covenant {
  std::string type = "NONE";
  std::string name;
  std::string blind;  // BID: sha256(value | nonce), hex
  std::string nonce;  // REVEAL: hex
  std::string to;     // TRANSFER: the new owner's address
  std::string proof;  // OPEN of a reserved name: the proving domain
  json resource;      // REGISTER, UPDATE: {records:[...]}
  bool auction_subdomains = false;
};

struct TxOut {
  std::string address;
  std::int64_t value = 0;
  Covenant cov;
};

// How an input proves it may spend its coin: one key, M of N keys, or a swap script branch.
struct TxIn {
  std::string hash;
  std::uint32_t index = 0;
  std::int64_t value = 0;    // the coin's value, carried so a cosigner can read the fee
  std::string address;       // the coin's address, likewise
  std::string kind = "key";  // key, multisig, htlc
  int m = 1;
  std::vector<std::string> keys;            // hex public keys
  std::map<std::string, std::string> sigs;  // public key -> signature, hex
  std::string script, branch, preimage;     // htlc
};

struct Tx {
  std::vector<TxIn> in;
  std::vector<TxOut> out;
  std::uint32_t locktime = 0;
  int coinbase_height = -1;  // >= 0 only for a block's reward transaction
  std::int64_t fee = 0;
};

json covenant_to_json(const Covenant& c);
Covenant covenant_from_json(const json& j);
json tx_to_json(const Tx& tx, bool with_sigs = true);
// Throws std::exception (json errors included) on a malformed document.
Tx tx_from_json(const json& j);

// The digest every signature commits to: the transaction without its signatures.
Bytes sighash(const Tx& tx);
std::string txid_of(const Tx& tx);

std::string encode_pstx(const Tx& tx);
std::optional<Tx> decode_pstx(const std::string& text);

std::string outpoint_key(const std::string& hash, std::uint32_t index);

// Whether a value nests no deeper than `max`; the JSON library copies and
// prints recursively, so outside documents are held to a small depth first.
bool depth_within(const json& v, int max);

// A number from a request, a transaction or a state file that is not a whole
// number fitting where it goes (converting it unchecked is undefined).
struct BadNumber : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `v` as a T: a JSON integer, or a float without fraction, within T's range;
// throws BadNumber otherwise.
template <class T>
T checked_integer(const json& v, const char* what) {
  static_assert(std::is_integral_v<T>);
  using L = std::numeric_limits<T>;
  auto refuse = [&]() -> T { throw BadNumber(std::string(what) + " must be a whole number in range"); };
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(L::max()) ? static_cast<T>(u) : refuse();
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return i >= static_cast<std::int64_t>(L::min()) ? static_cast<T>(i) : refuse();
    return static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(L::max()) ? static_cast<T>(i)
                                                                                 : refuse();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Both bounds are powers of two, so exact as doubles.
    const double below = L::is_signed ? -std::ldexp(1.0, L::digits) : 0.0, above = std::ldexp(1.0, L::digits);
    if (!std::isfinite(d) || std::trunc(d) != d || d < below || d >= above) return refuse();
    return static_cast<T>(d);
  }
  return refuse();
}

// The member `key` of `j` as a T (checked as above), or `fallback` when absent.
template <class T>
T checked_integer_or(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  return it == j.end() ? fallback : checked_integer<T>(*it, key);
}

// The valid signatures of an input and how many it needs.
struct SigCount {
  int have = 0, need = 1;
};
SigCount count_signatures(const Tx& tx, const TxIn& in, const Bytes& digest);

}  // namespace qnd

namespace qnd {

// A hash-time-locked swap script: claim with the preimage of `hashlock` and the
// claim key's signature, or refund with the refund key's signature from block `locktime` on.
// Bytes: IF SHA256 <32> EQUALVERIFY <32 claim key> ELSE <1-4 byte locktime, little-endian>
// CHECKLOCKTIMEVERIFY DROP <32 refund key> ENDIF CHECKSIG.
struct Htlc {
  Bytes hashlock, claim_key, refund_key;
  std::uint32_t locktime = 0;
};
std::optional<Htlc> parse_htlc(const Bytes& script);
Bytes make_htlc(const Htlc& h);

}  // namespace qnd
