/*
 * Builds a set of top-level names once, on first use, from the special-use list and the generated
 * ICANN list. A host is then classified by looking up its last label: a host whose top label is
 * absent from the set counts as a blockchain name.
 */
#include "proxy/icann.h"

#include <array>

namespace quorlane::proxy::icann {
namespace data {
// Generated at build time from src/proxy/data/icann_tlds.txt.
extern const std::string_view TLD_LIST;
}  // namespace data

namespace {

constexpr std::array<std::string_view, SPECIAL_USE_COUNT> kSpecialUse = {"example",   "invalid", "local",
                                                                         "localhost", "onion",   "test"};

std::unordered_set<std::string> build() {
  std::unordered_set<std::string> set;
  set.reserve(1442);
  for (auto name : kSpecialUse) set.emplace(name);
  std::string_view text = data::TLD_LIST;
  // The text is split on '\n', and the last line needs no trailing newline. A '\r' before the
  // newline is dropped, so CRLF lists work. Blank lines and '#' lines are skipped.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    set.emplace(line);
  }
  return set;
}

}  // namespace

const std::unordered_set<std::string>& ICANN_TLDS() {
  static const std::unordered_set<std::string> set = build();
  return set;
}

bool is_icann_tld(std::string_view label) {
  // Only the label is lowered. Entries are inserted exactly as read, so the list itself must be
  // lower case for a label to match.
  std::string lower(label);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ICANN_TLDS().count(lower) != 0;
}

std::string_view top_level_label(std::string_view host) {
  std::size_t dot = host.rfind('.');
  return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

bool is_quorlane_name(std::string_view host) { return !is_icann_tld(top_level_label(host)); }

}  // namespace quorlane::proxy::icann
