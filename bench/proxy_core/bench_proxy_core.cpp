// Per-call cost of the naming proxy's core: a leaf from the cache (hit), a
// newly minted leaf (miss), and one resolution over loopback UDP, each judged
// by its median over repetitions: hit <= 2 us, miss <= 1 ms, resolution <=
// 0.5 ms; the resolution against the development node is shown. Exits 0 when
// every target is met, 1 on a miss or a benchmark that failed, 2 when the
// machine was too busy for a verdict (load_average.h).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../benchmark_verdicts.h"
#include "core/runtime_context.h"
#include "proxy/ca.h"
#include "proxy/dns.h"
#include "support/devnode_fixture.h"
#include "support/dns_fixture.h"

namespace {
using namespace quorlane;
using quorlane::testing::Bytes;

std::shared_ptr<proxy::CertAuthority> authority() {
  static std::shared_ptr<proxy::CertAuthority> ca = [] {
    char tmpl[] = "/tmp/quorlane-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    auto r = proxy::CertAuthority::load_or_create(dir);
    std::filesystem::remove_all(dir);
    return r ? *r : nullptr;
  }();
  return ca;
}

void BM_CachedMintHit(benchmark::State& state) {
  auto ca = authority();
  proxy::ca::CertCache cache;
  (void)proxy::ca::cached_mint(cache, *ca, "hit.qln");
  for (auto _ : state) {
    auto r = proxy::ca::cached_mint(cache, *ca, "hit.qln");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CachedMintHit)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_CachedMintMiss(benchmark::State& state) {
  auto ca = authority();
  proxy::ca::CertCache cache;
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = proxy::ca::cached_mint(cache, *ca, "miss" + std::to_string(n++) + ".qln");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CachedMintMiss)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_ResolveFull(benchmark::State& state) {
  const Bytes ptr = {0xC0, 0x0C};
  quorlane::testing::DnsFixture server([&](const quorlane::testing::SeenQuery& q) {
    std::vector<Bytes> answers;
    if (q.type == proxy::dns::TYPE_A) answers.push_back(quorlane::testing::rr(ptr, q.type, {127, 0, 0, 1}));
    if (q.type == proxy::dns::TYPE_TLSA) answers.push_back(quorlane::testing::rr(ptr, q.type, Bytes(35, 3)));
    return std::vector<Bytes>{quorlane::testing::reply_to(q.raw, 0, answers)};
  });
  proxy::dns::QueryOptions options{server.port(), std::chrono::milliseconds(3000)};
  for (auto _ : state) {
    auto r = proxy::dns::resolve_full("bench.qln", options);
    if (!std::holds_alternative<proxy::dns::ResolvedName>(r)) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveFull)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// Against the development node beside the benchmark, when there is one.
void BM_ResolveFullNode(benchmark::State& state) {
  char tmpl[] = "/tmp/quorlane-bench-node-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    auto node = quorlane::testing::DevNode::start(executable_dir() / "qnd", dir / "qnd-data");
    if (!node) {
      state.SkipWithError("no development node (qnd) beside the benchmark");
      for (auto _ : state) {
      }
    } else {
      node->register_names({{"benchsite", nlohmann::json::array({{{"type", "A"}, {"address", "192.0.2.9"}},
                                                                 {{"type", "TLSA"},
                                                                  {"port", 443},
                                                                  {"protocol", 6},
                                                                  {"usage", 3},
                                                                  {"selector", 1},
                                                                  {"matchingType", 1},
                                                                  {"certificate", std::string(64, 'b')}}})}});
      proxy::dns::QueryOptions options{node->dns_port(), std::chrono::milliseconds(3000)};
      for (auto _ : state) {
        auto r = proxy::dns::resolve_full("benchsite", options);
        if (!std::holds_alternative<proxy::dns::ResolvedName>(r)) state.SkipWithError("resolution failed");
        benchmark::DoNotOptimize(r);
      }
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ResolveFullNode)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return quorlane::bench::run_and_judge(
      argc, argv, [](quorlane::bench::Verdicts& v, const quorlane::bench::MedianReporter& r) {
        struct Target {
          const char* name;
          const char* what;
          double limit_us;
        };
        for (const Target& t : {Target{"BM_CachedMintHit", "leaf from the cache (median)", 2},
                                Target{"BM_CachedMintMiss", "newly minted leaf (median)", 1000},
                                Target{"BM_ResolveFull", "resolution over loopback UDP (median)", 500}})
          if (auto s = r.median_seconds(t.name))
            v.judge(t.what, *s * 1e6, "us", t.limit_us, quorlane::bench::Better::lower);
      });
}
