#pragma once
// Small text helpers every layer uses.
#include <string_view>

namespace quorlane {

// `text` without the ASCII white space (space, \t, \r, \n, \f, \v) at either end.
std::string_view trim(std::string_view text);

}  // namespace quorlane
