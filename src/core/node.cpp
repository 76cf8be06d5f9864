#include "core/node.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/commands.h"
#include "core/host_hooks.h"
#include "core/miner_address.h"
#include "core/rpc.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8.h"

extern char** environ;

namespace quorlane {
namespace fs = std::filesystem;

namespace {

// One wallet process supervises one node. Starting, the watcher's restart and
// stopping are serialised by `start`, so a watcher can never start a node after
// stop_node (lock order: start, then node_pid, then logs). `threads` counts the
// live reader and watcher threads, so quitting can wait for them to finish.
struct Supervision {
  std::mutex start;
  std::mutex m;
  std::condition_variable threads_done;
  std::condition_variable stop_requested;
  int threads = 0;
  // Nodes this process spawned whose watcher has not yet seen them end (and
  // logged it); guarded by `m`.
  std::set<pid_t> children;
};

Supervision& supervision() {
  static Supervision s;
  return s;
}

bool is_unreaped_child(pid_t pid) {
  Supervision& s = supervision();
  std::lock_guard g(s.m);
  return s.children.count(pid) != 0;
}

template <class F>
void spawn_node_thread(F fn) {
  Supervision& s = supervision();
  {
    std::lock_guard g(s.m);
    ++s.threads;
  }
  try {
    std::thread([fn = std::move(fn)]() mutable {
      fn();
      Supervision& sup = supervision();
      std::lock_guard g(sup.m);
      if (--sup.threads == 0) sup.threads_done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    print_error("failed to spawn thread");
    std::abort();
  }
}

fs::path pid_file(const RuntimeContext& ctx) { return ctx.base_dir / "qnd.pid"; }

// No pid file or /proc entry is longer.
constexpr std::size_t kSmallFileLimit = 1u << 20;

// A process id as the pid file holds it: decimal digits, 1 to 2147483647.
std::optional<pid_t> parse_pid(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < 1 || v > 2147483647u) return std::nullopt;
  return static_cast<pid_t>(v);
}

// Whether `path`, as process `pid` was given it, names the folder `ours`: by
// device and inode, so any spelling of it matches (a home reached through a
// symlink, a "/./", a trailing slash). A path that does not exist names no folder.
bool names_folder(pid_t pid, std::string_view path, const struct stat& ours) {
  if (path.empty()) return false;
  // A relative path counts from the process's own working directory, not ours.
  const std::string full =
      path.front() == '/' ? std::string(path) : "/proc/" + std::to_string(pid) + "/cwd/" + std::string(path);
  struct stat st;
  return ::stat(full.c_str(), &st) == 0 && st.st_dev == ours.st_dev && st.st_ino == ours.st_ino;
}

// Only a qnd that runs on our own data directory is ours to end: a pid from the
// file may since have been reused by anything, including another user's qnd.
bool is_our_stale_node(pid_t pid, const fs::path& data_dir) {
  if (::kill(pid, 0) != 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  auto comm = read_file(proc + "/comm", kSmallFileLimit);
  if (!comm || trim(*comm) != "qnd") return false;
  auto cmdline = read_file(proc + "/cmdline", kSmallFileLimit);
  if (!cmdline) return false;
  const std::vector<std::string_view> argv = proc_cmdline_args(*cmdline);
  // Our folder may not be there now (removed while its node ran, made again only
  // after this check): our own spelling of it still names it.
  const std::string ours_text = data_dir.string();
  struct stat ours;
  const bool ours_exists = ::stat(data_dir.c_str(), &ours) == 0;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--datadir") continue;
    if (argv[i + 1] == ours_text || (ours_exists && names_folder(pid, argv[i + 1], ours))) return true;
  }
  return false;
}

// Every qnd on our data directory, whoever started it and whatever the pid file
// says: a wallet killed between starting its node and writing the pid file
// leaves a node that only this finds, and that would hold the node's ports.
std::vector<pid_t> nodes_on_data_dir(const fs::path& data_dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto pid = parse_pid(it->path().filename().string());
    if (pid && *pid != ::getpid() && is_our_stale_node(*pid, data_dir)) out.push_back(*pid);
  }
  return out;
}

// Gone means no such process, or only a zombie left for its parent to reap (a
// node of an earlier wallet may be parented by an init that reaps late).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat", kSmallFileLimit);
  if (!stat) return true;
  const std::optional<char> state = proc_stat_state(*stat);
  return state && (*state == 'Z' || *state == 'X');
}

// Ends a node of our data directory and waits for it, bounded: SIGTERM, then up
// to `node_stop_probes` probes; one still there after them gets SIGKILL. Until it
// is gone it holds the node's ports and may remove the cookie a new node writes.
void end_node_process(pid_t pid, const fs::path& data_dir, const Timings& t) {
  // A node of ours has gone once its watcher has logged its end, so the log
  // shows that end before the next node's start.
  auto gone = [pid] { return !is_unreaped_child(pid) && process_gone(pid); };
  ::kill(pid, SIGTERM);
  for (int i = 0; i < t.node_stop_probes; ++i) {
    if (gone()) return;
    std::this_thread::sleep_for(t.node_stop_probe);
  }
  // The pid is checked again so a number reused meanwhile is never killed.
  if (gone() || !is_our_stale_node(pid, data_dir)) return;
  ::kill(pid, SIGKILL);
  for (int i = 0; i < t.node_stop_probes && !gone(); ++i) std::this_thread::sleep_for(t.node_stop_probe);
}

std::string debug_list(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += quorlane::quoted(paths[i].string());
  }
  return out + "]";
}

