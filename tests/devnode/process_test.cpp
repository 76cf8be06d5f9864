// The qnd program over real sockets: command line, cookie, RPC authentication,
// the event stream, mining, SIGTERM with state kept across restarts, and DNS
// answers checked with dig.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "support/child.h"
#include "support/test_support.h"
#include "tx.h"
#include "util/fd.h"
#include "util/http_server.h"

namespace qnd::testing {
namespace {

namespace fs = std::filesystem;
using quorlane::testing::free_port;
using quorlane::testing::read_text;
using quorlane::testing::run_command;
using quorlane::testing::TempDir;
using quorlane::testing::wait_until;

// A qnd with its output in a log file, killed if it is still running at the end.
struct Proc {
  // Receives both stdout and stderr of the child.
  fs::path log;
  quorlane::testing::Child child;

  Proc(const std::vector<std::string>& args, fs::path log_file)
      : log(std::move(log_file)), child(qnd_with(args), logged_to(log)) {}
  // A zero wait only polls, so this reports whether the child has already ended without blocking.
  bool exited(std::chrono::milliseconds within) { return child.wait(within).has_value(); }
  // Returns the exit status for a normal exit, or 128 plus the signal number when a signal killed
  // the child, in shell style. Returns -1 if the child is still running after within.
  int exit_code(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::optional<int> status = child.wait(within);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  // Waits up to ten seconds for "P2P listening" in the log or an early exit. It returns true only
  // if the process is still running afterwards, so a node that quits during startup counts as not
  // ready.
  bool ready() {
    return wait_until(
               [&] {
                 return read_text(log).find("P2P listening") != std::string::npos ||
                        exited(std::chrono::milliseconds(0));
               },
               std::chrono::seconds(10)) &&
           !exited(std::chrono::milliseconds(0));
  }
  // A clean shutdown on SIGTERM is expected to exit with 0 within exit_code's ten-second default.
  int terminate() {
    ::kill(child.pid(), SIGTERM);
    return exit_code();
  }

 private:
  // The program comes from the test binary directory and is followed by the given arguments.
  static std::vector<std::string> qnd_with(const std::vector<std::string>& args) {
    std::vector<std::string> full{(quorlane::testing::bin_dir() / "qnd").string()};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  static quorlane::testing::ChildOptions logged_to(const fs::path& file) {
    quorlane::testing::ChildOptions o;
    o.out = quorlane::testing::Stdio::into(file);
    o.err = quorlane::testing::Stdio::same_as_stdout();
    // SIGKILL is the signal used to end a child that is still running when the Proc goes away.
    o.end_signal = SIGKILL;
    return o;
  }
};

// The two ports are picked once at construction and reused by every start, so a restarted node
// listens where the first one did. network must be set before start.
struct Running {
  TempDir dir;
  std::uint16_t rpc = free_port(), dns = free_port();
  std::unique_ptr<Proc> proc;
  std::string network = "main";

  // Extra options go after the defaults, so a restart can add mining options to the same command
  // line.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--log-level", "debug",
                                     "--network",   network,
                                     "--datadir",   datadir().string(),
                                     "--agent",     "zbv:0.2.1(test)",
                                     "--rpc-port",  std::to_string(rpc),
                                     "--dns-port",  std::to_string(dns)};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Proc>(args, dir.path() / "qnd.log");
    ASSERT_TRUE(proc->ready()) << read_text(proc->log);
  }
  fs::path datadir() const { return dir.path() / "qnd-data"; }
  fs::path cookie() const {
    // The main network keeps its cookie at the data directory root; any other network keeps it in
    // a subfolder named after the network.
    return network == "main" ? datadir() / ".cookie" : datadir() / network / ".cookie";
  }
  std::string key() const {
    std::string k = read_text(cookie());
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
    return k;
  }
  // Authenticates as user "x" with the cookie key, the only pair the auth test shows is accepted.
  // It throws if there is no HTTP reply, or with the RPC error message if the reply has an error,
  // so callers see failures as exceptions.
  json rpc_call(const std::string& method, json params = json::array(),
                std::optional<std::string> wallet = std::nullopt) {
    httplib::Client cli("127.0.0.1", rpc);
    cli.set_basic_auth("x", key().c_str());
    json req = {{"id", 1}, {"method", method}, {"params", params}};
    if (wallet) req["wallet"] = *wallet;
    auto res = cli.Post("/", req.dump(), "application/json");
    if (!res) throw std::runtime_error("no reply");
    json reply = json::parse(res->body);
    if (reply.contains("error")) throw std::runtime_error(reply["error"]["message"].get<std::string>());
    return reply["result"];
  }
};

TEST(DevnodeProcess, CommandLineErrorsExitWithTwo) {
  TempDir dir;
  struct Row {
    std::vector<std::string> args;
    int code;
    const char* text;
  };
  // Bad options exit with 2 and name the problem; --help exits with 0 and prints usage.
  const Row rows[] = {
      {{"--frobnicate"}, 2, "unknown option \"--frobnicate\""},
      {{"--network", "moon"}, 2, "unknown network \"moon\""},
      {{"--miner-threads", "lots"}, 2, "--miner-threads needs a whole number"},
      {{"--miner-address", "zb1qwrong"}, 2, "is not a main address"},
      {{"--datadir"}, 2, "--datadir needs a value"},
      {{"--help"}, 0, "usage: qnd"},
  };
  for (const Row& r : rows) {
    Proc p(r.args, dir.path() / "out.log");
    EXPECT_EQ(p.exit_code(), r.code) << r.args[0];
    EXPECT_NE(read_text(p.log).find(r.text), std::string::npos) << read_text(p.log);
  }
}

TEST(DevnodeProcess, AuthenticatesServesEventsAndKeepsStateAcrossRestarts) {
  Running n;
  n.start();
  struct stat st {};
  ASSERT_EQ(::stat(n.cookie().c_str(), &st), 0);
  // The cookie must be readable by its owner only and hold a 64-character key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(n.key().size(), 64u);
  EXPECT_TRUE(fs::is_directory(n.datadir() / "wallets"));
  std::string log = read_text(n.proc->log);
  // Every log line must begin with one of D, I, W or E followed by ')'. A log that ends in a
  // newline produces no empty final line here, because the last step moves line_start to the end.
  for (auto line_start = log.begin(); line_start != log.end();) {
    auto end = std::find(line_start, log.end(), '\n');
    std::string line(line_start, end);
    EXPECT_TRUE(line.size() >= 2 && std::string("DIWE").find(line[0]) != std::string::npos && line[1] == ')')
        << line;
    line_start = end == log.end() ? end : end + 1;
  }

  {
    // No credentials give 401 with an empty body, and a wrong key or a wrong user name also gives
    // 401. Valid credentials with unparsable JSON give HTTP 200 carrying JSON-RPC error -32700.
    // The event stream checks its key query parameter the same way.
    httplib::Client cli("127.0.0.1", n.rpc);
    auto none = cli.Post("/", R"({"id":1,"method":"getblockchaininfo","params":[]})", "application/json");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_TRUE(none->body.empty());
    cli.set_basic_auth("x", "wrong");
    EXPECT_EQ(cli.Post("/", "{}", "application/json")->status, 401);
    cli.set_basic_auth("y", n.key().c_str());
    EXPECT_EQ(cli.Post("/", "{}", "application/json")->status, 401);
    cli.set_basic_auth("x", n.key().c_str());
    auto bad = cli.Post("/", "{oops", "application/json");
    EXPECT_EQ(bad->status, 200);
    EXPECT_EQ(json::parse(bad->body)["error"]["code"], -32700);
    EXPECT_EQ(cli.Get(("/events?key=nope")).value().status, 401);
  }

  std::string address = n.rpc_call("createwallet", {"alice"})["name"];
  address = n.rpc_call("getwalletinfo", json::array(), "alice")["address"];
  n.rpc_call("generatetoaddress", {2, address});
  EXPECT_EQ(n.rpc_call("getblockchaininfo")["blocks"], 2);
  // After a SIGTERM exit the cookie must be gone.
  EXPECT_EQ(n.proc->terminate(), 0);
  EXPECT_FALSE(fs::exists(n.cookie()));

  // Restarted as the wallet does when mining is switched on.
  n.start({"--miner-address", address, "--miner-threads", "2", "--block-interval-ms", "100"});
  EXPECT_EQ(n.rpc_call("getmininginfo")["minerThreads"], 2);
  EXPECT_EQ(n.rpc_call("listwallets"), json({"alice"}));
  httplib::Client cli("127.0.0.1", n.rpc);
  cli.set_read_timeout(5, 0);
  std::string stream;
  bool saw_block = false, saw_mined = false, saw_wallet = false, saw_log = false;
  // Reads server-sent events. Frames end with a blank line, and only "data: " frames carry JSON.
  // The callback returns false to stop the stream once all four event kinds have appeared;
  // otherwise the five-second read timeout ends it.
  auto res = cli.Get(("/events?wallet=alice&key=" + n.key()).c_str(), [&](const char* data, std::size_t len) {
    stream.append(data, len);
    // Each complete frame is erased after handling, and a partial frame stays in stream until the
    // next chunk completes it.
    for (std::size_t p; (p = stream.find("\n\n")) != std::string::npos; stream.erase(0, p + 2)) {
      std::string frame = stream.substr(0, p);
      if (frame.rfind("data: ", 0) != 0) continue;
      json ev = json::parse(frame.substr(6));
      if (ev["type"] == "block" && ev["height"].get<int>() > 2 && ev["peers"].is_number()) saw_block = true;
      if (ev["type"] == "mined" && ev["reward"].get<std::int64_t>() > 0) saw_mined = true;
      if (ev["type"] == "wallet" && ev["balance"].contains("immature")) saw_wallet = true;
      if (ev["type"] == "log" && ev["line"].get<std::string>().rfind("I) ", 0) == 0) saw_log = true;
    }
    return !(saw_block && saw_mined && saw_wallet && saw_log);
  });
  EXPECT_TRUE(saw_block && saw_mined && saw_wallet && saw_log) << stream;
  int height = n.rpc_call("getblockcount");
  EXPECT_GT(height, 2);
  EXPECT_EQ(n.proc->terminate(), 0);
  n.start();
  // State must survive the restart. Every block, including the two from generatetoaddress, paid
  // alice, so confirmed plus immature must equal the height times 2000'000'000.
  EXPECT_GE(n.rpc_call("getblockcount").get<int>(), height);
  EXPECT_EQ(n.rpc_call("getbalance", json::array(), "alice")["confirmed"].get<std::int64_t>() +
                n.rpc_call("getbalance", json::array(), "alice")["immature"].get<std::int64_t>(),
            n.rpc_call("getblockcount").get<std::int64_t>() * 2000'000'000);
}

TEST(DevnodeProcess, OtherNetworksKeepTheirCookieInASubfolder) {
  Running n;
  n.network = "regtest";
  n.start();
  EXPECT_TRUE(fs::exists(n.datadir() / "regtest" / ".cookie"));
  EXPECT_FALSE(fs::exists(n.datadir() / ".cookie"));
  EXPECT_EQ(n.rpc_call("getblockchaininfo")["chain"], "regtest");
  std::string a = n.rpc_call("getnewaddress", json::array(),
                             n.rpc_call("createwallet", {"w"})["name"].get<std::string>());
  // Regtest addresses are expected to start with "zr1q".
  EXPECT_EQ(a.rfind("zr1q", 0), 0u);
}

// A node on a data directory whose ports another node holds: it fails at once
// with status 1, before writing a cookie, and the first node keeps its key and
// its callers. At exit a node removes the cookie only while it holds its own key.
TEST(DevnodeProcess, ASecondNodeOnTakenPortsFailsAtOnceAndLeavesTheFirstAlone) {
  Running first;
  first.start();
  const std::string key = first.key();
  struct Case {
    std::string name;
    bool same_rpc, same_dns;
  };
  // Each case reuses exactly one of the first node's ports on the same data directory.
  const Case cases[] = {{"RPC port taken", true, false}, {"DNS port taken", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t rpc = c.same_rpc ? first.rpc : free_port(),
                        dns = c.same_dns ? first.dns : free_port();
    Proc second({"--log-level", "debug", "--datadir", first.datadir().string(), "--rpc-port",
                 std::to_string(rpc), "--dns-port", std::to_string(dns)},
                first.dir.path() / "second.log");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(second.exit_code(std::chrono::seconds(5)), 1) << read_text(second.log);
    // The failure must come within three seconds, not after some retry delay.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_NE(read_text(second.log).find("E) cannot listen"), std::string::npos) << read_text(second.log);
    EXPECT_EQ(first.key(), key);
    // Every call still reaches the first node (none is handed to a second listener).
    for (int i = 0; i < 20; ++i) EXPECT_EQ(first.rpc_call("getblockcount"), 0);
  }

  // Puts a key that is not the first node's into its cookie file; at shutdown the node must leave
  // that file untouched.
  quorlane::testing::write_text(first.cookie(), "a key of a newer node\n");
  EXPECT_EQ(first.proc->terminate(), 0);
  EXPECT_EQ(read_text(first.cookie()), "a key of a newer node\n");
}

// A burst of lookups arrives while the node is busy (stopped here, so all of it
// waits in the socket's queue): every query is answered once the node runs again.
TEST(DevnodeProcess, DnsAnswersEveryQueryOfABurst) {
  // Each query is about 25 bytes, but the test asks for 2048 bytes of buffer per query. It first
  // tries SO_RCVBUFFORCE, which can exceed the system cap when privileged, then falls back to
  // SO_RCVBUF. It skips when the resulting buffer is smaller than kQueries * 2048.
  constexpr int kQueries = 2000;
  Running n;
  n.start();
  quorlane::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  int want = 16 * 1024 * 1024;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &got, &len);
  // The node's queue can grow no further than the system lets this test's own grow.
  if (got < kQueries * 2048) GTEST_SKIP() << "receive buffers are capped at " << got << " bytes here";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(n.dns);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting lets send and recv omit addresses and limits received datagrams to those from the
  // node's DNS port.
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A stopped node reads nothing, so every query waits in its socket until SIGCONT. Each query's
  // id is its index i, which lets answered count distinct replies.
  ASSERT_EQ(::kill(n.proc->child.pid(), SIGSTOP), 0);
  for (int i = 0; i < kQueries; ++i) {
    std::uint8_t q[] = {static_cast<std::uint8_t>(i >> 8),
                        static_cast<std::uint8_t>(i),
                        0x01,
                        0x00,
                        0,
                        1,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        7,
                        'n',
                        'o',
                        't',
                        'h',
                        'e',
                        'r',
                        'e',
                        0,
                        0,
                        1,
                        0,
                        1};
    ASSERT_EQ(::send(fd.get(), q, sizeof q, 0), static_cast<ssize_t>(sizeof q));
  }
  ASSERT_EQ(::kill(n.proc->child.pid(), SIGCONT), 0);
  std::set<int> answered;
  std::uint8_t buf[4096];
  // Ends after three seconds without a reply or once all ids are seen. Datagrams shorter than a
  // header are ignored, and every reply is expected to carry rcode 3.
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
    if (r < 12) continue;
    EXPECT_EQ(buf[3] & 0x0f, 3) << "NXDOMAIN";
    answered.insert(buf[0] << 8 | buf[1]);
    if (answered.size() == kQueries) break;
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kQueries));
  EXPECT_EQ(n.proc->terminate(), 0);
}

