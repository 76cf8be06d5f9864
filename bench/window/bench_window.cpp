// The call a user waits for, in the real window: the page's round trip
// through the web view's message channel for a command that does nothing
// (get_wallet_build_hash, which answers a constant: no I/O, no lock) and for
// rpc_call getblockcount against the node the wallet started, 500 of each,
// timed by a preloaded probe (window_probe.cpp) inside the wallet. In the
// same run, in blocks that alternate with the window's, this process times
// the same rpc_call through the bridge in process against the same node.
// Target: the page's rpc_call <= its no-op call + 1.2 x the bridge in process
// (medians): the command path adds nothing beyond the channel and the bridge.
//
// Runs the wallet under Xvfb and a D-Bus session of its own, as root in a
// network namespace of its own (display_session.h). Prints
// the figures, then the verdicts; exits 0 when the target is met, 1 on a miss
// or a failure, 2 when the machine was too busy for a verdict
// (load_average.h).
//   bench_window
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../display_session.h"
#include "../load_average.h"
#include "core/curl_runtime.h"
#include "core/rpc.h"
#include "support/test_support.h"
#include "util/fd.h"
#include "util/node_places.h"

namespace q = quorlane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBlocks = 10, kPerBlock = 50;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The wallet with the probe in it, and the probe's end of the line to it.
class Wallet {
 public:
  Wallet(const std::filesystem::path& home, const std::filesystem::path& log) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    line_ = q::UniqueFd(pair[0]);
    const std::string exe = (q::testing::bin_dir() / "quorlane").string();
    std::vector<std::string> env_store = {"HOME=" + home.string(),
                                          "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                          "GSETTINGS_BACKEND=keyfile",
                                          "NO_AT_BRIDGE=1",
                                          std::string("LD_PRELOAD=") + QUORLANE_BENCH_WINDOW_PROBE,
                                          "QUORLANE_BENCH_WINDOW_FD=" + std::to_string(pair[1])};
    for (const char* keep : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
      if (const char* v = std::getenv(keep)) env_store.push_back(std::string(keep) + "=" + v);
    std::vector<char*> envp, argv = {const_cast<char*>(exe.c_str()), nullptr};
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&io, 1, 2);
    // The probe's end stays open across the start (dup2 onto itself clears close-on-exec).
    posix_spawn_file_actions_adddup2(&io, pair[1], pair[1]);
    if (posix_spawn(&pid_, exe.c_str(), &io, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&io);
    ::close(pair[1]);
  }
  ~Wallet() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Its exit steps stop the node; a wallet that hangs there is ended.
    if (!q::testing::wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                std::chrono::seconds(30))) {
      ::kill(pid_, SIGKILL);
      (void)q::bench::wait_status(pid_);
    }
  }
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;
  bool started() const { return pid_ > 0 && line_.get() >= 0; }

  // One request to the probe and its answer; nothing when it is not there in time.
  std::optional<std::string> ask(const std::string& request, std::chrono::seconds timeout) {
    const std::string out = request + "\n";
    if (::write(line_.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) return std::nullopt;
    const auto end = Clock::now() + timeout;
    for (;;) {
      if (auto at = input_.find('\n'); at != std::string::npos) {
        std::string answer = input_.substr(0, at);
        input_.erase(0, at + 1);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{line_.get(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(line_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      input_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  q::UniqueFd line_;
  std::string input_;
};

void show_log(const std::filesystem::path& log) {
  std::printf("the wallet's output:\n%s\n", q::testing::read_text(log).c_str());
}

void run(q::bench::Verdicts& verdicts) {
  q::testing::TempDir work;
  const std::filesystem::path home = work.path() / "home", log = work.path() / "wallet.log";
  std::filesystem::create_directories(home / ".config");
  Wallet wallet(home, log);
  if (!wallet.started()) {
    verdicts.fail("could not start " + (q::testing::bin_dir() / "quorlane").string());
    return;
  }
  if (wallet.ask("ready", std::chrono::seconds(120)) != "ready") {
    verdicts.fail("the wallet's page did not load within 120 s");
    show_log(log);
    return;
  }
  // The page's calls go to the node the wallet starts; until it answers,
  // rpc_call gives an error.
  std::string last;
  const bool answering = q::testing::wait_until(
      [&] {
        last = wallet.ask("rounds 5", std::chrono::seconds(60))
                   .value_or("{\"error\":\"no answer from the probe\"}");
        const auto j = nlohmann::json::parse(last, nullptr, false);
        return j.is_object() && j.value("error", "x").empty();
      },
      std::chrono::seconds(120));
  if (!answering) {
    verdicts.fail("the page's calls did not succeed within 120 s: " + last);
    show_log(log);
    return;
  }

  // The bridge in this process, against the wallet's node with the wallet's
  // key, as the wallet itself calls it.
  q::CurlRuntime runtime;
  q::Application app(q::RuntimeContext::for_home(home), q::Settings{});
  app.runtime = &runtime;
  q::register_rpc_commands(app.commands);
  const q::Json args = {{"method", "getblockcount"}, {"params", q::Json::array()}};
  auto bridge_call = [&]() -> std::optional<double> {
    const auto t0 = Clock::now();
    auto r = q::testing::invoke(app, "rpc_call", args, std::chrono::minutes(5));
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!r.ok() || !r->contains("result")) return std::nullopt;
    return us;
  };
  // The bridge reads a cookie file under a second old afresh on every call;
  // the node wrote it at its start.
  (void)q::testing::wait_for_file_times_older_than(q::cookie_path_for(app.ctx.base_dir, "main"),
                                                   std::chrono::milliseconds(1050));
  for (int i = 0; i < 200; ++i) (void)bridge_call();
  (void)wallet.ask("rounds 100", std::chrono::seconds(120));

  std::vector<double> nothing, noop, rpc, noop_inside, rpc_inside, bridge;
  for (int block = 0; block < kBlocks; ++block) {
    for (int half = 0; half < 2; ++half) {
      if ((half == 0) == (block % 2 == 0)) {
        const auto answer = wallet.ask("rounds " + std::to_string(kPerBlock), std::chrono::seconds(300));
        const auto j = nlohmann::json::parse(answer.value_or(""), nullptr, false);
        if (!j.is_object() || !j.value("error", "x").empty()) {
          verdicts.fail("the page's calls failed: " + answer.value_or("no answer from the probe"));
          return;
        }
        for (double us : j["nothing"]) nothing.push_back(us);
        for (double us : j["noop"]) noop.push_back(us);
        for (double us : j["rpc"]) rpc.push_back(us);
        for (double us : j["noop_inside"]) noop_inside.push_back(us);
        for (double us : j["rpc_inside"]) rpc_inside.push_back(us);
      } else {
        for (int i = 0; i < kPerBlock; ++i) {
          auto us = bridge_call();
          if (!us) {
            verdicts.fail("an rpc_call through the bridge in process failed");
            return;
          }
          bridge.push_back(*us);
        }
      }
    }
  }
  const double m_nothing = median(nothing), m_noop = median(noop), m_rpc = median(rpc),
               m_bridge = median(bridge);
  std::printf("medians of %zu calls each, in %d alternating blocks (load %.1f):\n", rpc.size(), kBlocks,
              verdicts.load());
  std::printf("  a script that returns at once, handed to the page and back: %.1f us\n", m_nothing);
  std::printf(
      "  the page's no-op call (get_wallet_build_hash):             %.1f us (%.1f us beyond that script)\n",
      m_noop, m_noop - m_nothing);
  std::printf(
      "  the page's rpc_call getblockcount:                          %.1f us (%.1f us beyond that script)\n",
      m_rpc, m_rpc - m_nothing);
  std::printf("  rpc_call getblockcount through the bridge in process:       %.1f us\n", m_bridge);
  std::printf("  inside the wallet, from a call's arrival to its answer: no-op %.1f us, rpc_call %.1f us\n",
              median(noop_inside), median(rpc_inside));
  std::printf(
      "  the page's rpc_call beyond its no-op call: %.1f us, %.2f x the bridge in process (limit 1.2)\n",
      m_rpc - m_noop, (m_rpc - m_noop) / m_bridge);
  char against[96];
  std::snprintf(against, sizeof against, "no-op %.1f + 1.2 x bridge %.1f", m_noop, m_bridge);
  verdicts.judge("the page's rpc_call getblockcount (median)", m_rpc, "us", m_noop + 1.2 * m_bridge,
                 q::bench::Better::lower, against);
}

}  // namespace

int main(int, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!q::bench::inside_display()) return q::bench::run_inside_display(argv[0]);
  q::bench::Verdicts verdicts;
  run(verdicts);
  return verdicts.finish();
}
