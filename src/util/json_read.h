#pragma once
// Reading JSON from outside the process: node replies, page calls, the files the
// wallet and the development node keep. The JSON library copies, compares and
// prints values recursively, so a document nested deeply enough overflows a
// thread's stack long after it has been parsed, and printing it indented grows
// with the square of its depth; every such text is read through here, which
// refuses nesting no genuine writer reaches.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/result.h"

namespace quorlane {

// Arrays and objects nested deeper than this are refused. The deepest document
// read for real, a node's verbose block with its transactions, their outputs and
// a covenant's items, has fewer than ten levels; the page's calls and the files
// fewer still. The bound leaves room for any of them to grow and keeps every
// recursive copy or print of what passes a few dozen frames deep.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The parsed value, or why not: the reader's own words for text that is not
// JSON, or "nested deeper than N levels". Nothing below the bound is built.
// `also`, when given, sees every event as the library's parser callback does
// and may drop values the same way.
Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                          const nlohmann::json::parser_callback_t& also = nullptr);

// The error text of a document refused for its depth.
std::string too_deep_text(std::size_t max_depth = kMaxJsonDepth);

}  // namespace quorlane
