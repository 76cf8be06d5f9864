// The setup hook's order, printed lines and fatal error, the exit path, and the
// context thread, over a table of recorded steps.
#include "core/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "build_info.h"
#include "core/migration.h"
#include "core/settings.h"
#include "shell/app_manifest.h"
#include "shell/compose.h"
#include "support/test_support.h"

namespace quorlane {
namespace {
using testing::TempDir;

// Records the name of each step in calls in the order it is invoked. candidate, trusted and
// pac_present choose what the detection steps report.
struct Recorder {
  std::vector<std::string> calls;
  bool candidate = false, trusted = false, pac_present = false;

  // Every step is set to a recording lambda. load_authority always succeeds, and
  // detect_migration_candidate returns a fixed source with 3 wallets only when candidate is set.
  StartupSteps steps() {
    StartupSteps s;
    // The lambdas capture this, so the Recorder must outlive every use of the returned
    // StartupSteps.
    s.sweep_leftovers = [this](Application&) { calls.push_back("sweep_leftovers"); };
    s.detect_migration_candidate = [this](Application&) -> std::optional<MigrationCandidate> {
      calls.push_back("detect_migration_candidate");
      if (!candidate) return std::nullopt;
      return MigrationCandidate{"/old/home/.qnd", 3};
    };
    s.start_node = [this](Application&) { calls.push_back("start_node"); };
    s.load_authority = [this](Application&) -> Status {
      calls.push_back("load_authority");
      return {};
    };
    s.is_ca_installed = [this](Application&) {
      calls.push_back("is_ca_installed");
      return trusted;
    };
    s.is_pac_installed = [this](Application&) {
      calls.push_back("is_pac_installed");
      return pac_present;
    };
    s.install_pac = [this](Application&) { calls.push_back("install_pac"); };
    s.start_proxy = [this](Application&) { calls.push_back("start_proxy"); };
    s.start_ipc_listener = [this](Application&) { calls.push_back("start_ipc_listener"); };
    s.install_native_messaging_host = [this](Application&) {
      calls.push_back("install_native_messaging_host");
    };
    s.stop_node = [this](Application&) { calls.push_back("stop_node"); };
    s.remove_pac = [this](Application&) { calls.push_back("remove_pac"); };
    return s;
  }
};

// Splits on '\n' and drops any text after the last newline. For example, "a\nb" gives only {"a"},
// so output lacking a final newline would lose its last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Expected calls are sweep_leftovers and detect_migration_candidate, then start_node only without
// a candidate, then load_authority. The case's middle calls and the fixed tail follow.
// proxyEnabled comes from the file saved to disk, not from the Settings the Application was built
// with.
TEST(SetupHook, OrderAndLinesTable) {
  const std::string legacy =
      "[quorlane] legacy qnd install detected at /old/home/.qnd (3 wallet(s)) — waiting for user decision";
  const std::string trusted = "[quorlane] root CA already trusted";
  const std::string untrusted = "[quorlane] root CA not yet trusted, deferring to setup wizard";
  const std::string configured = "[quorlane] PAC proxy already configured";
  const std::string installed = "[quorlane] PAC proxy installed on launch";
  const std::vector<std::string> tail = {"start_proxy", "start_ipc_listener",
                                         "install_native_messaging_host"};

  struct Case {
    bool candidate, trusted, proxy_enabled, pac_present;
    std::vector<std::string> middle;  // calls between load_authority and start_proxy
    std::vector<std::string> lines;
  };
  // The PAC is looked at only when the CA is trusted and proxyEnabled is set, and installed only
  // when absent. A candidate skips start_node and prints the legacy line first. For example,
  // candidate, trusted, enabled and PAC absent gives is_ca_installed, is_pac_installed,
  // install_pac and three lines.
  const std::vector<Case> cases = {
      {false, false, false, false, {"is_ca_installed"}, {untrusted}},
      {false, false, true, true, {"is_ca_installed"}, {untrusted}},  // PAC left alone while untrusted
      {false, true, false, false, {"is_ca_installed"}, {trusted}},
      {false, true, false, true, {"is_ca_installed"}, {trusted}},
      {false,
       true,
       true,
       false,
       {"is_ca_installed", "is_pac_installed", "install_pac"},
       {trusted, installed}},
      {false, true, true, true, {"is_ca_installed", "is_pac_installed"}, {trusted, configured}},
      {true, false, true, false, {"is_ca_installed"}, {legacy, untrusted}},
      {true,
       true,
       true,
       false,
       {"is_ca_installed", "is_pac_installed", "install_pac"},
       {legacy, trusted, installed}},
      {true, true, true, true, {"is_ca_installed", "is_pac_installed"}, {legacy, trusted, configured}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "candidate=" << c.candidate << " trusted=" << c.trusted
                                      << " proxyEnabled=" << c.proxy_enabled << " pac=" << c.pac_present);
    TempDir home;
    Application app(testing::test_context(home.path()), Settings{});
    Settings on_disk;
    on_disk.proxyEnabled = c.proxy_enabled;
    // setup_hook takes proxyEnabled from this file, as NoSettingsFileMeansProxyDisabled also
    // shows.
    ASSERT_TRUE(save_settings(app.ctx.base_dir, on_disk).ok());
    Recorder r;
    r.candidate = c.candidate;
    r.trusted = c.trusted;
    r.pac_present = c.pac_present;

    ::testing::internal::CaptureStdout();
    // stdout is captured around the hook only; GetCapturedStdout ends the capture before the next
    // case starts another.
    setup_hook(app, r.steps());
    std::string out = ::testing::internal::GetCapturedStdout();

    std::vector<std::string> expected = {"sweep_leftovers", "detect_migration_candidate"};
    if (!c.candidate) expected.push_back("start_node");
    expected.push_back("load_authority");
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(r.calls, expected);
    EXPECT_EQ(lines_of(out), c.lines);
    // A detected candidate is stored in app.state.pending_migration with its source and wallet
    // count intact.
    auto pending = app.state.pending_migration.copy();
    EXPECT_EQ(pending.has_value(), c.candidate);
    if (pending) {
      EXPECT_EQ(pending->source, "/old/home/.qnd");
      EXPECT_EQ(pending->wallet_count, 3u);
    }
  }
}

// The entries of a directory by name.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  // Top-level names only; the listing does not recurse.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Runs `fn` in a child process, which it is expected to kill.
void run_killed(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // If fn returns instead of dying, _exit(0) skips the child's test teardown and the parent's
    // WIFSIGNALED check fails.
    fn();
    ::_exit(0);
  }
  int status = 0;
  // These ASSERTs return from the helper only, not from the calling test.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
}

// What a killed run left half-done (a temporary settings file, a full copy of
// the settings; a migration's staging copy, wallet files and all) goes at the
// next start. Files of the user's beside them stay, even under names that look
// alike.
TEST(SetupHook, TheFirstStepSweepsWhatAKilledRunLeftBehindAndNothingElse) {
  namespace fs = std::filesystem;
  TempDir home;
  Application app(testing::test_context(home.path()), Settings{});
  const auto base = app.ctx.base_dir;
  const auto data = app.ctx.node_data_dir();
  // The settings file must exist first so the killed save below has a previous file to replace.
  ASSERT_TRUE(save_settings(base, Settings{}));
  // User files whose names resemble the leftovers, some at the top level of base or data and some
  // inside look-alike directories. Each must survive the sweep with its contents, and each
  // top-level name must remain.
  const std::vector<fs::path> users = {
      base / "settings.json.backup",
      base / "settings.json.a1B2c3",
      base / "settings.json.ZZZZZZ" / "inside",
      base / ".wallets-migration-Qx81Lp" / "x",
      data / ".wallets-migration-backup" / "w1" / "wallet.db",
      data / ".wallets-migration-Qx81Lp" / "alice" / "wallet.json",
      data / "settings.json.a1B2c3",
      data / "wallets" / "w1" / "key",
  };
  for (const auto& p : users) testing::write_text(p, "user's " + p.filename().string());
  // Snapshots top-level names so the leftovers can be found afterwards by difference.
  const auto base_before = names_in(base), data_before = names_in(data);

  // First kill: a save dies before its rename, leaving its temporary settings file behind.
  run_killed([&] {
    SaveHooks hooks;
    hooks.before_rename = [] { ::raise(SIGKILL); };
    (void)save_settings(base, Settings{}, hooks);
  });
  const fs::path legacy = home.path() / ".qnd" / "wallets";
  testing::write_text(legacy / "alice" / "wallet.db", "recovery phrase");
  // Second kill: the hook given to copy_wallets_staged raises SIGKILL, leaving its staging copy
  // under data.
  run_killed([&] { (void)copy_wallets_staged(legacy, data / "wallets", [] { ::raise(SIGKILL); }); });
  // What the killed runs left.
  std::vector<std::string> ours;
  // Any top-level name absent from the snapshots is a leftover, and exactly two are expected, one
  // per killed run.
  for (const auto& [dir, before] : {std::pair{base, base_before}, std::pair{data, data_before}})
    for (const auto& n : names_in(dir))
      if (!before.count(n)) ours.push_back((dir / n).string());
  ASSERT_EQ(ours.size(), 2u) << ::testing::PrintToString(ours);
  // A link inside a staging copy goes, not what it points at.
  for (const auto& p : ours)
    if (fs::is_directory(p)) fs::create_directory_symlink(data / "wallets", fs::path(p) / "link");

  // The production composition is used so the real sweep runs rather than a Recorder step.
  StartupSteps steps = shell::compose_startup_steps();
  ASSERT_TRUE(steps.sweep_leftovers);
  steps.sweep_leftovers(app);
  // After the sweep both directories hold exactly their original names.
  EXPECT_EQ(names_in(base), base_before);
  EXPECT_EQ(names_in(data), data_before);
  // data/wallets/w1/key lies behind the links made inside the staging copies, so its surviving
  // shows each link was removed without following it.
  for (const auto& p : users) EXPECT_EQ(testing::read_text(p), "user's " + p.filename().string()) << p;
}

// No settings file is saved, so proxyEnabled set only in memory must not lead to a PAC step. Only
// the trust line is printed.
TEST(SetupHook, NoSettingsFileMeansProxyDisabled) {
  TempDir home;
  Application app(testing::test_context(home.path()), Settings{});
  app.state.settings.lock()->proxyEnabled = true;  // only the file counts
  Recorder r;
  r.trusted = true;
  ::testing::internal::CaptureStdout();
  setup_hook(app, r.steps());
  EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()),
            std::vector<std::string>{"[quorlane] root CA already trusted"});
}

