// Node supervision against small qnd scripts: the command line and environment,
// the log, exits and restarts, the stale-node check, stopping, and the mining
// commands.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/host_hooks.h"
#include "support/child.h"
#include "support/fixture_servers.h"
#include "support/node_fixture.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::invoke;
using testing::NodeFixture;
using testing::read_text;
using testing::wait_until;

// For a process of the test's own, which the wallet does not supervise.
testing::ChildOptions killed_at_end() {
  testing::ChildOptions o;
  o.end_signal = SIGKILL;
  return o;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

TEST(AppendLog, SplitsLinesDropsEmptyOnesAndKeepsTheNewest500) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\n\r\nb", {"a", "b"}},
      {"one\ntwo\n", {"one", "two"}},
      {"cr\rinside\n", {"cr\rinside"}},
      {"trailing cr\r", {"trailing cr\r"}},
      {"\n\r\n", {}},
  };
  for (const auto& c : cases) {
    AppState state{Settings{}};
    append_log(state, c.text);
    auto l = state.logs.copy();
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.end()), c.lines) << c.text;
  }

  AppState state{Settings{}};
  for (int i = 1; i <= 600; ++i) append_log(state, "line " + std::to_string(i));
  auto l = state.logs.copy();
  ASSERT_EQ(l.size(), 500u);
  EXPECT_EQ(l.front(), "line 101");
  EXPECT_EQ(l.back(), "line 600");
}

TEST(NodeArguments, MiningArgumentsForEveryCombinationOfTheThreeSettings) {
  testing::TempDir home;
  RuntimeContext ctx = testing::test_context(home.path());
  ctx.ports.node_ports_moved = false;
  const std::vector<std::string> base = {"--log-level", "debug",         "--network",
                                         "main",        "--datadir",     ctx.node_data_dir().string(),
                                         "--agent",     "zbv:0.2.1(mac)"};
  for (bool enabled : {false, true}) {
    for (std::optional<std::string> address : {std::optional<std::string>(), std::optional<std::string>(""),
                                               std::optional<std::string>(" qs1addr ")}) {
      for (std::uint32_t threads : {0u, 4u}) {
        Settings s;
        s.miningEnabled = enabled;
        s.minerAddress = address;
        s.minerThreads = threads;
        auto expected = base;
        if (enabled && address && !address->empty())
          expected.insert(expected.end(), {"--miner-address", *address});
        if (enabled && threads) expected.insert(expected.end(), {"--miner-threads", "4"});
        EXPECT_EQ(node_arguments(ctx, s), expected)
            << "enabled=" << enabled << " address=" << address.value_or("<none>") << " threads=" << threads;
      }
    }
  }
  // Moved ports (tests only) reach the development node as its options.
  ctx.ports.node_ports_moved = true;
  auto moved = node_arguments(ctx, Settings{});
  EXPECT_THAT(std::vector<std::string>(moved.end() - 4, moved.end()),
              ElementsAre("--rpc-port", std::to_string(ctx.ports.node_rpc), "--dns-port",
                          std::to_string(ctx.ports.node_dns)));
}

TEST(QndCandidates, TheExecutablesDirectoryComesFirstAndReleaseBuildsSearchNothingElse) {
  testing::TempDir home;
  RuntimeContext ctx = testing::test_context(home.path());
  auto c = qnd_candidates(ctx);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.front(), ctx.resource_dir / "qnd");
#ifdef NDEBUG
  EXPECT_EQ(c.size(), 1u);
#else
  EXPECT_EQ(c.size(), 3u);
#endif
}

// The executable's folder comes from the process's own link. When the link
// cannot be read, no folder stands in for it, least of all the one the wallet
// was started from: a qnd lying there is never a candidate.
TEST(QndCandidates, AnExecutableFolderThatCannotBeReadIsLeftOut) {
  testing::TempDir dir;
  fs::create_symlink("/opt/quorlane/bin/quorlane", dir.path() / "absolute");
  fs::create_symlink("bin/quorlane", dir.path() / "relative");
  testing::write_text(dir.path() / "plain", "not a link");
  struct Case {
    const char* link;
    fs::path folder;
  };
  for (const Case& c : {Case{"absolute", "/opt/quorlane/bin"}, Case{"relative", {}}, Case{"plain", {}},
                        Case{"missing", {}}}) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(executable_dir(dir.path() / c.link), c.folder);
  }

  RuntimeContext ctx = testing::test_context(dir.path());
  ctx.resource_dir = executable_dir(dir.path() / "missing");
  const auto c = qnd_candidates(ctx);
  for (const fs::path& p : c) {
    EXPECT_TRUE(p.is_absolute()) << p;
    EXPECT_NE(p.parent_path(), fs::current_path()) << p;
  }
#ifdef NDEBUG
  EXPECT_TRUE(c.empty());
#else
  EXPECT_EQ(c.size(), 2u);
#endif
}

class Supervision : public NodeFixture {};

