/*
 * Drives the X desktop for the focus tests in two ways. Windows of other processes come from child
 * programs that print their window's id on a pipe once the window is mapped. The test's own window
 * is made directly through Xlib and tagged with this process's pid. Which window is active, and
 * whether a window still exists, are asked of xdotool and xwininfo through shell commands, so the
 * judge stays apart from the code under test. Every wait is a polling loop with a deadline, since
 * the window manager acts in its own time.
 */
#include "x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace quorlane::testing::focus {
namespace {

// A command's standard output, trimmed.
std::string output_of(const std::string& command) {
  std::string out = run_command(command).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The condition is tested before the deadline, so a condition that already holds returns true even
// with a zero timeout, and the last test may run just past the deadline.
bool poll_until(const auto& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

std::unique_ptr<PeerWindow> PeerWindow::start(const std::string& title, bool with_pid) {
  int out[2];
  // The read end stays in this process; close-on-exec keeps both ends out of any other child
  // started meanwhile.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  UniqueFd from_peer(out[0]), peer_out(out[1]);
  ChildOptions options;
  options.in = options.err = Stdio::inherit();
  options.out = Stdio::of(peer_out.get());
  options.end_signal = SIGKILL;
  std::vector<std::string> argv{QUORLANE_FOCUS_PEER, title};
  if (!with_pid) argv.push_back("--no-pid");
  std::unique_ptr<Child> process;
  try {
    process = std::make_unique<Child>(argv, options);
  } catch (const std::exception&) {
    return nullptr;
  }
  // The parent's copy of the write end is closed so that the peer's exit makes read return 0 and
  // ends the loop at once, instead of waiting out the 60 seconds.
  peer_out.reset();
  // The peer prints its window's id once the window is mapped.
  std::string line;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{from_peer.get(), POLLIN, 0};
    // A poll timeout or error just goes round again; the 100 ms timeout lets the deadline be
    // checked while nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(from_peer.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // The id is read as hex and strtoul stops at the newline, so "1e00004\n" gives 0x1e00004; an
  // empty or unreadable line gives 0.
  std::uint32_t window = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 16));
  // The object is built before the check so that a failed start still destroys it, and its
  // destructor's quit kills the child.
  std::unique_ptr<PeerWindow> peer(new PeerWindow(std::move(process), window));
  if (window == 0) return nullptr;  // the destructor ends the process
  return peer;
}

PeerWindow::PeerWindow(std::unique_ptr<Child> process, std::uint32_t window)
    : process_(std::move(process)), pid_(process_->pid()), window_(window) {}

PeerWindow::~PeerWindow() { quit(); }

// A second call skips the kill (process_ is already null) and only waits again; the result says
// whether the server dropped the window within 60 seconds.
bool PeerWindow::quit() {
  if (process_) {
    (void)process_->stop(SIGKILL);
    process_.reset();
    pid_ = -1;
  }
  return poll_until([&] { return !window_exists(window_); }, 60s);
}

// window_ stays 0, so ok() is false, when the display cannot be opened or no map is seen within 60
// seconds. The connection is kept open for the object's life, since closing it takes the window
// away.
OwnWindow::OwnWindow(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 200, 150, 400, 300, 0, BlackPixel(d, screen),
                                 WhitePixel(d, screen));
  XStoreName(d, w, title.c_str());
  XWMHints hints{};
  // With the input hint set, the window manager may give this window keyboard focus when it is
  // activated.
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  // Xlib takes format-32 property data as an array of long, hence the long holding the pid.
  long pid = static_cast<long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // Without StructureNotifyMask no MapNotify would reach XCheckTypedWindowEvent below.
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  XFlush(d);
  // Wait for the window manager to map it (bounded generously: a busy server is slow).
  // A window manager that is still starting may pass over a request made just before
  // it took the screen: every few seconds the window's state is asked for, and the
  // request made again while it is still unmapped.
  auto end = std::chrono::steady_clock::now() + 60s;
  auto ask = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    XEvent ev;
    // The check does not block, so the loop can also watch the deadline and the three-second
    // re-ask.
    if (XCheckTypedWindowEvent(d, w, MapNotify, &ev)) {
      window_ = static_cast<std::uint32_t>(w);
      return;
    }
    if (std::chrono::steady_clock::now() >= ask) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
        window_ = static_cast<std::uint32_t>(w);
        return;
      }
      XMapWindow(d, w);
      XFlush(d);
      ask = std::chrono::steady_clock::now() + 3s;
    }
    std::this_thread::sleep_for(20ms);
  }
}

OwnWindow::~OwnWindow() {
  // Closing the connection destroys the window made on it.
  if (auto* d = static_cast<Display*>(display_)) XCloseDisplay(d);
}

bool have_display() {
  // An unset DISPLAY and an empty one both count as no display.
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

std::uint32_t active_window() {
  // xdotool prints the id in decimal; no output or a failure parses as 0.
  return static_cast<std::uint32_t>(std::strtoul(output_of("xdotool getactivewindow").c_str(), nullptr, 10));
}

void activate(std::uint32_t window) { (void)output_of("xdotool windowactivate " + std::to_string(window)); }

bool wait_active(std::uint32_t window, std::chrono::milliseconds timeout) {
  return poll_until([&] { return active_window() == window; }, timeout);
}

// The window is checked at least once even with a zero period; the default 700 ms gives about 14
// checks, 50 ms apart.
bool stays_active(std::uint32_t window, std::chrono::milliseconds period) {
  auto end = std::chrono::steady_clock::now() + period;
  do {
    if (active_window() != window) return false;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return true;
}

bool window_exists(std::uint32_t window) {
  // "yes" is echoed only when xwininfo exits with success; its own output goes to /dev/null.
  return output_of("xwininfo -id " + std::to_string(window) + " >/dev/null 2>&1 && echo yes") == "yes";
}

}  // namespace quorlane::testing::focus
