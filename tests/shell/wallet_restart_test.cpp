// The wallet killed outright (no exit path runs) and started again, over and
// over: each start ends the node the killed wallet left behind, waits for it to
// go, and starts one node that answers at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/commands.h"
#include "support/child.h"
#include "support/test_support.h"
#include "util/http_server.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;

// Nodes running on `data_dir`, whoever started them.
std::vector<pid_t> nodes_on(const fs::path& data_dir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = read_text(e.path() / "comm");
    if (comm != "qnd\n") continue;
    std::string cmdline = read_text(e.path() / "cmdline");
    if (cmdline.find(std::string("--datadir") + '\0' + data_dir.string() + '\0') == std::string::npos)
      continue;
    std::string stat = read_text(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Whatever node is left on the data directory when a test ends.
struct KillNodesOn {
  fs::path dir;
  ~KillNodesOn() {
    for (pid_t p : nodes_on(dir)) ::kill(p, SIGKILL);
  }
};

struct Wallet {
  int port = 0;
  fs::path log;
  std::unique_ptr<testing::Child> child;

  Wallet(const fs::path& home, const std::vector<std::string>& node_ports, fs::path log_file,
         const fs::path& program = testing::bin_dir() / "quorlane-webhost")
      : log(std::move(log_file)) {
    port = testing::free_port();
    std::vector<std::string> args = {program.string(), "--port", std::to_string(port)};
    args.insert(args.end(), node_ports.begin(), node_ports.end());
    testing::ChildOptions options;
    options.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "GSETTINGS_BACKEND=keyfile",
                   "XDG_CONFIG_HOME=" + (home / ".config").string()};
    options.out = testing::Stdio::into(log);
    options.err = testing::Stdio::same_as_stdout();
    options.end_signal = SIGKILL;
    child = std::make_unique<testing::Child>(args, options);
  }
  pid_t pid() const { return child->pid(); }
  void kill_outright() { (void)child->stop(SIGKILL); }
  // The wait status once it has ended without being asked; none when it did not within 20 s.
  std::optional<int> end_status() { return child->wait(20s); }
  int quit() {
    std::optional<int> status = child->stop(SIGTERM, 20s);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // The page's call through the wallet to its node.
  Json rpc(const std::string& method) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(0, 200000);
    c.set_read_timeout(10, 0);
    Json body = {{"cmd", "rpc_call"}, {"args", {{"method", method}, {"params", Json::array()}}}};
    auto r = c.Post("/invoke", body.dump(), "application/json");
    if (!r || r->status != 200) return nullptr;
    Json answer = Json::parse(r->body, nullptr, false);
    return answer.is_discarded() ? Json(nullptr) : answer;
  }
};

TEST(WalletRestart, KilledTenTimesInARowEachStartLeavesOneWorkingNode) {
  if (!fs::exists(testing::bin_dir() / "qnd")) GTEST_SKIP() << "the development node is not built";
  testing::TempDir home;
  const fs::path data_dir = home.path() / ".quorlane" / "qnd-data";
  // The same node ports every time, as on a real machine: the node left behind holds them.
  const std::vector<std::string> ports = {"--node-rpc-port",    std::to_string(testing::free_port()),
                                          "--node-dns-port",    std::to_string(testing::free_port()),
                                          "--proxy-http-port",  std::to_string(testing::free_port()),
                                          "--proxy-socks-port", std::to_string(testing::free_port())};
  KillNodesOn cleanup{data_dir};

  std::unique_ptr<Wallet> wallet;
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    wallet = std::make_unique<Wallet>(home.path(), ports,
                                      home.path() / ("wallet-" + std::to_string(round) + ".log"));
    ASSERT_GT(wallet->pid(), 0);
    Json answer;
    bool answered = testing::wait_until(
        [&] {
          answer = wallet->rpc("getblockcount");
          return answer.is_object() && answer.contains("ok") && answer["ok"].contains("result") &&
                 answer["ok"]["result"].is_number();
        },
        20s);
    const std::string log = read_text(wallet->log);
    ASSERT_TRUE(answered) << answer.dump() << "\n" << log;
    // The node it started is the one that answers: it did not fail and get restarted.
    EXPECT_EQ(log.find("qnd exited"), std::string::npos) << log;
    auto running = nodes_on(data_dir);
    ASSERT_EQ(running.size(), 1u) << log;
    EXPECT_EQ(read_text(home.path() / ".quorlane" / "qnd.pid"), std::to_string(running[0]));
    if (round < 10) wallet->kill_outright();  // the node it started stays behind
  }
  EXPECT_EQ(wallet->quit(), 0);
  EXPECT_TRUE(testing::wait_until([&] { return nodes_on(data_dir).empty(); }, 10s));
}

std::vector<std::string> fixed_ports() {
  return {"--node-rpc-port",    std::to_string(testing::free_port()),
          "--node-dns-port",    std::to_string(testing::free_port()),
          "--proxy-http-port",  std::to_string(testing::free_port()),
          "--proxy-socks-port", std::to_string(testing::free_port())};
}

