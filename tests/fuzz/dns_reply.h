#pragma once
// Answers for the proxy targets' stand-in DNS server: every name has the A
// record 127.0.0.1 and nothing else, except names whose first label begins
// with "nx" (not registered) or "none" (no records), so that the proxy's
// error pages are reached too.
#include <optional>
#include <string>

#include "fuzz_support.h"

namespace quorlane::fuzz {

inline std::optional<std::string> loopback_answer(std::span<const std::uint8_t> query) {
  auto q = dns_question(query);
  if (q.size() < 5) return std::nullopt;
  const std::string_view first(reinterpret_cast<const char*>(q.data() + 1), q[0]);
  const std::uint16_t type = static_cast<std::uint16_t>(q[q.size() - 4] << 8 | q[q.size() - 3]);
  const bool nx = first.substr(0, 2) == "nx", none = first.substr(0, 4) == "none";
  const bool has_a = type == 1 && !nx && !none;
  std::string r;
  r += static_cast<char>(query[0]);
  r += static_cast<char>(query[1]);
  r += '\x81';
  r += nx ? '\x83' : '\x80';
  r.append("\x00\x01\x00", 3);
  r += has_a ? '\x01' : '\x00';
  r.append(4, '\0');
  r.append(reinterpret_cast<const char*>(q.data()), q.size());
  if (has_a) r.append("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
  return r;
}

}  // namespace quorlane::fuzz