TEST_F(Supervision, MissingExecutableIsLoggedAndNothingStarts) {
  ::testing::internal::CaptureStdout();
  start_node(app);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(
      out, ::testing::HasSubstr("[quorlane] qnd not found, searched: [\"" + (bin() / "qnd").string() + "\""));
  EXPECT_THAT(log(), ElementsAre("[quorlane] error: bundled qnd binary not found"));
  EXPECT_FALSE(node_pid());
}

TEST_F(Supervision, UnrunnableExecutableIsASpawnFailure) {
  testing::write_text(bin() / "qnd", "not a program");  // no execute bit
  start_node(app);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_THAT(log()[0], ::testing::StartsWith("[quorlane] error: failed to start qnd: "));
  EXPECT_FALSE(node_pid());
}

TEST_F(Supervision, StartsWithItsCommandLineEnvironmentNullInputAndNoInheritedDescriptors) {
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  // A descriptor the wallet opened without close-on-exec must still not reach the node.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 57), 57);
  write_qnd("printf '%s\\n' \"$@\" > " + out.string() +
            "/args\n"
            "printf '%s' \"$NSUnbufferedIO\" > " +
            out.string() +
            "/env\n"
            "cat > " +
            out.string() +
            "/stdin\n"
            "if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi > " +
            out.string() +
            "/fd\n"
            "echo ready\n"
            "exec sleep 30");
  start_node(app);
  ::close(57);
  ::close(leaky);
  ASSERT_TRUE(wait_log("ready"));
  auto pid = node_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(log().front(), "[quorlane] started qnd (pid " + std::to_string(*pid) + ")");
  EXPECT_EQ(read_text(app.ctx.base_dir / "qnd.pid"), std::to_string(*pid));
  EXPECT_EQ(lines_of(read_text(out / "args")), node_arguments(app.ctx, Settings{}));
  EXPECT_EQ(read_text(out / "env"), "YES");
  EXPECT_EQ(read_text(out / "stdin"), "");
  EXPECT_EQ(read_text(out / "fd"), "clean\n");
  EXPECT_TRUE(fs::is_directory(app.ctx.node_data_dir()));
}

TEST_F(Supervision, ANodeThatExitsIsRestartedAfterThePause) {
  struct Case {
    std::string script;
    int code;
  };
  // A marker file makes the second run stay up.
  const fs::path again = home.path() / "again";
  const Case cases[] = {{"exit 7", 7}, {"kill -KILL $$", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove(again);
    app.state.logs.lock()->clear();
    write_qnd("if [ -e " + again.string() + " ]; then exec sleep 30; fi\n: > " + again.string() + "\n" +
              c.script);
    ::testing::internal::CaptureStdout();
    start_node(app);
    const std::string exited = "[quorlane] qnd exited (code " + std::to_string(c.code) + ")";
    EXPECT_TRUE(wait_log(exited));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_log("[quorlane] restarting qnd..."));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, app.ctx.timings.node_restart_pause - 50ms);
    // The pid is published before the "started" line is logged: wait for the line itself.
    auto started_again = [&] {
      auto l = log();
      return node_pid().has_value() && !l.empty() && l.back().starts_with("[quorlane] started qnd (pid ");
    };
    EXPECT_TRUE(wait_until(started_again));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out,
                ::testing::HasSubstr("[quorlane] qnd exited with code " + std::to_string(c.code) + "\n"));
    EXPECT_THAT(log().back(), ::testing::StartsWith("[quorlane] started qnd (pid "));
    // End the restarted node without another restart before the next case.
    auto pid = node_pid();
    ASSERT_TRUE(pid);
    const int killed_before = log_count("[quorlane] qnd exited (code -1)");
    app.state.node_pid.set(std::nullopt);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return log_count("[quorlane] qnd exited (code -1)") > killed_before; }));
  }
}

TEST_F(Supervision, OutputReaderSplitsLinesDecodesLossilyAndKeepsDraining) {
  write_qnd(
      "printf 'a\\r\\n\\r\\nb\\n'\n"
      "printf '\\377\\376ok\\n'\n"
      "printf 'from stderr\\n' >&2\n"
      "i=0; while [ $i -lt 200 ]; do echo \"more $i\"; i=$((i+1)); done\n"
      "exec sleep 30");
  start_node(app);
  ASSERT_TRUE(wait_log("more 199"));
  EXPECT_TRUE(wait_log("from stderr"));
  // The two pipes are read side by side: only the order within stdout is fixed.
  auto l = log();
  std::erase(l, "from stderr");
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[1], "a");
  EXPECT_EQ(l[2], "b");
  EXPECT_EQ(l[3], "\xEF\xBF\xBD\xEF\xBF\xBDok");
  EXPECT_TRUE(node_pid());  // still running: it was not cut off by a closed pipe
}

