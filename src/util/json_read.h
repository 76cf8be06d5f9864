#pragma once
// Reading JSON from outside the process (node replies, page calls). The JSON
// library copies and destroys values recursively, so a document nested deeply
// enough overflows a thread's stack long after it has been parsed; every such
// text is read through here, which refuses nesting no genuine caller reaches.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quorlane {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The parsed value, or none when the text is not JSON or is nested deeper than `max_depth`.
std::optional<nlohmann::json> parse_json_bounded(std::string_view text,
                                                 std::size_t max_depth = kMaxJsonDepth);

}  // namespace quorlane
