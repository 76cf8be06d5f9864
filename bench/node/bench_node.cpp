// rpc_call through the bridge against a raw HTTP POST of the same body to the
// same node (median overhead ratio), then five bursts of 256 concurrent calls
// while 64 calls wait on a node that never answers.
//
// Runs against the development node (build/bin/qnd, started as the wallet starts
// it) when it is there, otherwise against a keep-alive fixture server. Exit status
// 1 on a miss: the ratio above 1.10, a healthy call failed, the p99 of the median
// burst above 5 times its median, or any call over 200 ms.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/http_server.h"
#include "core/node.h"
#include "core/rpc.h"
#include "support/fixture_servers.h"
#include "support/test_support.h"

namespace q = quorlane;
using Clock = std::chrono::steady_clock;

namespace {

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::optional<q::CommandResult> r;
};

q::CommandResult call_once(q::App& app, const q::Json& args) {
  auto w = std::make_shared<Waiter>();
  q::Reply reply([w](q::CommandResult r) {
    std::lock_guard g(w->m);
    w->r.emplace(std::move(r));
    w->cv.notify_all();
  });
  q::invoke_handler(app, "rpc_call", args, reply);
  std::unique_lock lk(w->m);
  w->cv.wait(lk, [&] { return w->r.has_value(); });
  return std::move(*w->r);
}

