// The X11 focus hand-over on a real X server with a window manager (run under
// Xvfb and openbox by ctest): what is remembered before the wallet is raised,
// the hand-back afterwards, and hand-backs that must do nothing because the
// window went away or is no longer the one remembered. Other processes'
// windows stand in for the browser, a window of this process for the wallet's.
#include "platform/window_focus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/application.h"
#include "platform/x11_windows.h"
#include "support/test_support.h"
#include "x_desktop.h"

namespace quorlane {
namespace {

using namespace testing::focus;
using interfaces::PreviousFocus;

// The wallet's shell as the hand-over uses it: records the window calls, and
// focusing "main" activates the test's own window the way the GTK host's
// present does.
class DesktopShell : public testing::RecordingShell {
 public:
  explicit DesktopShell(std::uint32_t wallet_window) : wallet_window_(wallet_window) {}
  Status set_focus(const std::string& label) override {
    Status st = RecordingShell::set_focus(label);
    activate(wallet_window_);
    return st;
  }

 private:
  std::uint32_t wallet_window_;
};

class WindowFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "needs an X display with a window manager";
    wallet = std::make_unique<OwnWindow>("Quorlane");
    ASSERT_TRUE(wallet->ok());
    browser = PeerWindow::start("Browser");
    ASSERT_TRUE(browser);
    shell = std::make_unique<DesktopShell>(wallet->window());
    (void)shell->create_window("main", interfaces::WindowOptions{});
    app.shell = shell.get();
  }

  // Raises the wallet as a request does and waits until the window manager did.
  void raise_wallet() {
    focus->bring_wallet_to_front(app.shell);
    ASSERT_TRUE(wait_active(wallet->window()));
  }

  testing::TempDir home;
  Application app{testing::test_context(home.path()), Settings{}};
  std::unique_ptr<OwnWindow> wallet;
  std::unique_ptr<PeerWindow> browser;
  std::unique_ptr<DesktopShell> shell;
  std::shared_ptr<interfaces::FocusHandover> focus = platform::make_window_focus("");
};

TEST_F(WindowFocus, RemembersOnlyAnotherProgramsWindowThatNamesItsProcess) {
  auto anonymous = PeerWindow::start("Old X program", /*with_pid=*/false);
  ASSERT_TRUE(anonymous);
  struct Case {
    const char* what;
    std::uint32_t active;
    std::optional<PreviousFocus> remembered;
  };
  const Case cases[] = {
      {"a browser window", browser->window(), PreviousFocus{browser->pid(), browser->window()}},
      {"the wallet's own window", wallet->window(), std::nullopt},
      {"a window that names no process", anonymous->window(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    activate(c.active);
    ASSERT_TRUE(wait_active(c.active));
    auto got = focus->capture_previous_focus();
    ASSERT_EQ(got.has_value(), c.remembered.has_value());
    if (!got) continue;
    EXPECT_EQ(got->pid, c.remembered->pid);
    EXPECT_EQ(got->window_id, c.remembered->window_id);
  }
}

TEST_F(WindowFocus, RaisesTheWalletAndHandsTheFocusBack) {
  activate(browser->window());
  ASSERT_TRUE(wait_active(browser->window()));
  auto previous = focus->capture_previous_focus();
  ASSERT_TRUE(previous);
  raise_wallet();
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"create_window main ", "unminimize main", "show main",
                                                      "set_focus main"}));
  focus->restore_previous_focus(previous);
  EXPECT_TRUE(wait_active(browser->window()));
}

TEST_F(WindowFocus, HandBackDoesNothingWhenTheWindowIsNotTheOneRemembered) {
  auto other = PeerWindow::start("Another program");
  ASSERT_TRUE(other);
  auto gone = PeerWindow::start("Browser that quits");
  ASSERT_TRUE(gone);
  const PreviousFocus gone_focus{gone->pid(), gone->window()};
  ASSERT_TRUE(gone->quit());

  struct Case {
    const char* what;
    std::optional<PreviousFocus> remembered;
  };
  const Case cases[] = {
      {"the browser quit while the request waited", gone_focus},
      // The window id is live but belongs to another process now.
      {"the window belongs to another process", PreviousFocus{gone_focus.pid, other->window()}},
      {"a window id the server never gave out", PreviousFocus{browser->pid(), 0x7ffffff0u}},
      {"a record without a window", PreviousFocus{browser->pid(), std::nullopt}},
      {"a record without a process", PreviousFocus{0, browser->window()}},
      {"nothing was remembered", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raise_wallet();
    // An X error here would end the process under Xlib's default handler.
    focus->restore_previous_focus(c.remembered);
    EXPECT_TRUE(stays_active(wallet->window()));
  }
}

TEST_F(WindowFocus, CallsFromManyThreadsAtOnceStayHarmless) {
  auto gone = PeerWindow::start("Browser that quits");
  ASSERT_TRUE(gone);
  const PreviousFocus gone_focus{gone->pid(), gone->window()};
  ASSERT_TRUE(gone->quit());
  raise_wallet();
  // Each thread works on a connection of its own, and each one's window errors
  // stay on that thread.
  std::vector<std::thread> threads;
  std::atomic<int> captured{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (focus->capture_previous_focus()) ++captured;
        focus->restore_previous_focus(gone_focus);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(captured.load(), 0) << "the wallet's own window was in front all along";
  EXPECT_TRUE(stays_active(wallet->window()));
}

TEST_F(WindowFocus, WithoutAnXDisplayOnlyTheWalletIsPresented) {
  activate(browser->window());
  ASSERT_TRUE(wait_active(browser->window()));
  struct Case {
    const char* what;
    std::shared_ptr<interfaces::FocusHandover> focus;
  };
  const Case cases[] = {
      {"a Wayland session", platform::make_window_focus(std::nullopt)},
      {"an X display that cannot be opened", platform::make_window_focus(":97531")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    activate(browser->window());
    ASSERT_TRUE(wait_active(browser->window()));
    EXPECT_FALSE(c.focus->capture_previous_focus());
    c.focus->bring_wallet_to_front(app.shell);
    ASSERT_TRUE(wait_active(wallet->window()));
    c.focus->restore_previous_focus(PreviousFocus{browser->pid(), browser->window()});
    EXPECT_TRUE(stays_active(wallet->window()));
  }
}

TEST_F(WindowFocus, NoWalletWindowNoWindowCalls) {
  testing::RecordingShell bare;
  app.shell = &bare;
  focus->bring_wallet_to_front(app.shell);
  EXPECT_TRUE(bare.calls().empty());
  app.shell = nullptr;
  focus->bring_wallet_to_front(app.shell);  // a host without a shell yet
}

TEST(X11Windows, PrimitivesAnswerNothingForWindowsThatDoNotExist) {
  if (!have_display()) GTEST_SKIP() << "needs an X display";
  EXPECT_FALSE(platform::x11::window_pid("", 0x7ffffff0u));
  EXPECT_FALSE(platform::x11::activate_window("", {0x7ffffff0u, ::getpid()}));
  EXPECT_FALSE(platform::x11::active_window(":97531"));
  OwnWindow own("Own");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(platform::x11::window_pid("", own.window()), ::getpid());
}

}  // namespace
}  // namespace quorlane