struct Spawned {
  pid_t pid = -1;
  UniqueFd out, err;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Result<Spawned> spawn_node(const fs::path& exe, const std::vector<std::string>& arguments) {
  int out[2], errp[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return err(std::strerror(errno));
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(errp, O_CLOEXEC) != 0) return err(std::strerror(errno));
  UniqueFd err_r(errp[0]), err_w(errp[1]);

  SpawnActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), 2);
  // The node must not hold the wallet's listeners, sockets or files open.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  // Whatever this process ignores or blocks (SIGPIPE, for one) is not the node's business.
  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "NSUnbufferedIO=", 15) != 0) env.emplace_back(*e);
  env.emplace_back("NSUnbufferedIO=YES");

  std::vector<char*> argv, envp;
  std::string program = exe.string();
  argv.push_back(program.data());
  std::vector<std::string> args_copy = arguments;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return err(std::strerror(rc));
  Spawned s;
  s.pid = pid;
  s.out = std::move(out_r);
  s.err = std::move(err_r);
  return s;
}

// What one run of the node said, kept for the reason supervision gives when it
// stops restarting: a program names its error first on standard error (a usage
// text may follow), or else in its last line of output.
struct RunOutput {
  std::mutex m;
  std::condition_variable readers_done;
  int finished_readers = 0;
  std::optional<std::string> first_error;
  std::optional<std::string> last_line;
};

// Splits what a pipe gives into lines as it arrives: each byte is looked at
// once, and a line keeps at most `cap` bytes (one more is held, for the CR that
// may end it and for the cut to find a character's start), so a node writing
// without line ends costs neither time nor memory beyond that.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      take(chunk.substr(0, lf));
      if (lf == std::string_view::npos) return;
      end_line(emit, true);
      chunk.remove_prefix(lf + 1);
    }
  }

  template <class Emit>
  void finish(Emit&& emit) {
    if (total_ > 0) end_line(emit, false);
  }

 private:
  void take(std::string_view piece) {
    if (piece.empty()) return;
    total_ += piece.size();
    ends_in_cr_ = piece.back() == '\r';
    if (held_.size() <= cap_) held_.append(piece.substr(0, cap_ + 1 - held_.size()));
  }

  template <class Emit>
  void end_line(Emit& emit, bool at_lf) {
    // A CR is dropped only where it ends a line.
    const std::size_t length = total_ - (at_lf && ends_in_cr_ ? 1 : 0);
    if (length <= cap_) {
      emit(std::string_view(held_).substr(0, length));
    } else {
      // Cut where a character starts, and say what was there.
      std::size_t cut = cap_;
      while (cut > 0 && cap_ - cut < 3 && (static_cast<unsigned char>(held_[cut]) & 0xC0) == 0x80) --cut;
      held_.resize(cut);
      held_ += " [line cut: " + std::to_string(length) + " bytes]";
      emit(held_);
    }
    held_.clear();
    total_ = 0;
    ends_in_cr_ = false;
  }

  std::size_t cap_;
  std::string held_;
  std::size_t total_ = 0;
  bool ends_in_cr_ = false;
};