// With every step unset, setup_hook prints nothing. With is_pac_installed unset, it neither
// reports the PAC as configured nor installs it.
TEST(SetupHook, UnsetStepsAreSkippedAndClaimNothing) {
  TempDir home;
  Application app(testing::test_context(home.path()), Settings{});
  ::testing::internal::CaptureStdout();
  setup_hook(app, StartupSteps{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // Trusted and enabled, but nothing that can tell whether the PAC setting is there.
  Settings s;
  s.proxyEnabled = true;
  ASSERT_TRUE(save_settings(app.ctx.base_dir, s).ok());
  Recorder r;
  r.trusted = true;
  StartupSteps steps = r.steps();
  steps.is_pac_installed = nullptr;
  ::testing::internal::CaptureStdout();
  setup_hook(app, steps);
  EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()),
            std::vector<std::string>{"[quorlane] root CA already trusted"});
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "install_pac"), 0);
}

// A failed load_authority ends the process with exit code 1 and the error text on stderr;
// EXPECT_EXIT matches the regex anywhere in that output.
TEST(SetupHookDeathTest, AuthorityFailureIsFatal) {
  TempDir home;
  Application app(testing::test_context(home.path()), Settings{});
  Recorder r;
  StartupSteps steps = r.steps();
  steps.load_authority = [](Application&) -> Status { return err("permission denied"); };
  steps.start_proxy = [](Application&) { std::fputs("proxy started\n", stderr); };
  EXPECT_EXIT(setup_hook(app, steps), ::testing::ExitedWithCode(1),
              "failed to initialize CA: permission denied");
}

