#pragma once
// For the benchmarks of the real window: the program runs itself again under
// xvfb-run and dbus-run-session, and, as root, in a network namespace of its
// own first, so that the wallet's fixed ports meet no other wallet's on the
// same machine.
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace quorlane::bench {

// As root: a network of our own with only its loopback, up.
inline bool own_network() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return up;
}

inline int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

inline constexpr const char* kInsideDisplay = "QUORLANE_BENCH_INSIDE_DISPLAY";

// True when this process already runs under the display and bus it needs.
inline bool inside_display() { return std::getenv(kInsideDisplay) != nullptr; }

// Runs this program (`self`) again under xvfb-run and dbus-run-session; its
// exit status.
inline int run_inside_display(const char* self) {
  if (!own_network())
    std::printf(
        "note: not in a network namespace of its own (that needs root): the wallet's fixed ports may "
        "meet another running wallet's\n");
  std::fflush(stdout);
  ::setenv(kInsideDisplay, "1", 1);
  std::vector<const char*> argv = {"xvfb-run",         "-a", "-s", "-screen 0 1280x1024x24",
                                   "dbus-run-session", "--", self, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xvfb-run", nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
    std::printf("FAILED: cannot run xvfb-run: %s\n", std::strerror(errno));
    return 1;
  }
  return wait_status(pid);
}

}  // namespace quorlane::bench