void node_output_reader(Application& app, UniqueFd fd, std::shared_ptr<RunOutput> run, bool is_stderr) {
  // A node writing text that is not UTF-8 keeps being read: closing the pipe
  // would kill it by SIGPIPE and start a restart loop.
  auto emit = [&](std::string_view raw) {
    std::string line = utf8::lossy(raw);
    if (!line.empty()) {
      std::lock_guard g(run->m);
      if (is_stderr && !run->first_error) run->first_error = line;
      run->last_line = line;
    }
    append_log(app.state, line);
  };
  LineSplitter lines(app.ctx.limits.node_log_line_bytes);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), emit);
  }
  lines.finish(emit);
  fd.reset();
  std::lock_guard g(run->m);
  ++run->finished_readers;
  run->readers_done.notify_all();
}

// The node's own words for why its last run ended; its readers are given the
// restart pause to drain what it wrote before it exited.
std::string run_failure_reason(RunOutput& run, int code, Millis wait) {
  std::unique_lock lk(run.m);
  run.readers_done.wait_for(lk, wait, [&] { return run.finished_readers >= 2; });
  if (run.first_error) return *run.first_error;
  if (run.last_line) return *run.last_line;
  return "qnd exited (code " + std::to_string(code) + ")";
}

void start_node_locked(Application& app);

void node_watcher(Application& app, pid_t pid, std::chrono::steady_clock::time_point started,
                  const std::shared_ptr<RunOutput>& run) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  const int code = (r == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  append_log(app.state, "[quorlane] qnd exited (code " + std::to_string(code) + ")");
  say("qnd exited with code " + std::to_string(code));
  {
    Supervision& s = supervision();
    std::lock_guard g(s.m);
    s.children.erase(pid);
  }

  bool mine = false;
  {
    auto recorded = app.state.node_pid.lock();
    if (recorded->has_value() && **recorded == static_cast<std::uint32_t>(pid)) {
      recorded->reset();
      mine = true;
    }
  }
  if (!mine || app.state.stopping.load()) return;

  // A node that refuses its command line as soon as it starts (qnd exits with 2
  // on its options) will refuse it again: after a few such ends in a row it is
  // left stopped until a restart is asked for. Any other end, such as a port
  // another program holds for a while, is restarted as always.
  constexpr int kOptionsRefused = 2;
  const Timings& t = app.ctx.timings;
  const bool quick =
      code == kOptionsRefused && std::chrono::steady_clock::now() - started < t.node_quick_exit;
  bool give_up = false;
  {
    auto f = app.state.node_failure.lock();
    f->quick_exits = quick ? f->quick_exits + 1 : 0;
    give_up = quick && f->quick_exits >= t.node_quick_exits;
  }
  if (give_up) {
    std::string reason = run_failure_reason(*run, code, t.node_restart_pause);
    std::string line = "not restarting qnd: it exited at start " + std::to_string(t.node_quick_exits) +
                       " times in a row: " + reason;
    {
      // Under `start`, so a restart asked for meanwhile is not undone by this give-up.
      std::lock_guard start(supervision().start);
      if (app.state.stopping.load() || app.state.node_pid.lock()->has_value()) return;
      app.state.node_failure.lock()->reason = reason;
    }
    append_log(app.state, "[quorlane] " + line);
    say(line);
    return;
  }

  Supervision& s = supervision();
  {
    std::unique_lock lk(s.m);
    s.stop_requested.wait_for(lk, app.ctx.timings.node_restart_pause,
                              [&] { return app.state.stopping.load(); });
  }
  std::lock_guard start(s.start);
  if (app.state.stopping.load()) return;
  if (app.state.node_pid.lock()->has_value()) return;
  append_log(app.state, "[quorlane] restarting qnd...");
  start_node_locked(app);
}