// A line longer than the cap is cut where a character starts and marked with
// its length; the lines after it come through as they are. A node writing
// megabytes without a line end is read in passing, not held.
TEST_F(Supervision, OutputReaderCutsLongLinesAndMarksThem) {
  app.ctx.limits.node_log_line_bytes = 16;
  write_qnd(
      "printf 'sixteen-bytes-ok\\r\\n'\n"
      "printf 'seventeen-bytes-x\\n'\n"
      "printf 'fifteen-bytes-a\\303\\251xyz\\n'\n"
      "printf 'seventeen-cr-end\\r\\r\\n'\n"
      "head -c 4194304 /dev/zero | tr '\\0' b\n"
      "printf '\\nafter\\n'\n"
      "exec sleep 30");
  start_node(app);
  ASSERT_TRUE(wait_log("after"));
  auto l = log();
  ASSERT_EQ(l.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(l.begin() + 1, l.end()),
              ElementsAre("sixteen-bytes-ok", "seventeen-bytes- [line cut: 17 bytes]",
                          "fifteen-bytes-a [line cut: 20 bytes]", "seventeen-cr-end [line cut: 17 bytes]",
                          "bbbbbbbbbbbbbbbb [line cut: 4194304 bytes]", "after"));
}

TEST_F(Supervision, LogKeepsTheLast500Lines) {
  write_qnd("i=1; while [ $i -le 600 ]; do echo \"line $i\"; i=$((i+1)); done\nexec sleep 30");
  start_node(app);
  ASSERT_TRUE(wait_log("line 600"));
  std::vector<std::string> expected;
  for (int i = 101; i <= 600; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(log(), expected);
}

TEST_F(Supervision, StopNodeEndsTheNodeForGoodAndWaitsForItsLastWords) {
  write_qnd("trap 'echo saving wallet; exit 0' TERM\necho up\nwhile :; do sleep 0.05; done");
  start_node(app);
  ASSERT_TRUE(wait_log("up"));
  const auto pid = static_cast<pid_t>(*node_pid());
  stop_node(app);
  // stop_node returned only after the node said goodbye and ended.
  EXPECT_TRUE(log_has("saving wallet"));
  EXPECT_TRUE(log_has("[quorlane] qnd exited (code 0)"));
  EXPECT_FALSE(testing::alive(pid));
  EXPECT_FALSE(fs::exists(app.ctx.base_dir / "qnd.pid"));
  EXPECT_FALSE(node_pid());
  EXPECT_TRUE(wait_for_node_threads(1s));  // no restart pending
  EXPECT_FALSE(log_has("[quorlane] restarting qnd..."));
  // Nothing starts a node once the application is stopping.
  start_node(app);
  restart_if_managed(app);
  EXPECT_FALSE(node_pid());
}

TEST_F(Supervision, StopDuringTheRestartPauseCancelsTheRestart) {
  app.ctx.timings.node_restart_pause = 10s;
  write_qnd("exit 3");
  start_node(app);
  ASSERT_TRUE(wait_log("[quorlane] qnd exited (code 3)"));
  auto t0 = std::chrono::steady_clock::now();
  stop_node(app);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(log_has("[quorlane] restarting qnd..."));
  EXPECT_FALSE(node_pid());
}

// A node that refuses its options at start every time is given up after the third
// such end, with its own error line; one that ends later, ends for another reason,
// or fails fewer times in a row, is restarted as before.
TEST_F(Supervision, ANodeThatKeepsFailingAtStartIsGivenUpWithItsOwnErrorLine) {
  register_node_commands(app.commands);
  const fs::path runs = home.path() / "runs";
  struct Case {
    std::string what;
    std::string body;    // after the run is counted in `runs`
    int stays_up_after;  // runs that fail before one stays up; 0: every run fails
    std::string reason;  // empty: not given up
  };
  const Case cases[] = {
      {"options refused: the first line on standard error, not the usage after it",
       "echo 'I) starting' ; echo 'qnd: --miner-address \"x\" is not a main address' >&2\n"
       "echo 'usage: qnd [--miner-address ADDR]' >&2 ; echo '       [--peers N]' >&2 ; exit 2",
       0, "qnd: --miner-address \"x\" is not a main address"},
      {"nothing on standard error: the last line of output",
       "echo 'I) opening' ; echo 'E) bad --peers' ; exit 2", 0, "E) bad --peers"},
      {"silent", "exit 2", 0, "qnd exited (code 2)"},
      {"two failures, then it runs", "exit 2", 3, ""},
      // Not its options: a port held elsewhere may be free at the next start.
      {"cannot listen, four times, then it runs", "echo 'E) cannot listen on 127.0.0.1:1' ; exit 1", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_text(runs, "");
    app.state.logs.lock()->clear();
    std::string stay = c.stays_up_after
                           ? "if [ $(wc -c < " + runs.string() + ") -ge " + std::to_string(c.stays_up_after) +
                                 " ]; then exec sleep 30; fi\n"
                           : "";
    write_qnd("printf x >> " + runs.string() + "\n" + stay + c.body);
    start_node(app);
    if (c.reason.empty()) {
      const auto runs_wanted = static_cast<std::size_t>(c.stays_up_after);
      ASSERT_TRUE(wait_until([&] { return read_text(runs).size() == runs_wanted && node_pid(); }, 60s));
      EXPECT_EQ(*invoke(app, "get_node_failure", Json::object()), Json(nullptr));
      EXPECT_EQ(log_count("[quorlane] restarting qnd..."), c.stays_up_after - 1);
      auto pid = node_pid();
      app.state.node_pid.set(std::nullopt);
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
      ASSERT_TRUE(wait_for_node_threads(5s));
      continue;
    }
    const std::string line =
        "[quorlane] not restarting qnd: it exited at start 3 times in a row: " + c.reason;
    ASSERT_TRUE(wait_log(line)) << ::testing::PrintToString(log());
    EXPECT_EQ(*invoke(app, "get_node_failure", Json::object()), Json(c.reason));
    // Given up: no restart is pending and none came.
    EXPECT_TRUE(wait_for_node_threads(2s));
    EXPECT_EQ(read_text(runs), "xxx");
    EXPECT_EQ(log_count("[quorlane] restarting qnd..."), 2);
    EXPECT_EQ(log().back(), line);
    EXPECT_FALSE(node_pid());
  }

  // Switching mining (off) clears the failure and starts afresh.
  write_qnd("echo up\nexec sleep 30");
  ASSERT_TRUE(invoke(app, "toggle_mining", {{"enabled", false}}).ok());
  EXPECT_EQ(*invoke(app, "get_node_failure", Json::object()), Json(nullptr));
  EXPECT_TRUE(wait_log("up"));
  EXPECT_TRUE(node_pid());
}

TEST_F(Supervision, ANodeThatEndsAfterTheQuickWindowIsRestartedEveryTime) {
  app.ctx.timings.node_quick_exit = 100ms;
  register_node_commands(app.commands);
  const fs::path runs = home.path() / "runs";
  write_qnd("printf x >> " + runs.string() + "\nsleep 0.3\nexit 2");
  start_node(app);
  ASSERT_TRUE(wait_until([&] { return fs::exists(runs) && read_text(runs).size() >= 5; }, 15s));
  EXPECT_EQ(*invoke(app, "get_node_failure", Json::object()), Json(nullptr));
  EXPECT_EQ(
      log_count("[quorlane] not restarting qnd: it exited at start 3 times in a row: qnd exited (code 2)"),
      0);
}

int restart_hook_calls = 0;
void count_restart() { ++restart_hook_calls; }

TEST_F(Supervision, ToggleMiningSavesRestartsWithTheNewArgumentsAndCallsTheHook) {
  register_node_commands(app.commands);
  hooks::RESTART_NODE_HANDLER.set(&count_restart);
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  write_qnd("printf '%s\\n' \"$@\" > " + out.string() + "/args-$$\necho up\nexec sleep 30");
  app.state.settings.lock()->minerAddress = "qs1miner";
  start_node(app);
  ASSERT_TRUE(wait_log("up"));
  const auto old_pid = *node_pid();
  hooks::MOBILE_LOG.lock()->push_back("host line");
  EXPECT_THAT(*invoke(app, "get_log", Json::object()), ElementsAre("host line"));

  const int calls_before = restart_hook_calls;
  auto r = invoke(app, "toggle_mining", {{"enabled", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(restart_hook_calls, calls_before + 1);
  EXPECT_TRUE(hooks::MOBILE_LOG.lock()->empty());
  EXPECT_TRUE(load_settings(app.ctx.base_dir).miningEnabled);

  auto new_pid = node_pid();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, old_pid);
  EXPECT_FALSE(testing::alive(static_cast<pid_t>(old_pid)));
  // The log was cleared first: it shows only the restart, the old node's end and the new node.
  auto l = log();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "[quorlane] restarting qnd for settings change...");
  EXPECT_EQ(l[1], "[quorlane] qnd exited (code -1)");
  EXPECT_EQ(l[2], "[quorlane] started qnd (pid " + std::to_string(*new_pid) + ")");
  ASSERT_TRUE(wait_until([&] { return fs::exists(out / ("args-" + std::to_string(*new_pid))); }));
  ASSERT_TRUE(wait_log("up"));
  auto args = lines_of(read_text(out / ("args-" + std::to_string(*new_pid))));
  EXPECT_THAT(args, ::testing::IsSupersetOf({"--miner-address", "qs1miner"}));
  // The old node's watcher saw a node it no longer owns and restarted nothing.
  EXPECT_EQ(log_count("[quorlane] started qnd (pid " + std::to_string(*new_pid) + ")"), 1);
  EXPECT_EQ(node_pid(), new_pid);
  EXPECT_THAT(*invoke(app, "get_log", Json::object()), ::testing::Contains("up"));
}

TEST_F(Supervision, RestartWithNoNodeRunningStartsOne) {
  register_node_commands(app.commands);
  write_qnd("echo up\nexec sleep 30");
  auto r = invoke(app, "restart_node", {{"unrelated", 1}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(node_pid());
  EXPECT_FALSE(log_has("[quorlane] restarting qnd for settings change..."));
}

TEST_F(Supervision, ANodeIgnoringSigtermIsKilledAfterTheProbesBeforeTheNewOneStarts) {
  app.ctx.timings.node_stop_probes = 5;
  write_qnd("trap '' TERM\necho up\nwhile :; do sleep 0.05; done");
  start_node(app);
  ASSERT_TRUE(wait_log("up"));
  const auto old_pid = static_cast<pid_t>(*node_pid());
  to_kill.push_back(old_pid);
  auto t0 = std::chrono::steady_clock::now();
  restart_if_managed(app);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5 * app.ctx.timings.node_stop_probe);
  auto l = log();
  ASSERT_GE(l.size(), 2u) << ::testing::PrintToString(l);
  EXPECT_EQ(l[0], "[quorlane] restarting qnd for settings change...");
  EXPECT_FALSE(log_has("[quorlane] killing stale qnd (pid " + std::to_string(old_pid) + ")"));
  EXPECT_TRUE(wait_log("[quorlane] qnd exited (code -1)"));
  EXPECT_TRUE(wait_until([&] { return !testing::alive(old_pid); }));
  auto new_pid = node_pid();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(static_cast<pid_t>(*new_pid), old_pid);
  EXPECT_EQ(log_count("[quorlane] started qnd (pid " + std::to_string(*new_pid) + ")"), 1);
  to_kill.push_back(static_cast<pid_t>(*new_pid));
}

// A node left by an earlier run holds the ports and, as it exits, removes the
// cookie: the new node may only start once it has gone. The new node's script
// records whether the leftover was still there when it began.
TEST_F(Supervision, ALeftoverNodeHasEndedBeforeTheNewOneStarts) {
  app.ctx.timings.node_stop_probes = 50;
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  write_qnd("v=$(cat " + out.string() +
            "/victim)\n"
            "s=$(sed 's/.*) //' /proc/$v/stat 2>/dev/null | cut -c1)\n"
            "case \"$s\" in ''|Z|X) echo alone;; *) echo overlap;; esac > " +
            out.string() +
            "/seen\n"
            "exec sleep 30");
  struct Case {
    std::string name;
    std::string on_term;  // the leftover's SIGTERM trap
    int ended_by;         // 0: exited by itself; otherwise the signal that ended it
  };
  const Case cases[] = {
      {"takes a moment to save and exit", "trap 'sleep 0.4; exit 0' TERM", 0},
      {"ignores SIGTERM", "trap '' TERM", SIGKILL},
  };
  const fs::path victims = home.path() / "victims";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out / "seen");
    testing::NodeFixture::write_script(victims / "qnd", c.on_term + "\nwhile :; do sleep 0.05; done");
    testing::Child victim_process({(victims / "qnd").string(), "--datadir", app.ctx.node_data_dir().string()},
                                  killed_at_end());
    const pid_t victim = victim_process.pid();
    ASSERT_GT(victim, 0);
    ASSERT_TRUE(wait_until([&] {
      return read_text("/proc/" + std::to_string(victim) + "/cmdline").find("--datadir") != std::string::npos;
    }));
    // The shell has set its trap once it runs the loop's sleep.
    ASSERT_TRUE(wait_until([&] {
      for (const auto& e : fs::directory_iterator("/proc")) {
        auto stat = read_text(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == victim) return true;
      }
      return false;
    }));
    testing::write_text(out / "victim", std::to_string(victim));
    testing::write_text(app.ctx.base_dir / "qnd.pid", std::to_string(victim));
    app.state.logs.lock()->clear();
    start_node(app);
    EXPECT_TRUE(log_has("[quorlane] killing stale qnd (pid " + std::to_string(victim) + ")"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(out / "seen") && !read_text(out / "seen").empty(); }));
    EXPECT_EQ(read_text(out / "seen"), "alone\n");
    int status = victim_process.wait(5s).value_or(-1);
    if (c.ended_by == 0)
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    else
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ended_by) << status;
    auto pid = node_pid();
    ASSERT_TRUE(pid);
    app.state.node_pid.set(std::nullopt);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(wait_log("[quorlane] qnd exited (code -1)"));
  }
}

