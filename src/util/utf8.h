#pragma once
// Small UTF-8 helpers shared by the modules that take text from outside.
#include <string>
#include <string_view>

namespace quorlane::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool valid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD (maximal subparts, as
// the Unicode standard recommends).
std::string lossy(std::string_view bytes);

// Decodes the code point at `pos` of well-formed text; `len` receives its length.
char32_t decode_one(std::string_view text, std::size_t pos, std::size_t* len);

void append(std::string& out, char32_t cp);

}  // namespace quorlane::utf8