void start_node_locked(Application& app) {
  if (app.state.stopping.load()) return;
  const RuntimeContext& ctx = app.ctx;
  // The user's answer decides which wallets the node finds: nothing starts before it.
  if (app.state.pending_migration.lock()->has_value()) {
    append_log(app.state, "[quorlane] qnd not started: waiting for the answer about the older wallets");
    return;
  }

  const auto candidates = qnd_candidates(ctx);
  std::optional<fs::path> exe;
  for (const auto& c : candidates) {
    struct stat st;
    if (::lstat(c.c_str(), &st) == 0) {
      exe = c;
      break;
    }
  }
  if (!exe) {
    say("qnd not found, searched: " + debug_list(candidates));
    append_log(app.state, "[quorlane] error: bundled qnd binary not found");
    return;
  }
  say("found qnd at " + quorlane::quoted(exe->string()));

  const fs::path data_dir = ctx.node_data_dir();
  // One node per data directory: a start while ours runs replaces it.
  std::optional<std::uint32_t> running = std::exchange(*app.state.node_pid.lock(), std::nullopt);
  if (running) {
    append_log(app.state, "[quorlane] stopping the running qnd (pid " + std::to_string(*running) + ") first");
    end_node_process(static_cast<pid_t>(*running), data_dir, ctx.timings);
  }
  if (auto text = read_file(pid_file(ctx), kSmallFileLimit)) {
    if (auto pid = parse_pid(*text); pid && is_our_stale_node(*pid, data_dir)) {
      append_log(app.state, "[quorlane] killing stale qnd (pid " + std::to_string(*pid) + ")");
      end_node_process(*pid, data_dir, ctx.timings);
    }
  }
  for (pid_t pid : nodes_on_data_dir(data_dir)) {
    append_log(app.state, "[quorlane] killing stale qnd (pid " + std::to_string(pid) + ")");
    end_node_process(pid, data_dir, ctx.timings);
  }
  ::unlink(pid_file(ctx).c_str());

  say("starting qnd: " + quorlane::quoted(exe->string()));
  std::error_code ec;
  fs::create_directories(data_dir, ec);

  const auto arguments = node_arguments(ctx, app.state.settings.copy());
  auto spawned = spawn_node(*exe, arguments);
  if (!spawned) {
    append_log(app.state, "[quorlane] error: failed to start qnd: " + spawned.error());
    return;
  }
  const pid_t pid = spawned->pid;
  {
    Supervision& s = supervision();
    std::lock_guard g(s.m);
    s.children.insert(pid);
  }
  // On disk before the pid is shown, so that whoever sees the node running
  // finds it in the file, and the flush does not come between the pid and its
  // "started" line.
  fs::create_directories(ctx.base_dir, ec);
  const Status pid_written = write_file_atomically(pid_file(ctx), std::to_string(pid), 0644);
  app.state.node_pid.set(static_cast<std::uint32_t>(pid));
  append_log(app.state, "[quorlane] started qnd (pid " + std::to_string(pid) + ")");
  if (!pid_written)
    append_log(app.state, "[quorlane] error: could not write the pid file: " + pid_written.error());

  auto run = std::make_shared<RunOutput>();
  const auto started = std::chrono::steady_clock::now();
  spawn_node_thread([&app, run, fd = std::move(spawned->out)]() mutable {
    node_output_reader(app, std::move(fd), run, false);
  });
  spawn_node_thread([&app, run, fd = std::move(spawned->err)]() mutable {
    node_output_reader(app, std::move(fd), run, true);
  });
  spawn_node_thread([&app, pid, started, run] { node_watcher(app, pid, started, run); });
}

constexpr std::size_t kMinerAddressLimit = 128;
constexpr std::string_view kInvalidMinerAddress = "Invalid miner address: the node does not accept it.";

// The thread counts the node takes for --miner-threads; it refuses to start on any other.
constexpr std::uint32_t kMaxMinerThreads = 1024;

void save_and_report(Application& app, const Settings& s) {
  auto saved = save_settings(app.ctx.base_dir, s);
  if (saved)
    say("saved settings to " + quorlane::quoted(app.ctx.settings_file().string()));
  else
    say("failed to save settings: " + saved.error());
}

}  // namespace