// At most one node per data directory, whoever asks: nothing starts while the
// migration question waits for the user, and a start while our node runs
// replaces it rather than adding a second.
TEST_F(Supervision, AtMostOneNodeRunsAndNoneWhileTheMigrationQuestionIsOpen) {
  register_node_commands(app.commands);
  write_qnd("echo up\nexec sleep 30");
  app.state.pending_migration.set(MigrationCandidate{home.path() / "legacy", 1});
  for (const char* name : {"restart_node", "toggle_mining"}) {
    Json a = std::string(name) == "toggle_mining" ? Json{{"enabled", false}} : Json::object();
    ASSERT_TRUE(invoke(app, name, a).ok()) << name;
    EXPECT_FALSE(node_pid()) << name;
  }
  start_node(app);
  EXPECT_FALSE(node_pid());
  for (const auto& l : log())
    EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("[quorlane] started qnd"))) << l;

  app.state.pending_migration.set(std::nullopt);
  start_node(app);
  ASSERT_TRUE(wait_log("up"));
  const auto first = static_cast<pid_t>(*node_pid());
  start_node(app);
  auto second = node_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(static_cast<pid_t>(*second), first);
  EXPECT_TRUE(log_has("[quorlane] stopping the running qnd (pid " + std::to_string(first) + ") first"));
  EXPECT_TRUE(wait_until([&] { return !testing::alive(first); }));
  // The first node's watcher saw it was replaced and started nothing after the pause.
  std::this_thread::sleep_for(app.ctx.timings.node_restart_pause + 200ms);
  EXPECT_FALSE(log_has("[quorlane] restarting qnd..."));
  EXPECT_EQ(node_pid(), second);
}

