/*
 * Starts child processes with posix_spawnp and reaps them, and runs shell commands while capturing
 * their output. Child routes the three standard streams through file actions, waits by polling
 * waitpid, caches the wait status once reaped, and on destruction signals a child that still runs.
 * run_command reads stdout through popen and collects stderr from a file.
 */
#include "support/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

extern char** environ;

namespace quorlane::testing {
namespace {

// File actions, destroyed with their owner.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

void route(FileActions& fa, int stream, const Stdio& s) {
  switch (s.to) {
    case Stdio::To::null:
      // Standard input opens read-only, and output streams open write-only.
      posix_spawn_file_actions_addopen(fa.get(), stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::To::inherit:
      break;
    case Stdio::To::fd:
      posix_spawn_file_actions_adddup2(fa.get(), s.fd, stream);
      break;
    case Stdio::To::file:
      posix_spawn_file_actions_addopen(fa.get(), stream, s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Stdio::To::out:
      // Duplicates whatever descriptor 1 is by then, so it relies on stdout's action being added
      // first, as the constructor does by routing streams 0, 1 and 2 in that order.
      posix_spawn_file_actions_adddup2(fa.get(), 1, stream);
      break;
  }
}

// The pointers point into the buffers of texts and stay valid only while texts lives unchanged;
// the trailing null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options)
    : end_signal_(options.end_signal) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  FileActions fa;
  route(fa, 0, options.in);
  route(fa, 1, options.out);
  route(fa, 2, options.err);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), options.cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<std::string> env = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> env_ptrs = pointers(env);
  // An env that is set but empty gives the child an empty environment, not this process's one.
  char** envp = options.env ? env_ptrs.data() : environ;
  if (::posix_spawnp(&pid_, arg_ptrs[0], fa.get(), nullptr, arg_ptrs.data(), envp) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (status_ || pid_ <= 0) return;
  // If end_signal does not end it within the default 10 s, SIGKILL follows.
  if (!stop(end_signal_)) (void)stop(SIGKILL);
}

bool Child::running() { return !wait(std::chrono::milliseconds(0)); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  wait_until(
      [&] {
        int st = 0;
        // waitpid can reap a process only once, so the status is stored and later waits return it.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return status_.has_value();
      },
      timeout);
  return status_;
}

std::optional<int> Child::stop(int signal, std::chrono::milliseconds timeout) {
  // No signal is sent once the child is reaped, because the pid may then belong to another
  // process.
  if (!status_) ::kill(pid_, signal);
  return wait(timeout);
}

CommandOutput run_command(const std::string& command_line) {
  TempDir tmp;
  std::string errfile = (tmp.path() / "stderr").string();
  CommandOutput out;
  FILE* p = ::popen((command_line + " 2>'" + errfile + "'").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.out.append(buf, n);
  int status = ::pclose(p);
  // A command ended by a signal reports -1.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream e(errfile);
  std::stringstream ss;
  ss << e.rdbuf();
  out.err = ss.str();
  return out;
}

}  // namespace quorlane::testing
