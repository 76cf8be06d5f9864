#pragma once
// Processes of the tests and benchmarks: a child that ends with its owner, and
// a shell command run to its end.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorlane::testing {

// Where one standard stream of a child goes.
struct Stdio {
  enum class To { null, inherit, fd, file, out };
  To to = To::null;
  int fd = -1;                 // To::fd: a descriptor of ours, which stays ours
  std::filesystem::path file;  // To::file: created, or emptied first

  static Stdio null() { return {}; }                    // /dev/null
  static Stdio inherit() { return with(To::inherit); }  // this process's own
  static Stdio of(int d) {                              // a pipe's end, say
    Stdio s = with(To::fd);
    s.fd = d;
    return s;
  }
  // Output streams only.
  static Stdio into(std::filesystem::path f) {
    Stdio s = with(To::file);
    s.file = std::move(f);
    return s;
  }
  // Standard error only.
  static Stdio same_as_stdout() { return with(To::out); }

 private:
  static Stdio with(To t) {
    Stdio s;
    s.to = t;
    return s;
  }
};

// How a child starts and ends. By default it has this process's environment
// and folder, every standard stream on /dev/null, and SIGTERM ends it.
struct ChildOptions {
  // The whole environment, "NAME=value" each; this process's own when unset.
  std::optional<std::vector<std::string>> env;
  std::filesystem::path cwd;  // this process's own when empty
  Stdio in, out, err;
  // What ends it when the Child goes away while it runs; SIGKILL follows
  // when that has not ended it within 10 s.
  int end_signal = SIGTERM;
};

// A child process (argv[0] searched in PATH unless it holds a slash), ended
// when this goes away. Throws when it cannot be started.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool running();
  // Its wait status once it has ended, waiting up to `timeout` for that; none
  // while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `signal`, then waits as `wait` does.
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int end_signal_ = SIGTERM;
  std::optional<int> status_;  // once it has been waited for
};

// What a shell command printed and how it ended.
struct CommandOutput {
  int exit_code = -1;  // -1 when it did not exit by itself
  std::string out, err;
};
// Runs a shell command line made only of the test's own paths and constants,
// with its standard output and error captured apart.
CommandOutput run_command(const std::string& command_line);

}  // namespace quorlane::testing