// The node was started before the step that failed: nothing would supervise it
// once the process has gone, so the exit path stops it first.
TEST(SetupHookDeathTest, AFailedStartStopsTheNodeItStarted) {
  TempDir home;
  Application app(testing::test_context(home.path()), Settings{});
  Recorder r;
  // Each case breaks one step; stderr must show the node started, then stopped, then the failure.
  // A thrown exception is reported as "start-up failed:" followed by its message.
  struct Case {
    std::string name;
    std::function<void(StartupSteps&)> break_step;
    std::string message;
  };
  const Case cases[] = {
      {"authority",
       [](StartupSteps& s) {
         s.load_authority = [](Application&) -> Status { return err("read-only file system"); };
       },
       "failed to initialize CA: read-only file system"},
      {"a step that throws",
       [](StartupSteps& s) {
         s.start_ipc_listener = [](Application&) { throw std::runtime_error("no threads left"); };
       },
       "start-up failed: no threads left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh steps per case, so a step broken in one case never carries into the next.
    StartupSteps steps = r.steps();
    steps.start_node = [](Application&) { std::fputs("node started\n", stderr); };
    steps.stop_node = [](Application&) { std::fputs("node stopped\n", stderr); };
    c.break_step(steps);
    // The regex requires the start line before the stop line; ".*" allows other output before the
    // failure message.
    EXPECT_EXIT(setup_hook(app, steps), ::testing::ExitedWithCode(1),
                "node started\nnode stopped\n.*" + c.message);
  }
}

// ready triggers no step; exit calls stop_node before remove_pac. With no steps set, exit does
// nothing and must not fail.
TEST(RunEvent, ExitStopsTheNodeThenRemovesPac) {
  TempDir home;
  Application app(testing::test_context(home.path()), Settings{});
  Recorder r;
  on_run_event(app, r.steps(), RunEvent::ready);
  EXPECT_TRUE(r.calls.empty());
  on_run_event(app, r.steps(), RunEvent::exit);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"stop_node", "remove_pac"}));
  on_run_event(app, StartupSteps{}, RunEvent::exit);  // nothing set: nothing happens
}

