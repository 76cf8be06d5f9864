#pragma once
// Which hosts are ordinary Internet names and which are blockchain names: a
// host is a blockchain name exactly when its top-level label is not one of
// the ICANN top-level names (or the special-use names) built in here.
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorlane::proxy::icann {

// The special-use names first, then the ICANN top-level names, all lower-case
// ASCII (internationalised names in their xn-- form). Built on first use,
// never changed afterwards, so any thread may read it without a lock.
const std::unordered_set<std::string>& ICANN_TLDS();

// The number of special-use names at the front of the set.
inline constexpr std::size_t SPECIAL_USE_COUNT = 6;

// True when the label, with ASCII capitals made small, is in ICANN_TLDS.
bool is_icann_tld(std::string_view label);

// The text after the host's last "." (the whole host without one; empty when
// the host ends with ".").
std::string_view top_level_label(std::string_view host);

// True when the host's top-level label is not an ICANN name.
bool is_quorlane_name(std::string_view host);

}  // namespace quorlane::proxy::icann
