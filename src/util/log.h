#pragma once
// Diagnostic lines. Every line the wallet prints goes through here so lines
// from different threads never interleave.
#include <string>
#include <string_view>

namespace quorlane {

// Writes "[quorlane] <line>\n" to standard output and flushes.
void say(std::string_view line);
// Writes "<line>\n" to standard error.
void print_error(std::string_view line);

// A text in quoted, escaped form: enclosed in double quotes, with double quotes,
// backslashes and non-printable characters escaped by a backslash (\n, \t, \r,
// \0, otherwise \u{hex}). Used where a printed line shows a path.
std::string quoted(std::string_view text);

}  // namespace quorlane
