// The built-in top-level names and the rule that separates ICANN names from
// blockchain names.
#include "proxy/icann.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace quorlane::proxy::icann {
namespace {

TEST(IcannTlds, TheSetHoldsTheListedNames) {
  const auto& set = ICANN_TLDS();
  // The set holds 1442 names against the data file's 1436 lines, so it carries six names beyond
  // the file; 151 of them are punycode labels beginning "xn--".
  EXPECT_EQ(set.size(), 1442u);
  EXPECT_EQ(
      std::count_if(set.begin(), set.end(), [](const std::string& s) { return s.rfind("xn--", 0) == 0; }),
      151);
  for (const auto& s : set) {
    EXPECT_FALSE(s.empty());
    // Entries are stored lowercase, yet "COM" and "XN--P1AI" below are still found, so lookups
    // ignore case.
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    })) << s;
  }
}

TEST(IcannTlds, TheDataFileListsTheIcannNamesInByteOrder) {
  std::string text =
      testing::read_text(std::filesystem::path(QUORLANE_SOURCE_DIR) / "src/proxy/data/icann_tlds.txt");
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    // Blank lines and '#' comment lines are skipped; a last line with no newline still counts
    // because nl falls back to the text's end.
    if (!line.empty() && line[0] != '#') names.push_back(line);
    start = nl + 1;
  }
  EXPECT_EQ(names.size(), 1436u);
  // Plain std::string comparison is byte order, and adjacent_find returning end proves there are
  // no duplicates.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(IcannTlds, Classification) {
  struct Case {
    const char* host;
    bool blockchain;
  };
  const Case cases[] = {
      {"example.com", false}, {"www.example.COM", false}, {"localhost", false},
      {"a.test", false},      {"x.onion", false},         {"example", false},
      {"invalid", false},     {"printer.local", false},   {"myname", true},
      {"shop.qln", true},     {"example.com.", true},     {"", true},
      {"xn--p1ai", false},    {"site.XN--P1AI", false},   {"site.\xD1\x80\xD1\x84", true},
      {"192.168.1.1", true},  {"welcome.quorlane", true}, {"zw", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_quorlane_name(c.host), c.blockchain) << c.host;
  EXPECT_TRUE(is_icann_tld("COM"));
  EXPECT_FALSE(is_icann_tld("c\xC3\x96m"));
  EXPECT_EQ(top_level_label("a.b.c"), "c");
  EXPECT_EQ(top_level_label("abc"), "abc");
  // The label after the last dot is returned, and it is empty when the dot ends the name.
  EXPECT_EQ(top_level_label("abc."), "");
}

}  // namespace
}  // namespace quorlane::proxy::icann
