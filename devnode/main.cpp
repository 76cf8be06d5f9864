// qnd, the development node: a stand-in for the full node with a simulated
// chain, serving JSON-RPC, the event stream and DNS on 127.0.0.1.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>

#include "dns.h"
#include "http_server.h"
#include "node.h"
#include "util/node_places.h"

using namespace qnd;

namespace {

// A node that cannot serve ends at once: the servers already started hold
// threads that need not be wound down, and no state has changed yet.
[[noreturn]] void fail_start(Node& node, const std::string& message) {
  node.log.e(message);
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::cout << usage();
    return 0;
  }
  if (!parsed.error.empty()) {
    std::cerr << parsed.error << "\n" << usage();
    return 2;
  }
  // Signals are taken by this thread alone, with sigwait, after the workers start.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Options& o = parsed.options;
  Node node(o);
  const std::string& lvl = o.log_level;
  node.log.set_level(lvl == "debug"   ? Log::debug
                     : lvl == "error" ? Log::error
                     : lvl == "info"  ? Log::info
                                      : Log::warn);
  node.log.i("qnd development node starting on " + o.network + (o.agent.empty() ? "" : ", agent " + o.agent));
  node.log.d("data directory " + o.datadir.string());
  if (auto st = node.open(); !st) {
    node.log.e(st.error());
    return 1;
  }
  const std::string key = hex(random_bytes(32));
  auto [rpc_default, dns_default] = quorlane::network_ports(o.network);
  const std::uint16_t rpc_port = o.rpc_port.value_or(rpc_default),
                      dns_port = o.dns_port.value_or(dns_default);

  // Both ports are ours before the cookie is written: a node that finds them
  // taken (another node on this data directory, say) leaves that node's key alone.
  HttpServer http(node, key);
  if (auto st = http.start(rpc_port); !st) fail_start(node, st.error());
  node.log.i("RPC listening on 127.0.0.1:" + std::to_string(rpc_port));
  DnsServer dns(chain_lookup(node));
  if (auto st = dns.start(dns_port); !st) fail_start(node, st.error());
  node.log.i("DNS listening on 127.0.0.1:" + std::to_string(dns_port));
  if (auto st = write_file_atomic(node.cookie_path(), key + "\n", true); !st) fail_start(node, st.error());

  std::mutex stop_m;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::thread miner;
  if (!o.miner_address.empty()) {
    node.log.i("mining to " + o.miner_address + " with " + std::to_string(std::max(1, o.miner_threads)) +
               " thread(s), a block every " + std::to_string(o.block_interval_ms) + " ms");
    miner = std::thread([&] {
      std::unique_lock lk(stop_m);
      while (
          !stop_cv.wait_for(lk, std::chrono::milliseconds(o.block_interval_ms), [&] { return stopping; })) {
        lk.unlock();
        node.mine_block(o.miner_address);
        lk.lock();
      }
    });
  } else if (o.miner_threads > 0) {
    node.log.w("mining needs --miner-address; not mining");
  }
  node.log.i("P2P listening (simulated network, " + std::to_string(o.peers) + " peers)");

  int sig = 0;
  sigwait(&sigs, &sig);
  node.log.i(std::string("received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", shutting down");
  {
    std::lock_guard lk(stop_m);
    stopping = true;
  }
  stop_cv.notify_all();
  if (miner.joinable()) miner.join();
  http.stop();
  dns.stop();
  {
    std::lock_guard lk(node.mu);
    node.save_all();
  }
  // A node started after this one may have written its own key there meanwhile.
  remove_cookie_if_ours(node.cookie_path(), key);
  node.log.i("state saved; bye");
  return 0;
}
