/*
 * Decides, from the text of a name alone, whether it is acceptable and what follows from it.
 * valid_name allows at most one dot and passes each side to valid_label, while valid_hostname
 * walks any number of dot-separated labels under looser character rules. The rest map a name to
 * its hash, a restriction tag, a release height, a minimum bid or its parent, with no chain state
 * involved.
 */
#include "names.h"

#include <array>

#include "crypto.h"

namespace qnd {

static bool valid_label(std::string_view l, bool allow_underscore) {
  // An empty label fails here, so "a.", ".a" and "" are all rejected by valid_name.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (allow_underscore && c == '_');
    if (!ok) return false;
  }
  return true;
}

bool valid_name(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return valid_label(name, true);
  // A second dot anywhere rejects the name, so "a.b.c" fails even though every label would pass.
  if (name.find('.', dot + 1) != std::string_view::npos) return false;
  return valid_label(name.substr(0, dot), true) && valid_label(name.substr(dot + 1), true);
}

std::string name_hash(std::string_view name) { return hex(sha256(name)); }

std::optional<std::string> restriction_of(std::string_view name) {
  static const std::array<std::string_view, 6> blacklisted = {"localhost", "local",    "onion",
                                                              "invalid",   "internal", "arpa"};
  static const std::array<std::string_view, 8> reserved = {"google", "wikipedia", "github", "mozilla",
                                                           "debian", "openssl",   "kernel", "gnu"};
  for (auto b : blacklisted)
    if (name == b) return "blacklisted";
  for (auto r : reserved)
    if (name == r) return "reserved";
  return std::nullopt;
}

// The length is counted in bytes: "ab" gives 1000 and "abc" gives 0.
int rollout_height(std::string_view name) { return name.size() <= 2 ? 1000 : 0; }

// Names of three or fewer bytes get 100 × 1,000,000 quorls, the scale parse_qln uses for one QLN;
// longer names get 0.
std::int64_t minimum_bid(std::string_view name) { return name.size() <= 3 ? 100LL * 1000000 : 0; }

std::optional<std::string> parent_of(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool valid_hostname(std::string_view host) {
  // One trailing dot is dropped before the 253 limit is checked, so "a.b." is judged as "a.b".
  // Unlike valid_name, isalnum also lets upper-case letters through.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace qnd
