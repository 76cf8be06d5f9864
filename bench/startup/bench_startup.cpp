// Start-up: cold start to first paint of the wallet window against the same
// kind of web view showing a blank local page (bench_blank_view), five of
// each in rounds whose order turns, and the wallet process's resident memory
// once it has been idle for a few seconds. A preloaded probe
// (paint_probe.cpp) writes the time of each program's first frame after its
// page has loaded. Nothing here has a target: the figures are shown, and the
// exit status says whether the machine let them mean something (0), or not
// (2), or whether a start failed (1) (load_average.h). Runs under Xvfb,
// openbox and a D-Bus session of its own (display_session.h).
//   bench_startup
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../display_session.h"
#include "../load_average.h"
#include "support/test_support.h"

namespace q = quorlane;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 5;

double wall_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts `exe` with a home of its own and the paint probe; nothing when it cannot be started.
std::optional<pid_t> start(const std::string& exe, const fs::path& home, const fs::path& out, bool keep) {
  std::vector<std::string> env_store = {"HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "GSETTINGS_BACKEND=keyfile",
                                        "NO_AT_BRIDGE=1",
                                        std::string("LD_PRELOAD=") + QUORLANE_BENCH_PAINT_PROBE,
                                        "QUORLANE_BENCH_PAINT_OUT=" + out.string()};
  if (keep) env_store.push_back("QUORLANE_BENCH_KEEP=1");
  for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(name)) env_store.push_back(std::string(name) + "=" + v);
  std::vector<char*> envp, argv = {const_cast<char*>(exe.c_str()), nullptr};
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return std::nullopt;
  return pid;
}

bool exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!q::testing::wait_until([&] { return exited(pid); }, std::chrono::seconds(30))) {
    ::kill(pid, SIGKILL);
    (void)q::bench::wait_status(pid);
  }
}

// Seconds from the start of `exe` to its first paint, and the process (still
// running when `keep`, otherwise gone); nothing when it painted nothing in a minute.
std::optional<std::pair<double, pid_t>> first_paint(const std::string& exe, bool keep = false) {
  q::testing::TempDir home;
  const fs::path out = home.path() / "paint.txt";
  const double started = wall_seconds();
  const auto pid = start(exe, home.path(), out, keep);
  if (!pid) return std::nullopt;
  std::string painted;
  const bool seen = q::testing::wait_until(
      [&] {
        painted = fs::exists(out) ? q::testing::read_text(out) : "";
        return !painted.empty() || exited(*pid);
      },
      std::chrono::seconds(60));
  if (!seen || painted.empty()) {
    end(*pid);
    return std::nullopt;
  }
  const double seconds = std::atof(painted.c_str()) - started;
  // The probe ends the program once it has painted, unless asked to keep it.
  if (!keep) end(*pid);
  return std::make_pair(seconds, *pid);
}

double rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  return 0;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

bool window_manager_ready() {
  FILE* p = ::popen("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r");
  if (!p) return false;
  char buf[256] = {};
  const bool ready =
      std::fgets(buf, sizeof buf, p) && std::string(buf).find("window id") != std::string::npos;
  ::pclose(p);
  return ready;
}

void run(q::bench::Verdicts& verdicts) {
  const std::string wallet = (q::testing::bin_dir() / "quorlane").string();
  const std::string blank = (q::testing::bin_dir() / "bench_blank_view").string();
  pid_t wm = 0;
  const char* wm_argv[] = {"openbox", nullptr};
  if (posix_spawnp(&wm, "openbox", nullptr, nullptr, const_cast<char**>(wm_argv), environ) != 0 ||
      !q::testing::wait_until(window_manager_ready, std::chrono::seconds(60))) {
    verdicts.fail("no window manager (openbox) within 60 s");
    return;
  }
  struct EndWm {
    pid_t pid;
    ~EndWm() { end(pid); }
  } end_wm{wm};

  std::vector<double> times[2];
  const std::string exes[2] = {wallet, blank};
  const char* names[2] = {"wallet", "blank page"};
  for (int round = 0; round < kRuns; ++round) {
    for (int k = 0; k < 2; ++k) {
      const int which = round % 2 ? 1 - k : k;
      auto r = first_paint(exes[which]);
      if (!r) {
        verdicts.fail(std::string("no first paint from ") + exes[which]);
        return;
      }
      times[which].push_back(r->first);
    }
  }
  for (int which = 0; which < 2; ++which) {
    std::ostringstream runs;
    for (double t : times[which]) runs << (runs.tellp() > 0 ? ", " : "") << static_cast<int>(t * 1000);
    std::printf("%s: cold start to first paint, median of %d: %.0f ms (runs: %s)\n", names[which], kRuns,
                median(times[which]) * 1000, runs.str().c_str());
    verdicts.show(std::string(names[which]) + ": cold start to first paint (median)",
                  median(times[which]) * 1000, "ms");
  }
  const double ratio = median(times[0]) / median(times[1]);
  std::printf("ratio wallet / blank page: %.2f\n", ratio);
  verdicts.show("wallet / blank page, first paint", ratio, "x");

  auto kept = first_paint(wallet, /*keep=*/true);
  if (!kept) {
    verdicts.fail("no first paint from the wallet kept running");
    return;
  }
  const pid_t pid = kept->second;
  // What it holds once the start's work is over.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double own = rss_kib(pid);
  double total = own;
  const auto children = children_of(pid);
  for (pid_t c : children) total += rss_kib(c);
  std::printf(
      "wallet resident memory when idle (load %.1f): %.1f MiB (%.1f MiB with its %zu child processes)\n",
      verdicts.load(), own / 1024, total / 1024, children.size());
  verdicts.show("wallet resident memory when idle", own / 1024, "MiB");
  verdicts.show("  with its child processes", total / 1024, "MiB");
  end(pid);
}

}  // namespace

int main(int, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!q::bench::inside_display()) return q::bench::run_inside_display(argv[0]);
  q::bench::Verdicts verdicts;
  run(verdicts);
  return verdicts.finish();
}
