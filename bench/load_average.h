#pragma once
// The machine's load while a benchmark runs, and the verdicts that depend on
// it. The benchmarks run on machines shared with other work, and a figure
// taken while that work holds more than half of the cores says more about it
// than about ours. So every benchmark watches the load for as long as it runs
// and ends in one of three ways:
//   exit 0  every figure met its target;
//   exit 1  a figure missed (its line says by how much) or a part could not run;
//   exit 2  the load went above half of the cores: every figure is printed
//           "not judged (load N)"; only a part that could not run still fails.
//
// The load is the higher of the kernel's one-minute load average (the highest
// reading while the benchmark ran) and the mean number of runnable tasks
// sampled twice a second over the run: the one-minute figure trails a load
// that has just begun by most of a minute, the sampled mean does not. Both
// count the benchmark's own threads and processes, as a load average does,
// except within a part that loads the machine on purpose (OwnLoad: a burst of
// hundreds of concurrent calls), whose runnable threads are not other work.
// The kernel's average holds such a burst for a minute, so from the first one
// on only the sampled count is read, and not during the part itself.
//
// On a virtual machine the host can take a share of the CPU time asked for
// (steal time), which no load average shows: the same code then measures up
// to twice as slow from one run to the next. A run in which the host took
// more than a tenth of it is not judged either.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorlane::bench {

// The kernel's one-minute load average.
inline double load_average() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