bool answers(Wallet& w) {
  return testing::wait_until(
      [&] {
        Json a = w.rpc("getblockcount");
        return a.is_object() && a.contains("ok") && a["ok"].contains("result") &&
               a["ok"]["result"].is_number();
      },
      20s);
}

// Killed between starting its node and writing the pid file: the stand-in qnd
// kills the wallet the moment it is started (once), and the pid file cannot be
// written. The next start finds the node left behind by its data directory and
// ends it; its own node is then the only one, and a quit ends it.
TEST(WalletRestart, KilledBeforeThePidFileTheNextStartEndsTheNodeLeftBehind) {
  const fs::path real_qnd = testing::bin_dir() / "qnd";
  if (!fs::exists(real_qnd)) GTEST_SKIP() << "the development node is not built";
  testing::TempDir home, install;
  const fs::path data_dir = home.path() / ".quorlane" / "qnd-data";
  const fs::path pid_file = home.path() / ".quorlane" / "qnd.pid";
  KillNodesOn cleanup{data_dir};
  // The wallet looks for qnd beside its own executable.
  const fs::path program = install.path() / "quorlane-webhost";
  std::error_code ec;
  fs::create_hard_link(testing::bin_dir() / "quorlane-webhost", program, ec);
  if (ec) fs::copy_file(testing::bin_dir() / "quorlane-webhost", program);
  const fs::path once = install.path() / "wallet-killed";
  testing::write_text(install.path() / "qnd", "#!/bin/sh\nif [ ! -e '" + once.string() + "' ]; then : > '" +
                                                  once.string() + "'; kill -KILL $PPID; fi\nexec '" +
                                                  real_qnd.string() + "' \"$@\"\n");
  fs::permissions(install.path() / "qnd", fs::perms::owner_all);
  fs::create_directories(pid_file);  // no pid file can be written in its place
  const auto ports = fixed_ports();

  Wallet killed(home.path(), ports, home.path() / "killed.log", program);
  ASSERT_GT(killed.pid(), 0);
  auto end = killed.end_status();
  ASSERT_TRUE(end && WIFSIGNALED(*end) && WTERMSIG(*end) == SIGKILL) << read_text(killed.log);
  std::vector<pid_t> left;
  ASSERT_TRUE(testing::wait_until([&] { return (left = nodes_on(data_dir)).size() == 1; }, 10s));
  const pid_t orphan = left[0];
  fs::remove(pid_file);

  Wallet next(home.path(), ports, home.path() / "next.log", program);
  ASSERT_GT(next.pid(), 0);
  ASSERT_TRUE(answers(next)) << read_text(next.log);
  const std::string log = read_text(next.log);
  httplib::Client c("127.0.0.1", next.port);
  auto node_log = c.Post("/invoke", R"({"cmd":"get_log"})", "application/json");
  ASSERT_TRUE(node_log);
  EXPECT_NE(node_log->body.find("[quorlane] killing stale qnd (pid " + std::to_string(orphan) + ")"),
            std::string::npos)
      << node_log->body;
  auto running = nodes_on(data_dir);
  ASSERT_EQ(running.size(), 1u) << log;
  EXPECT_NE(running[0], orphan);
  EXPECT_EQ(read_text(pid_file), std::to_string(running[0]));
  EXPECT_EQ(log.find("qnd exited"), std::string::npos) << log;
  EXPECT_EQ(next.quit(), 0);
  EXPECT_TRUE(testing::wait_until([&] { return nodes_on(data_dir).empty(); }, 10s));
}

// Two wallets on one HOME would end each other's node at every start: the
// second stops at the instance lock before it starts anything.
TEST(WalletRestart, ASecondWalletOnTheSameHomeStopsAtTheInstanceLock) {
  if (!fs::exists(testing::bin_dir() / "qnd")) GTEST_SKIP() << "the development node is not built";
  testing::TempDir home;
  const fs::path data_dir = home.path() / ".quorlane" / "qnd-data";
  KillNodesOn cleanup{data_dir};
  const auto ports = fixed_ports();
  Wallet first(home.path(), ports, home.path() / "first.log");
  ASSERT_TRUE(answers(first)) << read_text(first.log);
  const auto node = nodes_on(data_dir);
  ASSERT_EQ(node.size(), 1u);

  Wallet second(home.path(), ports, home.path() / "second.log");
  auto end = second.end_status();
  ASSERT_TRUE(end) << read_text(second.log);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 1) << *end;
  EXPECT_NE(read_text(second.log).find("[quorlane] Quorlane is already running for this user"),
            std::string::npos)
      << read_text(second.log);
  EXPECT_EQ(nodes_on(data_dir), node);
  ASSERT_TRUE(answers(first));
  EXPECT_EQ(read_text(first.log).find("qnd exited"), std::string::npos) << read_text(first.log);
  EXPECT_EQ(first.quit(), 0);
}

}  // namespace
}  // namespace quorlane
