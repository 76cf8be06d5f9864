// The bounded JSON reader every outside document goes through.
#include "util/json_read.h"

#include <gtest/gtest.h>

namespace quorlane {
namespace {

using Json = nlohmann::json;

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

// Up to the bound a document reads whole; one level more, or ten thousand times
// more, is refused with the same words, before anything below is built.
TEST(JsonRead, RefusesNestingPastTheBoundAndSaysWhy) {
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {arrays(kMaxJsonDepth), true},
      {objects(kMaxJsonDepth), true},
      {"{\"k\":" + arrays(kMaxJsonDepth - 1) + "}", true},
      {arrays(kMaxJsonDepth + 1), false},
      {objects(kMaxJsonDepth + 1), false},
      {"{\"k\":" + arrays(kMaxJsonDepth) + "}", false},
      {arrays(70000), false},
      {objects(70000), false},
      // Past the bound the rest is not read at all: it need not even be JSON.
      {std::string(70000, '[') + "not json", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_bounded(c.text);
    ASSERT_EQ(parsed.ok(), c.read) << c.text.substr(0, 80);
    if (c.read) {
      EXPECT_EQ(parsed->dump(), c.text);
    } else {
      EXPECT_EQ(parsed.error(), "nested deeper than 64 levels");
    }
  }
  EXPECT_TRUE(parse_json_bounded(arrays(3), 3).ok());
  EXPECT_EQ(parse_json_bounded(arrays(4), 3).error(), "nested deeper than 3 levels");
}

TEST(JsonRead, TextThatIsNotJsonGivesTheReadersReason) {
  const std::string not_json[] = {
      "", "{", "[1,]", "tru", "{\"a\":1}x", std::string("[1]\0[2]", 7), std::string("\0", 1)};
  for (const auto& t : not_json) {
    auto parsed = parse_json_bounded(t);
    ASSERT_FALSE(parsed.ok()) << t;
    EXPECT_FALSE(parsed.error().empty());
    EXPECT_EQ(parsed.error().find("nested"), std::string::npos) << parsed.error();
  }
  EXPECT_EQ(parse_json_bounded(std::string("[1]\0[2]", 7)).error(), "not JSON: a NUL byte at offset 3");
  EXPECT_EQ(*parse_json_bounded(" 5 "), Json(5));
}

// The caller's own callback sees the events below the bound, and can drop members.
TEST(JsonRead, TheCallersCallbackSeesEveryEventBelowTheBound) {
  std::vector<std::string> keys;
  Json::parser_callback_t also = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key) return true;
    keys.push_back(std::to_string(depth) + parsed.get<std::string>());
    return parsed != Json("c");
  };
  auto parsed = parse_json_bounded(R"({"a":{"b":1},"c":"drop"})", kMaxJsonDepth, also);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, Json({{"a", {{"b", 1}}}}));
  EXPECT_EQ(keys, (std::vector<std::string>{"1a", "2b", "1c"}));
}

}  // namespace
}  // namespace quorlane