inline unsigned cores() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Tasks runnable now, from /proc/stat; -1 when it cannot be read.
inline int runnable_tasks() {
  int n = -1;
  if (FILE* f = std::fopen("/proc/stat", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "procs_running %d", &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

// CPU time of all cores so far, in clock ticks: what ran (user, nice, system,
// interrupts) and what the host took (steal); both 0 when unreadable.
struct CpuTicks {
  unsigned long long busy = 0, steal = 0;
};
inline CpuTicks cpu_ticks() {
  CpuTicks t;
  if (FILE* f = std::fopen("/proc/stat", "r")) {
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait,
                    &irq, &softirq, &steal) == 8) {
      t.busy = user + nice + system + irq + softirq;
      t.steal = steal;
    }
    std::fclose(f);
  }
  return t;
}

// Samples the load from construction until destruction.
class LoadWatch {
 public:
  LoadWatch() : highest_average_(load_average()), start_(cpu_ticks()), thread_([this] { run(); }) {}
  ~LoadWatch() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;

  // The share of the CPU time asked for since the start that the host took, in percent.
  double steal_percent() const {
    const CpuTicks now = cpu_ticks();
    const double busy = static_cast<double>(now.busy - start_.busy),
                 steal = static_cast<double>(now.steal - start_.steal);
    return busy + steal > 0 ? steal / (busy + steal) * 100 : 0;
  }

  // The load so far, as the header says.
  double load() {
    std::lock_guard g(m_);
    if (!average_frozen_) highest_average_ = std::max(highest_average_, load_average());
    const double mean = samples_ ? runnable_sum_ / samples_ : 0;
    return std::max(highest_average_, mean);
  }

 private:
  void run() {
    std::unique_lock lk(m_);
    while (!cv_.wait_for(lk, std::chrono::milliseconds(500), [this] { return stop_; })) {
      if (own_) continue;
      if (!average_frozen_) highest_average_ = std::max(highest_average_, load_average());
      // This thread is one of the runnable tasks while it reads.
      const int running = runnable_tasks();
      if (running < 0) continue;
      runnable_sum_ += std::max(0, running - 1);
      ++samples_;
    }
  }

  friend class OwnLoad;
  void own(bool on) {
    std::lock_guard g(m_);
    if (on) average_frozen_ = true;
    own_ = on;
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false, own_ = false, average_frozen_ = false;
  double highest_average_ = 0, runnable_sum_ = 0;
  int samples_ = 0;
  CpuTicks start_;
  std::thread thread_;  // last: it uses the members above
};

// While one lives, the load the benchmark causes on purpose is not sampled.
class OwnLoad {
 public:
  explicit OwnLoad(LoadWatch& watch) : watch_(watch) { watch_.own(true); }
  ~OwnLoad() { watch_.own(false); }
  OwnLoad(const OwnLoad&) = delete;
  OwnLoad& operator=(const OwnLoad&) = delete;

 private:
  LoadWatch& watch_;
};

enum class Better { higher, lower };

// The judged figures of one run, printed together at its end with the load
// they were measured under. Lines go to `fd` (a benchmark whose code under
// test prints to standard output hands another descriptor).
class Verdicts {
 public:
  explicit Verdicts(int fd = 1) : fd_(fd) {}

  // A figure and its target. `against` names what a target relative to a
  // figure of the same run stands for ("0.95 x the copy relay").
  void judge(std::string what, double value, std::string unit, double target, Better better,
             std::string against = {}) {
    std::lock_guard g(m_);
    figures_.push_back({std::move(what), value, std::move(unit), target, better, std::move(against)});
  }
  // A figure shown beside the verdicts, with no target of its own.
  void show(std::string what, double value, std::string unit) {
    std::lock_guard g(m_);
    shown_.push_back({std::move(what), value, std::move(unit), 0, Better::lower, {}});
  }
  // A part of the benchmark that could not run: a failure at any load.
  void fail(std::string what) {
    std::lock_guard g(m_);
    ::dprintf(fd_, "FAILED: %s\n", what.c_str());
    failures_.push_back(std::move(what));
  }
  double load() { return watch_.load(); }
  // For a part that loads the machine on purpose (see OwnLoad).
  LoadWatch& watch() { return watch_; }
  // The load above which nothing is judged.
  static double judged_up_to() { return cores() / 2.0; }
  // The host's share of the CPU time (steal, in percent) above which nothing is judged.
  static constexpr double kStealJudgedUpTo = 10.0;

  // Prints every figure with its verdict, then the outcome; gives the exit status.
  int finish() {
    std::lock_guard g(m_);
    const double load = watch_.load(), limit = judged_up_to(), steal = watch_.steal_percent();
    const bool judged = load <= limit && steal <= kStealJudgedUpTo;
    const std::string why = load > limit ? "load " + number(load, 1) : "steal " + number(steal, 1) + " %";
    ::dprintf(fd_,
              "\nverdicts (load %.1f while running; judged up to %.1f, half of the %u cores; the host took "
              "%.1f %% of the CPU time, judged up to %.0f %%):\n",
              load, limit, cores(), steal, kStealJudgedUpTo);
    int missed = 0;
    for (const Figure& f : figures_) {
      const bool met = f.better == Better::higher ? f.value >= f.target : f.value <= f.target;
      std::string target = (f.better == Better::higher ? ">= " : "<= ") + number(f.target);
      if (!f.against.empty()) target += " (" + f.against + ")";
      std::string verdict;
      if (!judged) {
        verdict = "not judged (" + why + ")";
      } else if (met) {
        verdict = "ok";
      } else {
        ++missed;
        const double gap = std::abs(f.value - f.target);
        verdict = "MISSED by " + number(gap) + (f.unit.empty() ? "" : " " + f.unit) + " (" +
                  number(f.target != 0 ? gap / std::abs(f.target) * 100 : 100.0, 1) + " % of the target)";
      }
      ::dprintf(fd_, "  %-56s %10s %-5s target %-36s %s\n", f.what.c_str(), number(f.value).c_str(),
                f.unit.c_str(), target.c_str(), verdict.c_str());
    }
    for (const Figure& f : shown_)
      ::dprintf(fd_, "  %-56s %10s %-5s %-43s %s\n", f.what.c_str(), number(f.value).c_str(), f.unit.c_str(),
                "no target", judged ? "shown" : ("not judged (" + why + ")").c_str());
    for (const std::string& what : failures_) ::dprintf(fd_, "  FAILED: %s\n", what.c_str());
    if (!failures_.empty()) {
      ::dprintf(fd_, "exit 1: %zu part(s) could not run\n", failures_.size());
      return 1;
    }
    if (!judged) {
      if (load > limit)
        ::dprintf(fd_, "exit 2: not judged, the load (%.1f) was above %.1f; run again on a quieter machine\n",
                  load, limit);
      else
        ::dprintf(fd_,
                  "exit 2: not judged, the host took %.1f %% of the CPU time asked for (above %.0f %%); run "
                  "again when it takes less\n",
                  steal, kStealJudgedUpTo);
      return 2;
    }
    if (missed) {
      ::dprintf(fd_, "exit 1: %d of %zu targets missed\n", missed, figures_.size());
      return 1;
    }
    if (figures_.empty())
      ::dprintf(fd_, "exit 0: nothing here has a target; the figures are shown as measured\n");
    else
      ::dprintf(fd_, "exit 0: all %zu targets met\n", figures_.size());
    return 0;
  }

 private:
  struct Figure {
    std::string what;
    double value;
    std::string unit;
    double target;
    Better better;
    std::string against;
  };
  static std::string number(double v, int decimals = 3) {
    char b[40];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
  }

  int fd_;
  std::mutex m_;
  std::vector<Figure> figures_, shown_;
  std::vector<std::string> failures_;
  LoadWatch watch_;
};

}  // namespace quorlane::bench
