/*
 * Encodes and decodes the network's bech32 addresses and derives the witness programs they carry.
 * A program's bytes are regrouped into 5-bit values behind a version value of 0, and the
 * human-readable prefix is mixed into a checksum whose six 5-bit values are appended. Decoding
 * reverses each step and accepts only a prefix match, a checksum residue of 1, version 0, and a
 * 20- or 32-byte program. The program helpers hash a single key, a sorted key set or a script into
 * those programs.
 */
#include "address.h"

#include <algorithm>
#include <cstring>

namespace qnd {
namespace {

// Maps each 5-bit value, by index, to one address character; decoding uses the character's
// position.
const char* kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Bech32 checksum over 5-bit values; chk keeps 30 bits, and the 5 bits shifted out select which
// generator words are folded back in.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto v : values) {
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Prefix characters contribute their high 3 bits, then a 0 separator, then their low 5 bits, so
// the prefix is covered by the checksum.
std::vector<std::uint8_t> expand_hrp(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// Regroups bit strings, for example 20 bytes (160 bits) into 32 five-bit groups, or 32 bytes (256
// bits) into 52 groups with 4 zero pad bits. Input values wider than `from` are rejected.
std::optional<std::vector<std::uint8_t>> convert_bits(const std::vector<std::uint8_t>& in, int from, int to,
                                                      bool pad) {
  int acc = 0, bits = 0;
  const int maxv = (1 << to) - 1;
  std::vector<std::uint8_t> out;
  for (auto v : in) {
    if (v >> from) return std::nullopt;
    acc = acc << from | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Any network name not listed falls back to the main prefix.
std::string address_prefix(std::string_view network) {
  if (network == "testnet") return "zt";
  if (network == "regtest") return "zr";
  if (network == "simnet") return "zs";
  return "zb";
}

std::string encode_address(std::string_view hrp, const Bytes& program) {
  std::vector<std::uint8_t> data{0};
  // Going from 8-bit to 5-bit groups cannot fail, because a uint8_t never has bits above 8.
  auto five = convert_bits(program, 8, 5, true);
  data.insert(data.end(), five->begin(), five->end());
  auto values = expand_hrp(hrp);
  values.insert(values.end(), data.begin(), data.end());
  values.insert(values.end(), 6, 0);
  // XOR with 1 makes the checksum of the finished string come out to 1, which is what
  // decode_address tests.
  std::uint32_t mod = polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (auto d : data) out += kCharset[d];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

std::optional<Bytes> decode_address(std::string_view hrp, std::string_view address) {
  // Prefix, '1', version character, then 32 or 52 data characters, then 6 checksum characters: 42
  // or 62 characters with a two-letter prefix.
  if (address.size() != hrp.size() + 1 + 1 + 32 + 6 && address.size() != hrp.size() + 1 + 1 + 52 + 6)
    return std::nullopt;
  if (address.substr(0, hrp.size()) != hrp || address[hrp.size()] != '1') return std::nullopt;
  std::vector<std::uint8_t> data;
  for (char c : address.substr(hrp.size() + 1)) {
    const char* p = std::strchr(kCharset, c);
    // strchr finds the terminator for '\0', so that character is rejected on its own.
    if (!p || c == '\0') return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(p - kCharset));
  }
  auto values = expand_hrp(hrp);
  values.insert(values.end(), data.begin(), data.end());
  if (polymod(values) != 1 || data.empty() || data[0] != 0) return std::nullopt;
  std::vector<std::uint8_t> five(data.begin() + 1, data.end() - 6);
  auto program = convert_bits(five, 5, 8, false);
  if (!program || (program->size() != 20 && program->size() != 32)) return std::nullopt;
  return Bytes(program->begin(), program->end());
}

// Truncated to the first 20 bytes, matching the short address form.
Bytes key_program(const Bytes& pubkey) {
  Bytes h = sha256(pubkey);
  h.resize(20);
  return h;
}

Bytes multisig_program(int m, std::vector<Bytes> pubkeys) {
  // Sorting makes the program independent of the order the keys are given in.
  std::sort(pubkeys.begin(), pubkeys.end());
  Bytes data{static_cast<std::uint8_t>('M'), static_cast<std::uint8_t>(m)};
  for (auto& k : pubkeys) data.insert(data.end(), k.begin(), k.end());
  return sha256(data);
}

Bytes script_program(const Bytes& script) { return sha256(script); }

}  // namespace qnd