TEST_F(Supervision, StalePidFileTable) {
  write_qnd("exec sleep 30");
  const fs::path other_dir = home.path() / "victims";
  testing::NodeFixture::write_script(other_dir / "qnd", "while :; do sleep 0.1; done");
  testing::NodeFixture::write_script(home.path() / "named-other", "while :; do sleep 0.1; done");
  struct Case {
    std::string name;
    std::vector<std::string> victim;  // a process to start whose pid goes into the file
    std::string content;              // or a fixed content
    bool killed;
  };
  const std::string ours = app.ctx.node_data_dir().string();
  const std::vector<Case> cases = {
      {"zero", {}, "0", false},
      {"negative", {}, "-5", false},
      {"text", {}, "abc", false},
      {"too large", {}, "4294967295", false},
      {"not a qnd", {(home.path() / "named-other").string(), "--datadir", ours}, "", false},
      {"qnd of another data directory",
       {(other_dir / "qnd").string(), "--datadir", "/elsewhere/qnd-data"},
       "",
       false},
      {"our own stale node",
       {(other_dir / "qnd").string(), "--log-level", "debug", "--datadir", ours},
       " \n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = c.content;
    std::unique_ptr<testing::Child> victim_process;
    pid_t victim = -1;
    if (!c.victim.empty()) {
      victim_process = std::make_unique<testing::Child>(c.victim, killed_at_end());
      victim = victim_process->pid();
      ASSERT_GT(victim, 0);
      // The victim has exec'd its script once /proc shows its arguments.
      ASSERT_TRUE(wait_until([&] {
        return read_text("/proc/" + std::to_string(victim) + "/cmdline").find("--datadir") !=
               std::string::npos;
      }));
      content = std::to_string(victim) + c.content;
    }
    testing::write_text(app.ctx.base_dir / "qnd.pid", content);
    app.state.logs.lock()->clear();
    start_node(app);
    auto pid = node_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(read_text(app.ctx.base_dir / "qnd.pid"), std::to_string(*pid));
    const bool logged = log_has("[quorlane] killing stale qnd (pid " + std::to_string(victim) + ")");
    EXPECT_EQ(logged, c.killed);
    if (victim > 0) {
      if (c.killed) {
        int status = victim_process->wait(5s).value_or(-1);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
      } else {
        EXPECT_TRUE(testing::alive(victim));
        (void)victim_process->stop(SIGKILL, 5s);
      }
    }
    // End this node without a restart before the next case.
    app.state.node_pid.set(std::nullopt);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(wait_log("[quorlane] qnd exited (code -1)"));
  }
}

// A wallet killed between starting its node and writing the pid file leaves a
// node that no pid file names: the next start finds it by its data directory
// and ends it; a qnd of another data directory is no business of ours.
TEST_F(Supervision, ANodeNoPidFileNamesIsFoundByItsDataDirectoryAndEnded) {
  write_qnd("while :; do sleep 0.1; done");  // a qnd by name, like the orphan
  const fs::path victims = home.path() / "victims";
  testing::NodeFixture::write_script(victims / "qnd", "while :; do sleep 0.1; done");
  const std::string ours = app.ctx.node_data_dir().string();
  testing::Child orphan_process({(victims / "qnd").string(), "--datadir", ours}, killed_at_end());
  testing::Child other_process({(victims / "qnd").string(), "--datadir", ours + "-other"}, killed_at_end());
  const pid_t orphan = orphan_process.pid(), other = other_process.pid();
  ASSERT_GT(orphan, 0);
  ASSERT_GT(other, 0);
  for (pid_t p : {orphan, other})
    ASSERT_TRUE(wait_until([&] {
      return read_text("/proc/" + std::to_string(p) + "/cmdline").find("--datadir") != std::string::npos;
    }));
  for (const char* content : {"", "abc"}) {
    SCOPED_TRACE(std::string("pid file: '") + content + "'");
    if (*content) testing::write_text(app.ctx.base_dir / "qnd.pid", content);
    app.state.logs.lock()->clear();
    start_node(app);
    auto pid = node_pid();
    ASSERT_TRUE(pid);
    if (!*content) {
      EXPECT_TRUE(log_has("[quorlane] killing stale qnd (pid " + std::to_string(orphan) + ")"));
      int status = orphan_process.wait(5s).value_or(-1);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      // Our own node, recorded and replaced by this start, is not a stale one.
      for (const auto& l : log())
        EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("[quorlane] killing stale qnd"))) << l;
    }
    EXPECT_TRUE(testing::alive(other));
  }
  EXPECT_THAT(log(), ::testing::Contains(::testing::StartsWith("[quorlane] stopping the running qnd (pid ")));
}