TEST(ContextThread, RunsOnItsOwnEightMebibyteThread) {
  std::size_t stack = 0;
  char name[32] = {};
  bool other_thread = false;
  auto caller = pthread_self();
  // run_on_context_thread runs the callable on a separate thread and returns only after it
  // finishes, since the captured values are read right afterwards. pthread_getattr_np and
  // pthread_getname_np are GNU extensions.
  run_on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  EXPECT_TRUE(other_thread);
  // 8u * 1024 * 1024 is 8,388,608 bytes; GE allows a stack the system has rounded up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "gen-context");
}

// An exception escaping the callable ends the process with code 101 and a fixed message, whatever
// the exception's own text.
TEST(ContextThreadDeathTest, FailureExitsWith101) {
  EXPECT_EXIT(run_on_context_thread([] { throw std::runtime_error("bad version"); }),
              ::testing::ExitedWithCode(101), "generated application context failed during its creation");
}

TEST(AppManifest, MainWindowAndPolicy) {
  shell::AppManifest c = shell::generate_manifest();
  EXPECT_EQ(c.product_name, "Quorlane");
  // The version is compared with build_info::kVersion rather than a literal, so it follows the
  // build.
  EXPECT_EQ(c.version, build_info::kVersion);
  EXPECT_EQ(c.main_label, "main");
  const interfaces::WindowOptions& w = c.main_window;
  EXPECT_EQ(w.url, "quorlane://localhost/index.html");
  EXPECT_EQ(w.title, "Quorlane");
  // Pairing width with height checks both in one assertion; the same holds for the minimum size
  // below.
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1000, 700));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(600, 400));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_EQ(w.background_rgb, 0x09090bu);
  EXPECT_EQ(
      c.content_security_policy,
      "default-src 'self'; connect-src http://127.0.0.1:* 'self'; style-src 'self' 'unsafe-inline'; img-src "
      "'self' data:");
}

}  // namespace
}  // namespace quorlane
