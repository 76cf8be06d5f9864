/*
 * Trims ASCII white space by finding the first and last other characters; the result views the
 * caller's text.
 */
#include "util/text.h"

namespace quorlane {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace quorlane
