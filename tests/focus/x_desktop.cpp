#include "x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorlane::testing::focus {
namespace {

// Runs a command and gives its standard output, trimmed.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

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
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::string exe = QUORLANE_FOCUS_PEER;
  std::vector<char*> argv{exe.data(), const_cast<char*>(title.c_str())};
  std::string no_pid = "--no-pid";
  if (!with_pid) argv.push_back(no_pid.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return nullptr;
  }
  // The peer prints its window's id once the window is mapped.
  std::string line;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  std::uint32_t window = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 16));
  std::unique_ptr<PeerWindow> peer(new PeerWindow(pid, window));
  if (window == 0) return nullptr;  // the destructor ends the process
  return peer;
}

PeerWindow::~PeerWindow() { quit(); }

bool PeerWindow::quit() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return poll_until([&] { return !window_exists(window_); }, 60s);
}

OwnWindow::OwnWindow(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 200, 150, 400, 300, 0, BlackPixel(d, screen),
                                 WhitePixel(d, screen));
  XStoreName(d, w, title.c_str());
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  long pid = static_cast<long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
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
  if (auto* d = static_cast<Display*>(display_)) XCloseDisplay(d);
}

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

std::uint32_t active_window() {
  return static_cast<std::uint32_t>(std::strtoul(run("xdotool getactivewindow").c_str(), nullptr, 10));
}

void activate(std::uint32_t window) { (void)run("xdotool windowactivate " + std::to_string(window)); }

bool wait_active(std::uint32_t window, std::chrono::milliseconds timeout) {
  return poll_until([&] { return active_window() == window; }, timeout);
}

bool stays_active(std::uint32_t window, std::chrono::milliseconds period) {
  auto end = std::chrono::steady_clock::now() + period;
  do {
    if (active_window() != window) return false;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return true;
}

bool window_exists(std::uint32_t window) {
  return run("xwininfo -id " + std::to_string(window) + " >/dev/null 2>&1 && echo yes") == "yes";
}

}  // namespace quorlane::testing::focus