std::vector<std::string_view> proc_cmdline_args(std::string_view cmdline) {
  std::vector<std::string_view> argv;
  while (!cmdline.empty()) {
    auto nul = cmdline.find('\0');
    argv.push_back(cmdline.substr(0, nul));
    if (nul == std::string_view::npos) break;
    cmdline.remove_prefix(nul + 1);
  }
  return argv;
}

std::optional<char> proc_stat_state(std::string_view stat) {
  // The name in parentheses may hold anything, parentheses too: the state
  // follows the last closing one.
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return std::nullopt;
  return stat[paren + 2];
}

std::vector<fs::path> qnd_candidates(const RuntimeContext& ctx) {
  std::vector<fs::path> out;
  if (!ctx.resource_dir.empty()) out.push_back(ctx.resource_dir / "qnd");
#ifndef NDEBUG
  // Development trees only: a release build never runs a binary from a build-time path.
  const fs::path dev = fs::path(__FILE__).parent_path().parent_path();
  out.push_back(dev / ".." / "bin" / "linux" / "qnd");
  out.push_back(dev / ".." / ".." / "qnd" / ".build" / "debug" / "qnd");
#endif
  return out;
}

std::vector<std::string> node_arguments(const RuntimeContext& ctx, const Settings& s) {
  std::vector<std::string> a = {"--log-level", "debug",         "--network",
                                "main",        "--datadir",     ctx.node_data_dir().string(),
                                "--agent",     "zbv:0.2.1(mac)"};
  if (s.miningEnabled) {
    if (s.minerAddress && !s.minerAddress->empty()) {
      a.emplace_back("--miner-address");
      a.push_back(*s.minerAddress);
    }
    if (s.minerThreads != 0) {
      a.emplace_back("--miner-threads");
      a.push_back(std::to_string(s.minerThreads));
    }
  }
  if (ctx.ports.node_ports_moved) {
    // Only the development node runs on moved ports (tests); it takes them as options.
    a.insert(a.end(), {"--rpc-port", std::to_string(ctx.ports.node_rpc), "--dns-port",
                       std::to_string(ctx.ports.node_dns)});
  }
  return a;
}

void append_log(AppState& state, std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  if (lines.empty()) return;
  auto logs = state.logs.lock();
  for (auto l : lines) logs->emplace_back(l);
  while (logs->size() > kNodeLogLines) logs->pop_front();
}

void start_node(Application& app) {
  std::lock_guard start(supervision().start);
  app.state.node_failure.set({});
  start_node_locked(app);
}

void stop_node(Application& app) {
  Supervision& s = supervision();
  {
    std::lock_guard start(s.start);
    app.state.stopping.store(true);
    { std::lock_guard g(s.m); }
    s.stop_requested.notify_all();
    std::optional<std::uint32_t> pid;
    {
      auto recorded = app.state.node_pid.lock();
      pid = std::exchange(*recorded, std::nullopt);
    }
    // A connection the RPC bridge keeps idle would hold the node's stop.
    if (pid && app.runtime) app.runtime->release_idle_connections();
    if (pid) ::kill(static_cast<pid_t>(*pid), SIGTERM);
    // Any other node this process started and has not yet seen end (one that
    // outlived its replacement's wait) goes too; unreaped, its pid is still ours.
    std::lock_guard g(s.m);
    for (pid_t child : s.children)
      if (!pid || child != static_cast<pid_t>(*pid)) ::kill(child, SIGTERM);
  }
  ::unlink(pid_file(app.ctx).c_str());
  // The readers keep draining while the node writes its last lines and exits.
  wait_for_node_threads(app.ctx.timings.exit_stop_wait);
}

void restart_if_managed(Application& app) {
  app.state.logs.lock()->clear();
  hooks::MOBILE_LOG.lock()->clear();
  {
    std::lock_guard start(supervision().start);
    app.state.node_failure.set({});
    {
      auto recorded = app.state.node_pid.lock();
      if (auto pid = std::exchange(*recorded, std::nullopt)) {
        append_log(app.state, "[quorlane] restarting qnd for settings change...");
        // A connection the RPC bridge keeps idle would hold the node's stop.
        if (app.runtime) app.runtime->release_idle_connections();
        end_node_process(static_cast<pid_t>(*pid), app.ctx.node_data_dir(), app.ctx.timings);
      }
    }
    start_node_locked(app);
  }
  if (auto* hook = hooks::RESTART_NODE_HANDLER.get()) hook();
}

