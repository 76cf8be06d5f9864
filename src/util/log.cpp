/*
 * Serializes diagnostic output: say and print_error both go through write_line, which holds one
 * process-wide mutex while it writes the prefix, the text and the newline and then flushes, while
 * quoted turns arbitrary bytes into one printable, escaped, double-quoted string.
 */
#include "util/log.h"

#include <cstdio>
#include <mutex>

#include "util/utf8.h"

namespace quorlane {
namespace {
// A function-local static, so the mutex is built on first use, whichever thread happens to log
// first.
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* f, std::string_view prefix, std::string_view line) {
  std::lock_guard lock(out_mutex());
  std::fwrite(prefix.data(), 1, prefix.size(), f);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace

void say(std::string_view line) { write_line(stdout, "[quorlane] ", line); }
void print_error(std::string_view line) { write_line(stderr, "", line); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Repaired to valid UTF-8 first, because decode_one below assumes well-formed input.
  std::string valid = utf8::lossy(text);
  std::size_t i = 0;
  while (i < valid.size()) {
    std::size_t len = 1;
    char32_t cp = utf8::decode_one(valid, i, &len);
    i += len;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      utf8::append(out, cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace quorlane
