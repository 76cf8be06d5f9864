// How fast the development node answers, so it is never what the wallet's own
// benchmarks measure: JSON-RPC round trips over one kept-alive HTTP connection,
// a wallet call over a chain with history, and DNS queries over UDP.
// Run: build/bin/bench_devnode (medians of 5 repetitions are reported). It
// judges nothing, but exits 2 when the machine was too busy for its figures
// to mean much and 1 when a benchmark failed (load_average.h).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "../benchmark_verdicts.h"
#include "dns.h"
#include "http_server.h"
#include "rpc.h"
#include "support/test_support.h"
#include "util/http_server.h"

namespace {

using namespace qnd;

// One node with a chain of history, its JSON-RPC server and its DNS server. Every benchmark in the
// process shares this single instance.
struct Served {
  quorlane::testing::TempDir dir;
  std::unique_ptr<Node> node;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<DnsServer> dns;
  std::uint16_t rpc_port = quorlane::testing::free_port(), dns_port = quorlane::testing::free_port();
  std::string key = "benchkey";

  Served() {
    Options o;
    o.log_level = "error";
    o.datadir = dir.path() / "qnd-data";
    // Each phase lasts one block and rewards mature after one block. That way the name below goes
    // from open to updated records with just one block mined after each step.
    o.params.open_blocks = o.params.bidding_blocks = o.params.reveal_blocks = 1;
    o.params.coinbase_maturity = 1;
    node = std::make_unique<Node>(o);
    node->log.set_level(Log::error);
    (void)node->open();
    dispatch(*node, "createwallet", {"bench"}, std::nullopt);
    std::string a = dispatch(*node, "getwalletinfo", json::array(), "bench")["address"];
    // Some history: rewards, sends and a registered name with records.
    dispatch(*node, "generatetoaddress", {50, a}, std::nullopt);
    // Twenty opens give the wallet more transactions than the ten that listtransactions asks for.
    for (int i = 0; i < 20; ++i) dispatch(*node, "sendopen", {"bench" + std::to_string(i)}, "bench");
    dispatch(*node, "generatetoaddress", {2, a}, std::nullopt);
    dispatch(*node, "sendbid", {"bench0", 1, 1}, "bench");
    dispatch(*node, "generatetoaddress", {1, a}, std::nullopt);
    dispatch(*node, "sendreveal", {"bench0"}, "bench");
    dispatch(*node, "generatetoaddress", {1, a}, std::nullopt);
    dispatch(*node, "sendregister", {"bench0"}, "bench");
    dispatch(*node, "generatetoaddress", {1, a}, std::nullopt);
    dispatch(*node, "sendupdate",
             {"bench0", json::parse(R"({"records":[{"type":"A","address":"192.0.2.1"}]})")}, "bench");
    dispatch(*node, "generatetoaddress", {1, a}, std::nullopt);
    http = std::make_unique<HttpServer>(*node, key);
    (void)http->start(rpc_port);
    dns = std::make_unique<DnsServer>(chain_lookup(*node));
    (void)dns->start(dns_port);
  }
};

// Built on the first benchmark's call, before its timed loop begins, so no benchmark's figures
// include the setup.
Served& served() {
  static Served s;
  return s;
}

void rpc_round_trip(benchmark::State& state, const std::string& body) {
  auto& s = served();
  // The client lives for the whole run and keeps its connection alive. Each iteration therefore
  // times a request and its answer, not a new connection.
  httplib::Client cli("127.0.0.1", s.rpc_port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  cli.set_basic_auth("x", s.key.c_str());
  for (auto _ : state) {
    auto res = cli.Post("/", body, "application/json");
    // An error here stops the run's loop. MedianReporter then records a failure, and the exit
    // status becomes 1.
    if (!res || res->status != 200) state.SkipWithError("RPC failed");
    benchmark::DoNotOptimize(res);
  }
}

void BM_RpcGetBlockchainInfo(benchmark::State& state) {
  rpc_round_trip(state, R"({"id":1,"method":"getblockchaininfo","params":[]})");
}
void BM_RpcGetBalance(benchmark::State& state) {
  rpc_round_trip(state, R"({"id":1,"method":"getbalance","params":[],"wallet":"bench"})");
}
void BM_RpcListTransactions(benchmark::State& state) {
  rpc_round_trip(state, R"({"id":1,"method":"listtransactions","params":[10],"wallet":"bench"})");
}
void BM_RpcGetNameInfo(benchmark::State& state) {
  rpc_round_trip(state, R"({"id":1,"method":"getnameinfo","params":["bench0"],"wallet":"bench"})");
}

void BM_DnsQuery(benchmark::State& state) {
  auto& s = served();
  // Connecting the UDP socket fixes its peer. After that, send and recv need no address, and the
  // kernel drops datagrams from any other source.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.dns_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // A lost query or reply makes recv give up after three seconds. The run is then skipped with an
  // error instead of hanging.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::uint8_t q[] = {0xab, 0xcd, 1,   0,   0,   1,   0,   0, 0, 0, 0, 0,
                            6,    'b',  'e', 'n', 'c', 'h', '0', 0, 0, 1, 0, 1};
  std::uint8_t buf[4096];
  for (auto _ : state) {
    ::send(fd, q, sizeof q, MSG_NOSIGNAL);
    if (::recv(fd, buf, sizeof buf, 0) <= 0) state.SkipWithError("no DNS reply");
  }
  ::close(fd);
}

// Only the aggregates of the five repetitions are reported. Their median is what MedianReporter
// keeps, and it shows times in microseconds.
BENCHMARK(BM_RpcGetBlockchainInfo)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RpcGetBalance)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RpcListTransactions)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RpcGetNameInfo)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DnsQuery)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The judge records nothing, so no figure has a target. The exit is 1 if a benchmark failed, 2
  // if the load or steal time was too high, and 0 otherwise.
  return quorlane::bench::run_and_judge(
      argc, argv, [](quorlane::bench::Verdicts&, const quorlane::bench::MedianReporter&) {});
}
