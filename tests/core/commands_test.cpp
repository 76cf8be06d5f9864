// The dispatcher: name matching, the argument readers' exact error texts, and the
// core's own commands.
#include "core/commands.h"

#include <gtest/gtest.h>

#include "core/application.h"
#include "support/test_support.h"

namespace quorlane {
namespace {
using testing::invoke;
using testing::TempDir;

class Dispatcher : public ::testing::Test {
 protected:
  // home is declared before app, so its path exists when app's context is built from it.
  Dispatcher() : app(testing::test_context(home.path()), Settings{}) {
    app.runtime = &runtime;
    register_core_commands(app.commands);
    // A command shaped like set_miner_address, recording what it was given.
    app.commands.add_sync("set_miner_address", [this](Application&, const Json& a) -> CommandResult {
      // Reads address first, so a missing or mistyped address is reported even when threads is
      // fine. Each error returns before ran is touched.
      auto address = args::string(a, "address", "set_miner_address");
      if (!address) return err(address.error());
      auto threads = args::opt_u32(a, "threads", "set_miner_address");
      if (!threads) return err(threads.error());
      // Records only successful runs, which the table uses to show that a bad argument stopped the
      // command.
      ran.emplace_back(*address, *threads);
      return Json(nullptr);
    });
  }
  TempDir home;
  ThreadPoolRuntime runtime;
  Application app;
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> ran;
};

TEST_F(Dispatcher, UnknownAndCapitalisedNamesAreNotFound) {
  // The reply fails the test if called, since names that are not found must never be answered.
  Reply reply([](CommandResult) { FAIL() << "answered"; });
  EXPECT_FALSE(invoke_handler(app, "no_such_command", Json::object(), reply));
  // Lookup is exact: capitals and a trailing space both miss.
  EXPECT_FALSE(invoke_handler(app, "GET_SETTINGS", Json::object(), reply));
  EXPECT_FALSE(invoke_handler(app, "get_settings ", Json::object(), reply));
  EXPECT_EQ(command_not_found("x"), "Command x not found");
}

TEST_F(Dispatcher, ArgumentErrorsTable) {
  const std::string pre = "invalid args `threads` for command `set_miner_address`: ";
  struct Case {
    Json args;
    std::string error;  // empty: runs
    std::optional<std::uint32_t> threads;
  };
  // Out-of-range integers give "invalid value", other kinds give "invalid type". 4294967296 is
  // 2^32, one past the largest u32, 4294967295, which is accepted. Null and a missing threads both
  // give nullopt, and unknown keys such as extra are ignored.
  const std::vector<Case> cases = {
      {{{"address", "a"}, {"threads", -1}}, pre + "invalid value: integer `-1`, expected u32", {}},
      {{{"address", "a"}, {"threads", 2.5}}, pre + "invalid type: floating point `2.5`, expected u32", {}},
      {{{"address", "a"}, {"threads", "x"}}, pre + "invalid type: string \"x\", expected u32", {}},
      {{{"address", "a"}, {"threads", 4294967296}},
       pre + "invalid value: integer `4294967296`, expected u32",
       {}},
      {{{"address", "a"}, {"threads", true}}, pre + "invalid type: boolean `true`, expected u32", {}},
      {{{"address", "a"}, {"threads", Json::array()}}, pre + "invalid type: sequence, expected u32", {}},
      {{{"address", "a"}, {"threads", nullptr}}, "", std::nullopt},
      {{{"address", "a"}}, "", std::nullopt},
      {{{"address", "a"}, {"threads", 4294967295u}, {"extra", 1}}, "", 4294967295u},
      {{{"threads", 1}},
       "invalid args `address` for command `set_miner_address`: command set_miner_address missing required "
       "key address",
       {}},
      {{{"address", 7}},
       "invalid args `address` for command `set_miner_address`: invalid type: integer `7`, expected a string",
       {}},
      {{{"address", nullptr}},
       "invalid args `address` for command `set_miner_address`: invalid type: null, expected a string",
       {}},
  };
  for (const auto& c : cases) {
    // Cleared for each case so ran reflects only this call.
    ran.clear();
    CommandResult r = invoke(app, "set_miner_address", c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.args.dump() << ": " << r.error();
      ASSERT_EQ(ran.size(), 1u);
      EXPECT_EQ(ran[0].second, c.threads) << c.args.dump();
    } else {
      ASSERT_FALSE(r) << c.args.dump();
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(ran.empty()) << "the command ran despite a bad argument";
    }
  }
}

TEST_F(Dispatcher, ReadersForEveryType) {
  // One value of each kind, read back through the different readers.
  Json a = {{"s", "x"}, {"b", false}, {"n", nullptr}, {"v", {1, 2}}, {"i", 3}};
  EXPECT_EQ(*args::boolean(a, "b", "c"), false);
  EXPECT_EQ(args::boolean(a, "i", "c").error(),
            "invalid args `i` for command `c`: invalid type: integer `3`, expected a boolean");
  EXPECT_EQ(*args::value(a, "n", "c"), Json(nullptr));  // null is a value
  EXPECT_FALSE(args::value(a, "missing", "c"));
  // The optional readers treat null the same as a missing key.
  EXPECT_EQ(*args::opt_value(a, "n", "c"), std::nullopt);
  EXPECT_EQ(**args::opt_value(a, "v", "c"), Json({1, 2}));
  EXPECT_EQ(*args::opt_string(a, "n", "c"), std::nullopt);
  EXPECT_EQ(*args::opt_string(a, "missing", "c"), std::nullopt);
  EXPECT_EQ(args::opt_string(a, "i", "c").error(),
            "invalid args `i` for command `c`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(*args::u32(a, "i", "c"), 3u);
  EXPECT_EQ(args::u32(Json::object(), "i", "c").error(),
            "invalid args `i` for command `c`: command c missing required key i");
}

TEST_F(Dispatcher, AsyncCommandsRunOffTheCallingThread) {
  std::thread::id caller = std::this_thread::get_id(), ran_on;
  // The async command replies from whichever thread runs it; invoke waits for that reply.
  app.commands.add("slow", Mode::async, [&](Application&, const Json&, const Reply& reply) {
    ran_on = std::this_thread::get_id();
    reply.ok(Json("done"));
  });
  CommandResult r = invoke(app, "slow", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json("done"));
  EXPECT_NE(ran_on, caller);
}

TEST_F(Dispatcher, ReplyAnswersOnce) {
  int answers = 0;
  Reply reply([&](CommandResult) { ++answers; });
  // The copy shares answered state with the original, so the later fail is dropped once ok has
  // answered.
  Reply copy = reply;
  reply.ok(Json(1));
  copy.fail("late");
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(copy.answered());
}

TEST_F(Dispatcher, CoreCommands) {
  // Unrelated arguments are ignored.
  CommandResult s = invoke(app, "get_settings", {{"unrelated", true}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dump(), R"({"minerAddress":"","minerThreads":0,"miningEnabled":false,"network":"main"})");
  {
    // The lock lives only inside this block and is released before get_settings reads the
    // settings.
    auto lock = app.state.settings.lock();
    lock->minerAddress = "qln1x";
    lock->minerThreads = 3;
    lock->miningEnabled = true;
  }
  EXPECT_EQ(invoke(app, "get_settings", Json::object())->dump(),
            R"({"minerAddress":"qln1x","minerThreads":3,"miningEnabled":true,"network":"main"})");

  // Null until the node's cookie file exists; the trailing newline is not part of the key.
  EXPECT_EQ(*invoke(app, "get_api_key_cmd", Json::object()), Json(nullptr));
  testing::write_text(app.ctx.base_dir / "qnd-data" / ".cookie", "cookiekey\n");
  EXPECT_EQ(*invoke(app, "get_api_key_cmd", Json::object()), Json("cookiekey"));

  // Each hash is the same on every call and is either "unknown" or seven lowercase hex digits.
  for (const char* cmd : {"get_wallet_build_hash", "get_qnd_bundled_hash"}) {
    CommandResult a = invoke(app, cmd, Json::object());
    CommandResult b = invoke(app, cmd, Json::object());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    std::string h = a->get<std::string>();
    EXPECT_TRUE(h == "unknown" ||
                (h.size() == 7 && h.find_first_not_of("0123456789abcdef") == std::string::npos))
        << h;
  }
}

TEST(HookText, RejectsNul) {
  EXPECT_EQ(*hook_text("wallet"), "wallet");
  // The NUL in "ab\0c" is at index 2, which the error reports.
  EXPECT_EQ(hook_text(std::string_view("ab\0c", 4)).error(),
            "nul byte found in provided data at position: 2");
}

}  // namespace
}  // namespace quorlane
