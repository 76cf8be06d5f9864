// UTF-8 checks and lossy decoding, and the quoted form of printed paths.
#include "util/utf8.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace quorlane {
namespace {

TEST(Utf8, ValidAndLossy) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"é✓😀", true, "é✓😀"},
      {"\xC3\x28", false, "\xEF\xBF\xBD("},
      {"\xE2\x82", false, "\xEF\xBF\xBD"},              // truncated three-byte sequence: one replacement
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Quoted, EscapesLikeADebugString) {
  EXPECT_EQ(quoted("/home/u/.quorlane/settings.json"), "\"/home/u/.quorlane/settings.json\"");
  EXPECT_EQ(quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(quoted("é"), "\"é\"");
}

}  // namespace
}  // namespace quorlane