// A start that cannot write the pid file still runs its node, and the log says
// why the file is missing.
TEST_F(Supervision, APidFileThatCannotBeWrittenIsReported) {
  write_qnd("exec sleep 30");
  fs::create_directories(app.ctx.base_dir / "qnd.pid");  // nothing can be renamed over it
  start_node(app);
  ASSERT_TRUE(node_pid());
  EXPECT_THAT(log(),
              ::testing::Contains(::testing::StartsWith("[quorlane] error: could not write the pid file: ")));
  EXPECT_TRUE(fs::is_directory(app.ctx.base_dir / "qnd.pid"));
}

// A wallet started through a symlinked home leaves a node whose data directory
// is spelt through the link; a start through the real path (or the other way
// round, or with the path spelt otherwise) still knows that folder as its own.
// A qnd on another folder, even one that exists, is left alone.
TEST_F(Supervision, AStaleNodeIsFoundWhicheverWayItsDataDirectoryIsSpelt) {
  write_qnd("exec sleep 30");
  const fs::path victims = home.path() / "victims";
  testing::NodeFixture::write_script(victims / "qnd", "while :; do sleep 0.1; done");
  const fs::path real = app.ctx.base_dir;
  const fs::path linked = home.path() / "linked-home";
  fs::create_directory_symlink(home.path(), linked);
  const fs::path via_link = linked / real.filename();
  fs::create_directories(real / "qnd-data");
  fs::create_directories(real / "other-data");
  struct Case {
    std::string name;
    fs::path wallet_base;  // the settings folder as the starting wallet spells it
    std::string datadir;   // the leftover node's --datadir
    bool from_real;        // the leftover was started in the real settings folder
    bool killed;
  };
  const Case cases[] = {
      {"through the link, found from the real path", real, (via_link / "qnd-data").string(), false, true},
      {"through the real path, found through the link", via_link, (real / "qnd-data").string(), false, true},
      {"with a dot and a trailing slash", real, (real / "." / "qnd-data").string() + "/", false, true},
      {"relative to the node's own working folder", via_link, "qnd-data", true, true},
      {"another folder that exists", real, (via_link / "other-data").string(), false, false},
      {"a folder that does not exist", real, (real / "gone").string(), false, false},
  };
  const std::string qnd = (victims / "qnd").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.ctx.base_dir = c.wallet_base;
    const std::string in_real = "cd \"$0\" && exec \"$1\" --datadir " + c.datadir;
    testing::Child leftover_process(
        c.from_real ? std::vector<std::string>{"/bin/sh", "-c", in_real, real.string(), qnd}
                    : std::vector<std::string>{qnd, "--datadir", c.datadir},
        killed_at_end());
    const pid_t leftover = leftover_process.pid();
    // A qnd by name once the shell has made way for it, with its arguments in place
    // (exec names the process before it lays out the arguments).
    const std::string proc = "/proc/" + std::to_string(leftover);
    ASSERT_TRUE(wait_until([&] {
      return read_text(proc + "/comm") == "qnd\n" &&
             read_text(proc + "/cmdline").find("--datadir") != std::string::npos;
    }));
    // The pid file the earlier wallet wrote, in the one settings folder both spellings name.
    testing::write_text(real / "qnd.pid", std::to_string(leftover));
    app.state.logs.lock()->clear();
    start_node(app);
    auto pid = node_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(log_has("[quorlane] killing stale qnd (pid " + std::to_string(leftover) + ")"), c.killed)
        << leftover << " " << ::testing::PrintToString(log());
    if (c.killed) {
      const int status = leftover_process.wait(5s).value_or(-1);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      EXPECT_TRUE(testing::alive(leftover));
      (void)leftover_process.stop(SIGKILL, 5s);
    }
    app.state.node_pid.set(std::nullopt);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(wait_log("[quorlane] qnd exited (code -1)"));
  }
  app.ctx.base_dir = real;
}