TEST(DevnodeProcess, DnsAnswersForRegisteredNames) {
  if (run_command("command -v dig").out.empty()) QUORLANE_NEEDS("dig is not installed");
  Running n;
  // Auction phases of one block each and a coinbase maturity of one keep the registration below to
  // a few mined blocks.
  n.start({"--auction-open-blocks", "1", "--auction-bidding-blocks", "1", "--auction-reveal-blocks", "1",
           "--coinbase-maturity", "1"});
  n.rpc_call("createwallet", {"w"});
  std::string a = n.rpc_call("getwalletinfo", json::array(), "w")["address"];
  auto mine = [&](int k) { n.rpc_call("generatetoaddress", {k, a}); };
  mine(3);
  // Both names go through open, bid, reveal and register, but only quill gets records, so bare
  // answers NOERROR with nothing.
  for (const char* name : {"quill", "bare"}) n.rpc_call("sendopen", {name}, "w");
  mine(2);
  for (const char* name : {"quill", "bare"}) n.rpc_call("sendbid", {name, 1, 1}, "w");
  mine(1);
  n.rpc_call("sendmany", {"reveal"}, "w");
  mine(1);
  n.rpc_call("sendmany", {"register"}, "w");
  mine(1);
  json records = json::parse(R"({"records":[
    {"type":"A","address":"192.0.2.7"},
    {"type":"AAAA","address":"2001:db8::1"},
    {"type":"TLSA","port":443,"protocol":6,"usage":3,"selector":1,"matchingType":1,"certificate":"abcdef"},
    {"type":"SUB","name":"www","records":[{"type":"CNAME","target":"quill."}]}]})");
  n.rpc_call("sendupdate", {"quill", records}, "w");
  mine(1);
  const std::string dig = "dig @127.0.0.1 -p " + std::to_string(n.dns) + " +tries=1 +time=3 ";
  struct Row {
    std::string query;
    const char* status;
    const char* answer;  // +short output, "" for none
  };
  const Row rows[] = {
      {"nothere A", "NXDOMAIN", ""},
      {"bare CNAME", "NOERROR", ""},
      {"bare A", "NOERROR", ""},
      {"quill A", "NOERROR", "192.0.2.7\n"},
      {"quill AAAA", "NOERROR", "2001:db8::1\n"},
      {"www.quill CNAME", "NOERROR", "quill.\n"},
      {"_443._tcp.quill TLSA", "NOERROR", "3 1 1 ABCDEF\n"},
      {"quill TLSA", "NOERROR", "3 1 1 ABCDEF\n"},
  };
  // The status comes from dig's full output, the answer from its +short output; dig prints TLSA
  // certificate data in uppercase hex.
  for (const Row& r : rows) {
    std::string full = run_command(dig + r.query).out;
    EXPECT_NE(full.find(std::string("status: ") + r.status), std::string::npos) << r.query << "\n" << full;
    EXPECT_EQ(run_command(dig + "+short " + r.query).out, r.answer) << r.query;
  }
  EXPECT_EQ(n.proc->terminate(), 0);
}

}  // namespace
}  // namespace qnd::testing
