// browse, open_external, scan_qr and scan_qr_stop: URL checks, the browser
// window's life, the system opener (a stand-in handler in a private desktop
// database) and the scan channel with and without a host's scanner.
#include "core/host_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "core/host_hooks.h"
#include "support/test_support.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
using testing::invoke;
using testing::TempDir;

// GIO reads its desktop database once per process, so the stand-in handler for
// https is in place before any test runs: it records the URL it is given.
struct OpenerEnvironment {
  TempDir dir;
  // The script writes its first argument here, so a test can read which URL the desktop opened.
  fs::path record = dir.path() / "opened.txt";
  OpenerEnvironment() {
    fs::path apps = dir.path() / "data" / "applications";
    fs::path script = dir.path() / "opener.sh";
    // printf '%s' writes the URL with no newline, so the file compares equal to the URL exactly.
    testing::write_text(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    // Declares the script as a handler for the https scheme; %u passes the URL as its argument.
    testing::write_text(apps / "test-opener.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + script.string() +
                            " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    // Makes it the default https handler, with none for plain http. The settings that follow point
    // the data and config homes here and the system lists at a missing folder, so only this
    // database is consulted.
    testing::write_text(dir.path() / "config" / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/https=test-opener.desktop\n");
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir.path() / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir.path() / "none").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("GIO_USE_VFS", "local", 1);
  }
};
OpenerEnvironment& opener_env() {
  // A function-local static is built once, on the first call, and kept for the life of the
  // process.
  static OpenerEnvironment env;
  return env;
}
// Calling opener_env from a namespace-scope initialiser builds the environment during static
// initialisation, before any test runs.
[[maybe_unused]] const bool opener_ready = (opener_env(), true);

class ClosableShell : public testing::RecordingShell {
 public:
  // A closed window reports as absent, so browse must create a new one.
  bool has_window(const std::string& label) override { return !closed && RecordingShell::has_window(label); }
  // Records the options even when creation fails, and marks the window open again.
  Status create_window(const std::string& label, const interfaces::WindowOptions& options) override {
    last = options;
    closed = false;
    if (fail_create) return err("cannot create a window");
    return RecordingShell::create_window(label, options);
  }
  bool closed = false;
  bool fail_create = false;
  interfaces::WindowOptions last;
};

class HostCommands : public ::testing::Test {
 protected:
  HostCommands() : app(testing::test_context(home.path()), Settings{}) {
    app.shell = &shell;
    app.runtime = &runtime;
    register_host_commands(app.commands);
  }
  TempDir home;
  ClosableShell shell;
  ThreadPoolRuntime runtime;
  Application app;
};

TEST_F(HostCommands, UrlErrorsTable) {
  struct Case {
    Json args;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {{{"url", ""}, {"dark", true}}, "URI is not absolute"},
      {{{"url", "not a url"}, {"dark", false}}, "URI is not absolute"},
      {{{"url", "ftp://example.com/"}, {"dark", true}},
       "only http and https addresses can be opened, not ftp:"},
      {{{"url", "quorlane://localhost/index.html"}, {"dark", true}}, "not quorlane:"},
      {{{"url", "javascript:alert(1)"}, {"dark", true}}, "not javascript:"},
      {{{"url", "file:///etc/passwd"}, {"dark", true}}, "not file:"},
      {{{"url", "https://"}, {"dark", true}}, ""},
      {{{"url", std::string("https://a\0b/", 12)}, {"dark", true}},
       "nul byte found in provided data at position: 9"},
      {{{"dark", true}}, "invalid args `url` for command `browse`: command browse missing required key url"},
      {{{"url", "https://x/"}},
       "invalid args `dark` for command `browse`: command browse missing required key dark"},
  };
  for (const auto& c : cases) {
    auto r = invoke(app, "browse", c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    // find with an empty part always succeeds, so the first matching case only has to fail.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // open_external checks the same way (its own argument name aside).
    if (c.args.contains("url") && c.args.contains("dark")) {
      auto o = invoke(app, "open_external", {{"url", c.args["url"]}});
      ASSERT_FALSE(o.ok());
      EXPECT_NE(o.error().find(c.error_part), std::string::npos) << o.error();
    }
  }
  // No failing case reached the shell.
  EXPECT_TRUE(shell.calls().empty());
}

TEST_F(HostCommands, BrowseOpensOneBrowserWindowAndReusesIt) {
  // The first call creates the window with its fixed title, size and minimum size.
  auto r = invoke(app, "browse", {{"url", "http://127.0.0.1:9/a"}, {"dark", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(shell.last.title, "Quorlane Browser");
  EXPECT_EQ(std::make_pair(shell.last.width, shell.last.height), std::make_pair(1000, 700));
  EXPECT_EQ(std::make_pair(shell.last.min_width, shell.last.min_height), std::make_pair(400, 300));
  EXPECT_TRUE(shell.last.decorations);

  // While the window is open, the second URL navigates it instead of creating another.
  ASSERT_TRUE(invoke(app, "browse", {{"url", "https://127.0.0.1:9/b"}, {"dark", false}}).ok());
  shell.closed = true;  // the user closes it
  ASSERT_TRUE(invoke(app, "browse", {{"url", "https://127.0.0.1:9/c"}, {"dark", false}}).ok());
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"create_window browser http://127.0.0.1:9/a",
                                                     "navigate browser https://127.0.0.1:9/b",
                                                     "create_window browser https://127.0.0.1:9/c"}));

  // With the window gone and creation failing, browse returns the shell's error unchanged.
  shell.closed = true;
  shell.fail_create = true;
  auto failed = invoke(app, "browse", {{"url", "https://127.0.0.1:9/d"}, {"dark", false}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cannot create a window");
}

TEST_F(HostCommands, OpenExternalUsesTheDesktopHandler) {
  auto r = invoke(app, "open_external", {{"url", "https://127.0.0.1:9/page?q=1"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  // The opener runs as a separate process, so the test polls for its record file.
  EXPECT_TRUE(testing::wait_until(
      [] { return testing::read_text(opener_env().record) == "https://127.0.0.1:9/page?q=1"; }));

  // Nothing handles plain http in this desktop database.
  auto none = invoke(app, "open_external", {{"url", "http://127.0.0.1:9/"}});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("failed to open http://127.0.0.1:9/"), std::string::npos) << none.error();
}

TEST_F(HostCommands, ScanWithoutAScannerIsNotAvailable) {
  // The hooks are process-wide, and WithScanner installs them without removing them, so this test
  // only runs if it comes before those tests.
  if (hooks::QR_SCAN_HANDLER.get()) GTEST_SKIP() << "a scanner was installed earlier in this process";
  auto r = invoke(app, "scan_qr", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "QR scanning not available on this platform");
  // No sender is left behind after the refusal.
  EXPECT_FALSE(*hooks::QR_SCAN_TX.lock());
  // Stopping with no scanner and no scan still succeeds, answering null.
  auto stop = invoke(app, "scan_qr_stop", Json::object());
  ASSERT_TRUE(stop.ok());
  EXPECT_TRUE(stop->is_null());
}

// Atomic because the hooks may run on the thread executing scan_qr while the test thread reads the
// counts.
std::atomic<int> scans_started{0};
std::atomic<int> scans_stopped{0};
void start_scan() { ++scans_started; }
void stop_scan() { ++scans_stopped; }

class WithScanner : public HostCommands {
 protected:
  WithScanner() {
    hooks::QR_SCAN_HANDLER.set(&start_scan);
    hooks::QR_SCAN_STOP_HANDLER.set(&stop_scan);
  }
  // Starts a scan and waits until its sender is parked.
  std::future<CommandResult> start() {
    int before = scans_started;
    // scan_qr blocks until text arrives, a stop comes or the limit passes, so it runs on its own
    // thread.
    auto f = std::async(std::launch::async, [this] { return invoke(app, "scan_qr", Json::object()); });
    // A rise in the start hook's count shows the scan got as far as calling it.
    EXPECT_TRUE(testing::wait_until([&] { return scans_started > before; }));
    return f;
  }
  static void deliver(const std::string& text) {
    // The sender is used under its lock; if no sender is parked, the test fails.
    auto tx = hooks::QR_SCAN_TX.lock();
    ASSERT_TRUE(*tx);
    (*tx)->send(text);
  }
};

TEST_F(WithScanner, DeliveredTextIsTheResult) {
  auto scan = start();
  deliver("qln1qexampleaddress");
  auto r = scan.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "qln1qexampleaddress");
}

TEST_F(WithScanner, StopCancelsTheWaitingScan) {
  auto scan = start();
  int stops = scans_stopped;
  // Stop cancels the waiting scan and calls the stop hook once.
  ASSERT_TRUE(invoke(app, "scan_qr_stop", Json::object()).ok());
  auto r = scan.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Scan cancelled");
  EXPECT_EQ(scans_stopped, stops + 1);
  // Cancelling clears the parked sender.
  EXPECT_FALSE(*hooks::QR_SCAN_TX.lock());
  // Nothing waiting: only the stop hook runs.
  ASSERT_TRUE(invoke(app, "scan_qr_stop", Json::object()).ok());
  EXPECT_EQ(scans_stopped, stops + 2);
}

TEST_F(WithScanner, ASecondScanCancelsTheFirst) {
  auto first = start();
  // The second scan replaces the first, whose caller receives a cancel.
  auto second = start();
  auto r1 = first.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "Scan cancelled");
  deliver("second");
  auto r2 = second.get();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, "second");
}

TEST_F(WithScanner, EmptyTextAndTimeoutAreCancelled) {
  auto scan = start();
  // Empty text counts as a cancel, not as a result.
  deliver("");
  EXPECT_EQ(scan.get().error(), "Scan cancelled");
  // test_context waits half a second instead of two minutes.
  auto timed_out = start();
  EXPECT_EQ(timed_out.get().error(), "Scan cancelled");
}

}  // namespace
}  // namespace quorlane