// Main-network addresses, checksums included (no node runs here to check them):
// a 20-byte key hash and a 32-byte script hash.
const std::string kAddrA = "zb1qp2zew4jzqeyarjhlke68z4zdx3fg8n7ucxc9ws";
const std::string kAddrB = "zb1q68jw6vxppt586ml8dyayqm75uvadah9r0959nk50yu7jvnxwfrvq4gjavw";

TEST_F(Supervision, SetMinerAddressTrimsUnsetsAndKeepsThreadsWhenAbsent) {
  register_node_commands(app.commands);
  {
    auto s = app.state.settings.lock();
    s->minerAddress = "old";
    s->minerThreads = 3;
  }
  struct Case {
    Json args;
    std::optional<std::string> address;
    std::uint32_t threads;
  };
  const Case cases[] = {
      {{{"address", "  "}}, std::nullopt, 3},
      {{{"address", " " + kAddrA + " \t"}, {"threads", 4}}, kAddrA, 4},
      {{{"address", kAddrB}, {"threads", nullptr}}, kAddrB, 4},
      {{{"address", kAddrB}, {"threads", 1024}}, kAddrB, 1024},
      {{{"address", kAddrA}, {"threads", 0}}, kAddrA, 0},
  };
  for (const auto& c : cases) {
    auto r = invoke(app, "set_miner_address", c.args);
    ASSERT_TRUE(r.ok()) << c.args.dump() << r.error();
    Settings saved = load_settings(app.ctx.base_dir);
    EXPECT_EQ(saved.minerAddress, c.address) << c.args.dump();
    EXPECT_EQ(saved.minerThreads, c.threads) << c.args.dump();
    EXPECT_EQ(app.state.settings.copy(), saved);
  }
  for (Json bad : {Json(-1), Json(2.5), Json("4")}) {
    auto r = invoke(app, "set_miner_address", {{"address", kAddrB}, {"threads", bad}});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ::testing::StartsWith("invalid args `threads` for command `set_miner_address`"));
    EXPECT_EQ(app.state.settings.copy().minerAddress, kAddrA);
  }
  EXPECT_FALSE(node_pid());  // the new values wait for the next start
}

