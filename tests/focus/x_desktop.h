#pragma once
// The X desktop as the focus tests see it: windows of other processes standing
// in for a browser, a window of the test's own standing in for the wallet's,
// and xdotool as the independent judge of which window is active. Kept apart
// from the tests so that Xlib's macros stay out of the wallet's headers.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/child.h"

namespace quorlane::testing::focus {

using namespace std::chrono_literals;

// A quorlane_focus_peer process with its window mapped.
class PeerWindow {
 public:
  // Nothing when the peer did not show its window in time.
  static std::unique_ptr<PeerWindow> start(const std::string& title, bool with_pid = true);
  ~PeerWindow();
  PeerWindow(const PeerWindow&) = delete;
  PeerWindow& operator=(const PeerWindow&) = delete;

  std::uint32_t window() const { return window_; }
  pid_t pid() const { return pid_; }
  // Ends the process and waits until the X server has forgotten its window.
  bool quit();

 private:
  PeerWindow(std::unique_ptr<Child> process, std::uint32_t window);
  std::unique_ptr<Child> process_;
  pid_t pid_;
  std::uint32_t window_;
};

// A top-level window of this process, which says it belongs to getpid().
class OwnWindow {
 public:
  explicit OwnWindow(const std::string& title);
  ~OwnWindow();
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;
  bool ok() const { return window_ != 0; }
  std::uint32_t window() const { return window_; }

 private:
  void* display_ = nullptr;  // Display*
  std::uint32_t window_ = 0;
};

bool have_display();
// xdotool getactivewindow; 0 when it names none.
std::uint32_t active_window();
// xdotool windowactivate, without waiting.
void activate(std::uint32_t window);
// Polls until `window` is the active one.
bool wait_active(std::uint32_t window, std::chrono::milliseconds timeout = 60s);
// Checks for a while that `window` stays active: for what must not happen.
bool stays_active(std::uint32_t window, std::chrono::milliseconds period = 700ms);
bool window_exists(std::uint32_t window);

}  // namespace quorlane::testing::focus
