#pragma once
// Helpers shared by the test programs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/application.h"
#include "interfaces/shell.h"
#include "util/fd.h"

// A tool or program the tests need is missing. scripts/setup installs every tool and the
// build makes every program, so this is a broken set-up: the test fails with the reason
// instead of skipping. (Skips are kept for what the machine itself cannot offer.)
#define QUORLANE_NEEDS(what) \
  FAIL() << "broken set-up: " << (what) << " (scripts/setup and the build provide it)"

namespace quorlane::testing {

class Child;

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A port on 127.0.0.1 that nothing listens on right now (TCP and UDP).
std::uint16_t free_port();

// The build's output directory, where quorlane, qnd and quorlane-bridge are.
std::filesystem::path bin_dir();

// A context rooted at a temporary home, with free node ports and short timings.
RuntimeContext test_context(const std::filesystem::path& home);

// Polls `cond` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A TCP connection to 127.0.0.1:port with 5 s send and receive time-outs, so
// that a test waiting on a silent peer ends; empty when it cannot be made.
UniqueFd connect_to(std::uint16_t port);
// True once something accepts TCP connections on ip:port (within 10 s); false
// at once when `child`, the one meant to listen there, has ended.
bool wait_for_port(const std::string& ip, std::uint16_t port, Child* child = nullptr);

// Waits until the file's modification and change times lie more than `age`
// in the past; true at once when there is no such file. The times come from
// the file system's coarse clock, so "written a moment ago" is judged by them.
bool wait_for_file_times_older_than(const std::filesystem::path& p, std::chrono::milliseconds age,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

// This process: the CPU time it has used (user and system, in seconds), its
// threads, and its resident memory in bytes.
double process_cpu_seconds();
int process_threads();
double process_rss_bytes();

// A shell that records what it is asked to do. Functions given to run_on_main
// run at once on the calling thread.
class RecordingShell : public interfaces::Shell {
 public:
  struct Event {
    std::string window, event;
    nlohmann::json payload;
    std::string text;  // the payload as written, keys in the order given
  };
  Status emit(std::string_view window, std::string_view event,
              const nlohmann::ordered_json& payload) override;
  Status create_window(const std::string& label, const interfaces::WindowOptions& options) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status unminimize(const std::string& label) override;
  Status show(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  bool has_window(const std::string& label) override;
  std::filesystem::path resource_dir() const override { return resources; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void quit() override { quit_requested = true; }

  std::vector<Event> events();
  std::vector<std::string> calls();  // "create_window main", "set_focus main", ...

  std::filesystem::path resources;
  bool fail_emits = false;
  bool quit_requested = false;

 private:
  std::mutex m_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
  std::vector<std::string> windows_;
};

// Runs a command through the dispatcher and waits for its answer.
quorlane::CommandResult invoke(Application& app, const std::string& name, const nlohmann::json& args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quorlane::testing