// The baselines open a connection per call, thousands in a run. Each would
// otherwise leave a TIME_WAIT to the node's port behind, and with thousands of
// those every later connection there (the bridge's too) spends milliseconds in
// connect() looking for a free local port.
void no_time_wait_fd(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}
int no_time_wait(void*, curl_socket_t fd, curlsocktype) {
  no_time_wait_fd(fd);
  return CURL_SOCKOPT_OK;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Burst {
  std::vector<double> sorted;  // each call's latency, us
  int good = 0;
  double seconds = 0, issue_ms = 0;
  double pct(int p) const { return sorted[(sorted.size() * static_cast<std::size_t>(p)) / 100]; }
};

// 256 calls issued back to back; each call's latency runs from its issue to its answer.
Burst burst(q::App& app, const q::Json& args) {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  Burst r;
  std::vector<double> latency(256, 0.0);
  const auto t0 = Clock::now();
  for (int i = 0; i < 256; ++i) {
    const auto issued = Clock::now();
    q::invoke_handler(app, "rpc_call", args, q::Reply([&, i, issued](q::CommandResult c) {
                        const double us =
                            std::chrono::duration<double, std::micro>(Clock::now() - issued).count();
                        std::lock_guard g(m);
                        latency[static_cast<std::size_t>(i)] = us;
                        if (c.ok() && c->contains("result")) ++r.good;
                        // Only the last answer wakes the waiting thread.
                        if (++done == 256) cv.notify_all();
                      }));
  }
  r.issue_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::unique_lock lk(m);
  // A burst that is not over in time leaves its missing calls at zero and
  // counted as failed; the callbacks must not outlive this frame.
  if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return done == 256; })) {
    std::fprintf(stderr, "a burst was not answered within 60 s\n");
    std::exit(1);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.sorted = latency;
  std::sort(r.sorted.begin(), r.sorted.end());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool force_fixture = argc > 1 && std::strcmp(argv[1], "--fixture") == 0;
  q::testing::TempDir home;
  q::CurlRuntime runtime;
  q::App app(q::testing::test_context(home.path()), q::Settings{});
  app.runtime = &runtime;
  app.ctx.timings.rpc_attempt_timeout = q::Timings{}.rpc_attempt_timeout;  // the shipped time-out
  q::register_rpc_commands(app.commands);

  std::unique_ptr<q::testing::FixtureNode> fixture;
  bool devnode = !force_fixture && std::filesystem::exists(q::testing::bin_dir() / "qnd");
  std::string method = "getblockcount";
  if (devnode) {
    q::start_node(app);
    bool ready = q::testing::wait_until(
        [&] {
          auto logs = app.state.logs.copy();
          for (const auto& l : logs)
            if (l.find("P2P listening") != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(15));
    if (!ready) {
      std::fprintf(stderr, "development node did not come up; using the fixture\n");
      q::stop_node(app);
      devnode = false;
    }
  }
  if (!devnode) {
    fixture = std::make_unique<q::testing::FixtureNode>(q::testing::free_port(), /*keep_alive=*/true);
    app.ctx.ports.node_rpc = fixture->port();
  }
  const q::Json args = {{"method", method}, {"params", q::Json::array()}};
  const std::string body = q::rpc_body(method, q::Json::array(), std::nullopt);
  const auto key = q::get_api_key(app.ctx.base_dir, app.state.settings.copy());

  // The raw POSTs with a blocking libcurl handle (the bridge's own HTTP library):
  // one with a connection per call (the figure the limit applies to) and one that
  // keeps its connection, as the bridge does, which shows what the hand-over of an
  // asynchronous answer costs.
  const std::string url = "http://127.0.0.1:" + std::to_string(app.ctx.ports.node_rpc) + "/";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string sink;
  auto raw_handle = [&](bool reuse) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
    curl_easy_setopt(easy.get(), CURLOPT_SOCKOPTFUNCTION, &no_time_wait);
    curl_easy_setopt(
        easy.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, sz * n);
          return sz * n;
        });
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    if (key) {
      curl_easy_setopt(easy.get(), CURLOPT_USERNAME, "x");
      curl_easy_setopt(easy.get(), CURLOPT_PASSWORD, key->c_str());
    }
    return easy;
  };
  auto kept = raw_handle(true), fresh = raw_handle(false);
  auto raw_curl = [&](CURL* easy) {
    sink.clear();
    return curl_easy_perform(easy) == CURLE_OK;
  };

  // Warm every path up, then alternate them so drift hits all alike.
  for (int i = 0; i < 200; ++i) {
    (void)call_once(app, args);
    (void)raw_curl(kept.get());
    (void)raw_curl(fresh.get());
  }
  const int rounds = 1000;
  std::vector<double> bridge, direct, direct_fresh;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = call_once(app, args);
    auto t1 = Clock::now();
    bool ok = raw_curl(kept.get());
    auto t2 = Clock::now();
    ok = raw_curl(fresh.get()) && ok;
    auto t3 = Clock::now();
    if (!r.ok() || !r->contains("result") || !ok) {
      std::fprintf(stderr, "round trip failed\n");
      return 1;
    }
    bridge.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    direct.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    direct_fresh.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  // The kept connection would hold the node's stop at the end.
  kept.reset();
  fresh.reset();
  curl_slist_free_all(headers);
  const double mb = median(bridge), md = median(direct_fresh), ratio = mb / md;
  std::printf("target: %s\n", devnode ? "development node" : "fixture server");
  std::printf(
      "round trip median: bridge %.1f us; raw POST on a connection per call (libcurl) %.1f us, ratio %.3f "
      "(limit 1.10); raw POST on a kept connection (libcurl) %.1f us, ratio %.3f\n",
      mb, md, ratio, median(direct), mb / median(direct));

  // 64 calls held by a node that never answers, 256 healthy calls at once.
  q::testing::SilentNode silent;
  q::App silent_app(q::testing::test_context(home.path()), q::Settings{});
  silent_app.runtime = &runtime;
  silent_app.ctx.ports.node_rpc = silent.port();
  q::register_rpc_commands(silent_app.commands);
  for (int i = 0; i < 64; ++i)
    q::invoke_handler(silent_app, "rpc_call", args, q::Reply([](q::CommandResult) {}));
  q::testing::wait_until([&] { return runtime.http().in_flight() >= 64; });

  // Five bursts, one after another: the figure is the median burst's, so that
  // one burst caught by the scheduler does not decide it; every call of every
  // burst counts for the slowest and for the answers.
  constexpr int kBursts = 5;
  std::vector<Burst> bursts;
  for (int b = 0; b < kBursts; ++b) bursts.push_back(burst(app, args));
  std::vector<double> ratios;
  int good = 0;
  double worst = 0;
  for (int b = 0; b < kBursts; ++b) {
    const Burst& r = bursts[static_cast<std::size_t>(b)];
    std::printf(
        "burst %d: 256 concurrent calls beside 64 waiting on a silent node: %d/256 answered with a result, "
        "%.0f calls/s (issuing took %.1f ms); latency p10 %.0f median %.0f p90 %.0f p99 %.0f us (%.2fx the "
        "median), slowest %.0f us\n",
        b + 1, r.good, 256 / r.seconds, r.issue_ms, r.pct(10), r.pct(50), r.pct(90), r.pct(99),
        r.pct(99) / r.pct(50), r.sorted.back());
    ratios.push_back(r.pct(99) / r.pct(50));
    good += r.good;
    worst = std::max(worst, r.sorted.back());
  }
  const double p99_ratio = median(ratios);
  std::printf("median burst: p99 %.2fx the median (limit 5x); slowest call of all %.0f us (limit 200000)\n",
              p99_ratio, worst);
  bool pass = true;
  if (ratio > 1.10) {
    std::printf("MISS: bridge/raw ratio %.3f is %.1f%% over the limit 1.10\n", ratio,
                (ratio / 1.10 - 1) * 100);
    pass = false;
  }
  if (good != 256 * kBursts) {
    std::printf("MISS: %d of %d concurrent calls had no result\n", 256 * kBursts - good, 256 * kBursts);
    pass = false;
  }
  if (p99_ratio > 5) {
    std::printf("MISS: p99 is %.2fx the median, %.0f%% over the limit 5x\n", p99_ratio,
                (p99_ratio / 5 - 1) * 100);
    pass = false;
  }
  if (worst > 200000) {
    std::printf("MISS: the slowest call took %.1f ms, %.0f%% over the limit 200 ms\n", worst / 1000,
                (worst / 200000 - 1) * 100);
    pass = false;
  }
  if (devnode) q::stop_node(app);
  return pass ? 0 : 1;
}
