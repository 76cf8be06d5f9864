// The wallet core with the development node: started as the wallet starts it,
// reached through rpc_call with the cookie it writes, restarted on a settings
// change, and stopped on exit with nothing left running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "core/node.h"
#include "core/rpc.h"
#include "support/test_support.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::invoke;

class DevNode : public ::testing::Test {
 protected:
  DevNode() : app(testing::test_context(home.path()), Settings{}) {
    app.runtime = &runtime;
    // The development node saves its state on SIGTERM: the wallet's own waits apply.
    app.ctx.timings.node_stop_probe = 100ms;
    app.ctx.timings.exit_stop_wait = 10s;
    register_node_commands(app.commands);
    register_rpc_commands(app.commands);
  }
  ~DevNode() override {
    stop_node(app);
    EXPECT_TRUE(wait_for_node_threads(15s));
  }
  void SetUp() override {
    if (!fs::exists(app.ctx.resource_dir / "qnd")) QUORLANE_NEEDS("the development node is not built");
  }

  bool serving() {
    for (const auto& l : app.state.logs.copy())
      if (l.find("P2P listening") != std::string::npos) return true;
    return false;
  }
  void start_and_wait() {
    start_node(app);
    ASSERT_TRUE(testing::wait_until([&] { return serving(); }, 15s))
        << ::testing::PrintToString(app.state.logs.copy());
  }
  CommandResult rpc(const std::string& method, Json params = Json::array(), Json wallet = nullptr) {
    return invoke(app, "rpc_call",
                  {{"method", method}, {"params", std::move(params)}, {"wallet", std::move(wallet)}}, 20s);
  }

  testing::TempDir home;
  CurlRuntime runtime;
  Application app;
};

TEST_F(DevNode, AnswersTheFourShapesThroughTheBridge) {
  start_and_wait();
  EXPECT_TRUE(fs::exists(cookie_path_for(app.ctx.base_dir, "main")));

  auto count = rpc("getblockcount");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->contains("result")) << count->dump();
  EXPECT_TRUE((*count)["result"].is_number_integer());

  auto unknown = rpc("nosuchmethod");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, Json({{"error", "Method not found"}, {"errorCode", -32601}}));

  auto created = rpc("createwallet", {"alice"});
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(created->contains("result")) << created->dump();
  auto info = rpc("getwalletinfo", Json::array(), "alice");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["result"]["name"], "alice") << info->dump();
  auto missing = rpc("getwalletinfo", Json::array(), "nobody");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->contains("errorCode")) << missing->dump();

  // A wrong key gets the node's 401 with an empty body.
  app.state.settings.lock()->apiKey = "wrong";
  auto denied = rpc("getblockcount");
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(*denied, Json({{"error", "Invalid JSON response"}}));
}

// The node waits for idle keep-alive connections when it stops (five seconds
// here): the bridge's kept connections must not hold a restart or an exit.
constexpr auto kPromptStop = 2500ms;

TEST_F(DevNode, ARestartForSettingsBringsUpANewNodeReachedWithItsNewCookie) {
  runtime.http().set_idle_limit(60s);
  start_and_wait();
  const auto old_pid = *app.state.node_pid.copy();
  const std::string old_cookie = testing::read_text(cookie_path_for(app.ctx.base_dir, "main"));
  ASSERT_TRUE(rpc("createwallet", {"bob"})->contains("result"));

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(invoke(app, "toggle_mining", {{"enabled", false}}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPromptStop) << "an idle connection held the old node";
  auto new_pid = app.state.node_pid.copy();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, old_pid);
  EXPECT_EQ(::kill(static_cast<pid_t>(old_pid), 0), -1);
  // The page waits for the restarted node in a log that starts afresh.
  EXPECT_EQ(app.state.logs.copy().front(), "[quorlane] restarting qnd for settings change...");
  ASSERT_TRUE(testing::wait_until([&] { return serving(); }, 15s));
  EXPECT_NE(testing::read_text(cookie_path_for(app.ctx.base_dir, "main")), old_cookie);

  auto wallets = rpc("listwallets");
  ASSERT_TRUE(wallets.ok());
  EXPECT_THAT((*wallets)["result"], ::testing::Contains("bob")) << wallets->dump();
}

TEST_F(DevNode, StoppingOnExitLetsTheNodeSaveAndLeavesNothingRunning) {
  runtime.http().set_idle_limit(60s);
  start_and_wait();
  ASSERT_TRUE(rpc("getblockcount")->contains("result"));
  const auto pid = static_cast<pid_t>(*app.state.node_pid.copy());
  const auto t0 = std::chrono::steady_clock::now();
  stop_node(app);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPromptStop) << "an idle connection held the node";
  EXPECT_EQ(::kill(pid, 0), -1) << "the node outlived stop_node";
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& l : app.state.logs.copy())
      if (l == "[quorlane] qnd exited (code 0)") return true;
    return false;
  }));
  EXPECT_FALSE(fs::exists(app.ctx.base_dir / "qnd.pid"));
  EXPECT_FALSE(fs::exists(cookie_path_for(app.ctx.base_dir, "main")));
  EXPECT_TRUE(wait_for_node_threads(1s));
  auto after = rpc("getblockcount");
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->contains("error"));
  EXPECT_FALSE(after->contains("errorCode"));
}

}  // namespace
}  // namespace quorlane