bool wait_for_node_threads(Millis timeout) {
  Supervision& s = supervision();
  std::unique_lock lk(s.m);
  return s.threads_done.wait_for(lk, timeout, [&] { return s.threads == 0; });
}

void register_node_commands(CommandTable& table) {
  table.add_sync("get_log", [](Application& app, const Json&) -> CommandResult {
    {
      auto mobile = hooks::MOBILE_LOG.lock();
      if (!mobile->empty()) return Json(*mobile);
    }
    auto logs = app.state.logs.lock();
    return Json(std::vector<std::string>(logs->begin(), logs->end()));
  });

  table.add_sync("toggle_mining", [](Application& app, const Json& a) -> CommandResult {
    auto enabled = args::boolean(a, "enabled", "toggle_mining");
    if (!enabled) return err(enabled.error());
    {
      auto s = app.state.settings.lock();
      s->miningEnabled = *enabled;
      save_and_report(app, *s);
    }
    restart_if_managed(app);
    return Json(nullptr);
  });

  // Asynchronous: the address is checked by the node before it is stored, and an
  // address the node refuses would keep the node from starting at all.
  table.add("set_miner_address", Mode::async, [](Application& app, const Json& a, const Reply& reply) {
    auto address = args::string(a, "address", "set_miner_address");
    if (!address) return reply.fail(address.error());
    auto threads = args::opt_u32(a, "threads", "set_miner_address");
    if (!threads) return reply.fail(threads.error());
    if (*threads && **threads > kMaxMinerThreads)
      return reply.fail("Miner threads must be from 0 to " + std::to_string(kMaxMinerThreads) + ".");
    const std::string trimmed(trim(*address));
    auto store = [&app, trimmed, threads = *threads] {
      auto s = app.state.settings.lock();
      if (trimmed.empty())
        s->minerAddress.reset();
      else
        s->minerAddress = trimmed;
      if (threads) s->minerThreads = *threads;
      save_and_report(app, *s);
    };
    if (trimmed.empty()) {
      store();
      return reply.ok(nullptr);
    }
    if (trimmed.size() > kMinerAddressLimit)
      return reply.fail("Miner address is too long (at most " + std::to_string(kMinerAddressLimit) +
                        " characters).");
    const Json call = {
        {"method", "validateaddress"}, {"params", Json::array({trimmed})}, {"wallet", nullptr}};
    rpc_call(app, call, Reply([&app, reply, trimmed, store](CommandResult answer) {
               // The answer arrives on the bridge's loop thread, which must not wait on the disk.
               auto finish = [reply, trimmed, store, answer = std::move(answer)] {
                 const Json* result = nullptr;
                 if (answer && answer->is_object()) {
                   auto it = answer->find("result");
                   if (it != answer->end() && it->is_object() && it->contains("isvalid") &&
                       (*it)["isvalid"].is_boolean())
                     result = &*it;
                 }
                 // Without the node's word, its own rule for a main address, checksum included.
                 const bool valid = result ? (*result)["isvalid"].get<bool>() : is_main_address(trimmed);
                 if (!valid) return reply.fail(std::string(kInvalidMinerAddress));
                 store();
                 reply.ok(nullptr);
               };
               if (app.runtime)
                 app.runtime->spawn(std::move(finish));
               else
                 finish();
             }));
  });

  table.add_sync("get_node_failure", [](Application& app, const Json&) -> CommandResult {
    auto reason = app.state.node_failure.copy().reason;
    return reason ? Json(*reason) : Json(nullptr);
  });

  table.add_sync("restart_node", [](Application& app, const Json&) -> CommandResult {
    say("restart_node: restarting for foreground");
    restart_if_managed(app);
    return Json(nullptr);
  });
}

}  // namespace quorlane
