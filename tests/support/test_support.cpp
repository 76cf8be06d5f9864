/*
 * Supplies shared test plumbing: temporary directories that remove themselves, free loopback
 * ports, a listener, a RuntimeContext with fresh ports and short timings, polling waits, and file
 * and /proc helpers. It also provides a RecordingShell that stores emitted events and window calls
 * under one mutex, and invoke, which runs an application command and waits for its reply. Most
 * waits go through wait_until, which polls every 10 ms.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/answer_wait.h"
#include "core/commands.h"
#include "support/child.h"
#include "support/listen.h"
#include "util/fd.h"

namespace quorlane::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quorlane-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX with a unique suffix in place and creates the directory.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form of remove_all keeps a removal failure from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind retries with new sockets, up to 50 times before throwing.
    if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    socklen_t len = sizeof a;
    ::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&a), &len);
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    return ntohs(a.sin_port);
  }
  throw std::runtime_error("no free port");
}

UniqueFd listen_on(const std::string& ip, std::uint16_t& port, int backlog) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // An ip that does not parse gives an empty fd and leaves port unchanged.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return UniqueFd();
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), backlog) != 0)
    return UniqueFd();
  socklen_t len = sizeof a;
  // getsockname reports the port actually bound; it differs from the request only when port was 0.
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return UniqueFd();
  port = ntohs(a.sin_port);
  return s;
}

// QUORLANE_TEST_BIN_DIR is a macro the build defines.
fs::path bin_dir() { return fs::path(QUORLANE_TEST_BIN_DIR); }

// Every port comes from free_port, so parallel tests do not collide. The timings are cut down so
// restarts, retries and waits finish within test timeouts.
RuntimeContext test_context(const fs::path& home) {
  RuntimeContext c = RuntimeContext::for_home(home);
  c.resource_dir = bin_dir();
  c.ports.node_rpc = free_port();
  c.ports.node_dns = free_port();
  c.ports.node_ports_moved = true;
  c.ports.proxy_http = free_port();
  c.ports.proxy_socks = free_port();
  auto& t = c.timings;
  t.node_restart_pause = Millis(300);
  t.node_stop_probe = Millis(20);
  t.exit_stop_wait = Millis(3000);
  t.rpc_retry_pause = Millis(100);
  t.rpc_attempt_timeout = Millis(5000);
  t.ext_request_wait = Millis(2000);
  t.ext_address_wait = Millis(2000);
  t.qr_scan_wait = Millis(500);
  t.fingerprint_timeout = Millis(2000);
  return c;
}

// Checks cond every 10 ms and once more after the deadline, so a zero timeout still evaluates it
// once, and a condition met right at the end still counts.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

namespace {

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

// Five-second send and receive timeouts keep a stalled peer from blocking a test indefinitely.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  auto a = address_of("127.0.0.1", port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// True only when a connection succeeds while the child, if given, still runs. A child that exits
// ends the wait early with false instead of waiting out the 10 seconds.
bool wait_for_port(const std::string& ip, std::uint16_t port, Child* child) {
  return wait_until(
             [&] {
               if (child && !child->running()) return true;
               UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
               auto a = address_of(ip, port);
               return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
             },
             std::chrono::seconds(10)) &&
         (!child || child->running());
}

// True once both mtime and ctime are more than age in the past, or once the file is gone. now is
// read from the realtime clock, the clock file times are kept on.
bool wait_for_file_times_older_than(const fs::path& p, std::chrono::milliseconds age,
                                    std::chrono::milliseconds timeout) {
  const double limit = std::chrono::duration<double>(age).count();
  return wait_until(
      [&] {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return true;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        auto seconds_since = [&](const timespec& t) {
          return static_cast<double>(now.tv_sec - t.tv_sec) +
                 static_cast<double>(now.tv_nsec - t.tv_nsec) / 1e9;
        };
        // For example, with age 500 ms, a file changed 0.4 s ago fails this check and one changed
        // 0.6 s ago passes.
        return seconds_since(st.st_mtim) > limit && seconds_since(st.st_ctim) > limit;
      },
      timeout);
}

// A missing file gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories and replaces any existing content.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // User plus system CPU time of this process, in seconds.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

namespace {
// The number after `field` (e.g. "Threads:") in /proc/self/status; 0 when absent.
double status_number(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size(), field) == 0) return std::atof(line.c_str() + field.size());
  return 0;
}
}  // namespace

int process_threads() { return static_cast<int>(status_number("Threads:")); }
// /proc reports VmRSS in kB.
double process_rss_bytes() { return status_number("VmRSS:") * 1024; }

Status RecordingShell::emit(std::string_view window, std::string_view event,
                            const nlohmann::ordered_json& payload) {
  std::lock_guard g(m_);
  // With fail_emits set, the event is not recorded and the call fails.
  if (fail_emits) return err("emit failed");
  // Keeps both a parsed copy and the dump string, which preserves the key order of payload.
  events_.push_back({std::string(window), std::string(event), nlohmann::json(payload), payload.dump()});
  return {};
}

Status RecordingShell::create_window(const std::string& label, const interfaces::WindowOptions& options) {
  std::lock_guard g(m_);
  calls_.push_back("create_window " + label + " " + options.url);
  windows_.push_back(label);
  return {};
}

Status RecordingShell::navigate(const std::string& label, const std::string& url) {
  std::lock_guard g(m_);
  calls_.push_back("navigate " + label + " " + url);
  return {};
}

// Each generated method records "<name> <label>" in calls_ and succeeds.
#define QUORLANE_RECORD(name)                             \
  Status RecordingShell::name(const std::string& label) { \
    std::lock_guard g(m_);                                \
    calls_.push_back(#name " " + label);                  \
    return {};                                            \
  }
QUORLANE_RECORD(unminimize)
QUORLANE_RECORD(show)
QUORLANE_RECORD(set_focus)
#undef QUORLANE_RECORD

bool RecordingShell::has_window(const std::string& label) {
  // Only create_window adds labels, and nothing removes them.
  std::lock_guard g(m_);
  for (auto& w : windows_)
    if (w == label) return true;
  return false;
}

std::vector<RecordingShell::Event> RecordingShell::events() {
  std::lock_guard g(m_);
  return events_;
}

std::vector<std::string> RecordingShell::calls() {
  std::lock_guard g(m_);
  return calls_;
}

quorlane::CommandResult invoke(Application& app, const std::string& name, const nlohmann::json& args,
                               std::chrono::milliseconds timeout) {
  // Waited for as the web host waits for an /invoke: the waiting thread may read the answer itself.
  struct Slot {
    std::mutex m;
    std::optional<CommandResult> r;
    AnswerWait wait;
  };
  // The reply may arrive on another thread after invoke has given up waiting, so the slot is
  // shared with the callback rather than kept on this stack.
  auto slot = std::make_shared<Slot>();
  Reply reply([slot](CommandResult r) {
    {
      std::lock_guard g(slot->m);
      slot->r.emplace(std::move(r));
    }
    slot->wait.notify();
  });
  bool found;
  {
    AnswerWait::Starting starting(slot->wait);
    found = invoke_handler(app, name, args, reply);
  }
  // An unknown command name fails at once, without waiting.
  if (!found) return err(command_not_found(name));
  const bool answered = slot->wait.wait_until(std::chrono::steady_clock::now() + timeout);
  slot->wait.finish();
  std::lock_guard g(slot->m);
  // A timeout and a wake-up without a stored result both give the "no answer in time" error.
  if (!answered || !slot->r) return err("test: no answer in time");
  return std::move(*slot->r);
}

}  // namespace quorlane::testing
