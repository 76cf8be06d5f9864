/*
 * UTF-8 checking, repair, decoding and encoding. sequence validates one character at a time and is
 * shared by valid, which stops at the first bad one, and by lossy, which swaps each bad run for
 * U+FFFD; decode_one and append convert single code points.
 */
#include "util/utf8.h"

namespace quorlane::utf8 {
namespace {
// Length of the valid sequence starting at `i`, or 0 with `bad` set to the length of
// the maximal ill-formed subpart to replace.
std::size_t sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  // Lead bytes 0xc0 and 0xc1 could only encode overlong ASCII, so two-byte sequences start at
  // 0xc2.
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    // After 0xed the second byte stops at 0x9f, which keeps out the surrogates U+D800 to U+DFFF.
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    // After 0xf4 the second byte stops at 0x8f, which caps code points at U+10FFFF.
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is ill-formed, and bad covers the bytes it had.
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (d < l || d > h) return 0;
    *bad = k + 1;
  }
  return need + 1;
}
}  // namespace

bool valid(std::string_view s) {
  std::size_t i = 0, bad;
  while (i < s.size()) {
    std::size_t n = sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad;
  while (i < s.size()) {
    std::size_t n = sequence(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t decode_one(std::string_view s, std::size_t pos, std::size_t* len) {
  auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  // The lead byte keeps 7 - n bits: for c3 a9, 0xc3 & 0x1f is 3, and (3 << 6) | 0x29 gives U+00E9.
  char32_t cp = c & (0x7f >> n);
  for (std::size_t k = 1; k < n && pos + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3f);
  *len = n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace quorlane::utf8
