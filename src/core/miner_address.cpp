#include "core/miner_address.h"

#include <cstdint>
#include <vector>

namespace quorlane {

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumLength = 6;

std::uint32_t polymod(std::uint32_t chk, std::uint8_t value) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  const std::uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ value;
  for (int i = 0; i < 5; ++i)
    if ((top >> i) & 1) chk ^= gen[i];
  return chk;
}

}  // namespace

bool is_v0_address(std::string_view hrp, std::string_view text) {
  // The prefix, "1", the version, the program's 32 or 52 letters, the checksum.
  if (text.size() != hrp.size() + 2 + 32 + kChecksumLength &&
      text.size() != hrp.size() + 2 + 52 + kChecksumLength)
    return false;
  if (text.substr(0, hrp.size()) != hrp || text[hrp.size()] != '1') return false;
  std::vector<std::uint8_t> data;
  for (char c : text.substr(hrp.size() + 1)) {
    const auto at = kCharset.find(c);
    if (at == std::string_view::npos) return false;
    data.push_back(static_cast<std::uint8_t>(at));
  }
  std::uint32_t chk = 1;
  for (char c : hrp) chk = polymod(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  chk = polymod(chk, 0);
  for (char c : hrp) chk = polymod(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  for (std::uint8_t d : data) chk = polymod(chk, d);
  if (chk != 1 || data.front() != 0) return false;
  // The program's letters hold 5 bits each; the bits left over past its last
  // whole byte (4 for a 32-byte program) must be zero.
  const std::size_t spare = (data.size() - 1 - kChecksumLength) * 5 % 8;
  const std::uint8_t last = data[data.size() - 1 - kChecksumLength];
  return (last & ((1u << spare) - 1)) == 0;
}

bool is_main_address(std::string_view text) { return is_v0_address("zb", text); }

}  // namespace quorlane