// An address or a thread count the node would refuse on its command line is
// never stored: the node is asked about an address when it answers, its own
// rule (checksum included) applies when it does not, and nothing over 128
// characters reaches it at all.
TEST_F(Supervision, SetMinerAddressRefusesWhatTheNodeWouldRefuse) {
  register_node_commands(app.commands);
  {
    auto s = app.state.settings.lock();
    s->minerAddress = kAddrA;
    s->minerThreads = 2;
  }
  const std::string invalid = "Invalid miner address: the node does not accept it.";
  const std::string too_long = "Miner address is too long (at most 128 characters).";
  const std::string threads = "Miner threads must be from 0 to 1024.";
  auto last_changed = [](std::string a) {
    a.back() = a.back() == 'q' ? 'p' : 'q';
    return a;
  };
  struct Case {
    std::string address;
    Json threads;
    std::string error;
  };
  const Case refused[] = {
      {"qs1new", 5, invalid},
      {"ZB1Q" + std::string(38, 'q'), 5, invalid},
      {"zb1q" + std::string(37, 'q') + "b", 5, invalid},  // b is not a bech32 letter
      {"zb1q" + std::string(39, 'q'), 5, invalid},
      // The right shape, but not the node's checksum.
      {"zb1q" + std::string(38, 'q'), 5, invalid},
      {last_changed(kAddrA), 5, invalid},
      {last_changed(kAddrB), 5, invalid},
      {"zb1qp2zew4jzqeyarjhlke68z4zdx3fg8n7ud6gftj", 5, invalid},  // kAddrA's program, bech32m checksum
      {"zb1q68jw6vxppt586ml8dyayqm75uvadah9r0959nk50yu7jvnxwfrvpg7xg3u", 5, invalid},  // padding bits set
      {"zb1pp2zew4jzqeyarjhlke68z4zdx3fg8n7unc0wrm", 5, invalid},                      // witness version 1
      {"zt1qp2zew4jzqeyarjhlke68z4zdx3fg8n7ur8gag4", 5, invalid},                      // another network's
      {std::string(129, 'q'), 5, too_long},
      {std::string(200 * 1024, 'z'), 5, too_long},
      // More threads than the node runs, whatever the address.
      {kAddrB, 1025, threads},
      {kAddrB, 2000, threads},
      {kAddrB, 4294967295u, threads},
      {"", 2000, threads},
      {"qs1new", 2000, threads},
  };
  for (const auto& c : refused) {
    auto r = invoke(app, "set_miner_address", {{"address", c.address}, {"threads", c.threads}});
    ASSERT_FALSE(r.ok()) << c.address.substr(0, 60) << " " << c.threads;
    EXPECT_EQ(r.error(), c.error) << c.address.substr(0, 60) << " " << c.threads;
    EXPECT_EQ(app.state.settings.copy().minerAddress, kAddrA);
    EXPECT_EQ(app.state.settings.copy().minerThreads, 2u);
  }
  EXPECT_FALSE(fs::exists(app.ctx.settings_file()));  // nothing was saved

  // A node that answers has the last word, whatever the address looks like.
  testing::FixtureNode node(app.ctx.ports.node_rpc);
  node.reply(200, R"({"result":{"isvalid":false,"ismine":false},"error":null,"id":1})");
  auto r = invoke(app, "set_miner_address", {{"address", kAddrB}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), invalid);
  EXPECT_EQ(app.state.settings.copy().minerAddress, kAddrA);
  ASSERT_FALSE(node.seen().empty());
  EXPECT_EQ(Json::parse(node.seen().back().body)["method"], "validateaddress");
  EXPECT_EQ(Json::parse(node.seen().back().body)["params"], Json::array({kAddrB}));

  node.reply(200, R"({"result":{"isvalid":true,"ismine":false},"error":null,"id":1})");
  r = invoke(app, "set_miner_address", {{"address", "zt1qsomewhere"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(load_settings(app.ctx.base_dir).minerAddress, "zt1qsomewhere");
}

}  // namespace
}  // namespace quorlane
