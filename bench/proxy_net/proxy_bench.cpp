// Proxy throughput, first-byte latency, concurrency and idle cost, on loopback.
//
// Runs the proxy in this process against a multi-threaded TLS upstream of its
// own (a leaf of a separate authority, matched by a TLSA record in the DNS
// fixture) and measures, in one run:
//   - intercepted HTTPS download vs the same download direct   (ratio >= 0.5)
//   - ICANN-name CONNECT tunnel vs direct                       (ratio >= 0.9)
//   - time to first byte of a new intercepted connection with a cached leaf,
//     minus the direct one                                       (<= 3 ms median)
//   - 256 concurrent intercepted downloads                      (no errors)
//   - 1,000 idle intercepted connections                        (< 2 % of one core)
// Prints one line per measurement; exits 1 when a target is missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net_fixtures.h"
#include "proxy/net/net_io.h"
#include "proxy/net/tls_relay.h"
#include "proxy/tls.h"
#include "support/test_support.h"

namespace quorlane::bench {
namespace {

using testing::TempDir;
using testing::net::ProxyFixture;
using testing::net::run;

// Answers every request with `size` bytes, one thread per connection.
class TlsSink {
 public:
  TlsSink(const std::string& ip, std::size_t size, const proxy::CertAuthority& authority) : size_(size) {
    auto leaf = authority.mint_cert(ip == "127.0.0.1" ? "localhost" : "upstream");
    if (!leaf) throw std::runtime_error(leaf.error());
    leaf_der_ = leaf->chain.front();
    auto cfg = proxy::tls::ServerConfig::from_der(leaf->chain, leaf->key);
    if (!cfg) throw std::runtime_error(cfg.error());
    config_ = std::make_shared<proxy::tls::ServerConfig>(std::move(*cfg));
    for (int attempt = 0; attempt < 20 && !sock_; ++attempt) {
      UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      port_ = testing::free_port();
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s.get(), 4096) == 0)
        sock_ = std::move(s);
    }
    std::thread([this] { accept_loop(); }).detach();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint8_t> tlsa() const {
    std::vector<std::uint8_t> r{3, 0, 1};
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(leaf_der_.data(), leaf_der_.size(), d);
    r.insert(r.end(), d, d + sizeof d);
    return r;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, fd] { serve(UniqueFd(fd)); }).detach();
    }
  }
  void serve(UniqueFd fd) {
    auto conn = proxy::tls::Connection::server(*config_, fd.get());
    if (!conn || !conn->handshake()) return;
    std::string req;
    std::uint8_t buf[16384];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto got = conn->read(buf);
      if (!got || *got == 0) return;
      req.append(reinterpret_cast<char*>(buf), *got);
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
    if (!conn->write_all(head)) return;
    std::vector<std::uint8_t> block(65536, 'x');
    for (std::size_t left = size_; left > 0;) {
      std::size_t n = std::min(left, block.size());
      if (!conn->write_all(std::span<const std::uint8_t>(block.data(), n))) return;
      left -= n;
    }
    // Wait for the client to close, so the last bytes are never reset away.
    (void)conn->read(buf);
  }

  std::size_t size_;
  std::vector<std::uint8_t> leaf_der_;
  std::shared_ptr<proxy::tls::ServerConfig> config_;
  UniqueFd sock_;
  std::uint16_t port_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double curl_number(const std::string& args) {
  auto out = run("curl -sS --noproxy '' -o /dev/null --max-time 60 " + args);
  if (out.exit_code != 0) {
    std::fprintf(stderr, "curl failed: %s\n", out.err.c_str());
    return -1;
  }
  return std::atof(out.out.c_str());
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int failures = 0;
int results_fd = 1;  // the proxy's own lines go to /dev/null, results here
void report(const char* what, double value, const char* unit, bool ok, const char* target) {
  ::dprintf(results_fd, "%-52s %12.3f %-6s target %-10s %s\n", what, value, unit, target,
            ok ? "ok" : "MISSED");
  if (!ok) ++failures;
}

// One intercepted connection from this process, idle after its handshake.
struct IdleClient {
  UniqueFd fd;
  std::unique_ptr<proxy::tls::Connection> tls;
};

std::optional<IdleClient> open_idle(std::uint16_t proxy_port, const std::string& target) {
  auto fd = proxy::net::connect_tcp("127.0.0.1", proxy_port, std::nullopt);
  if (!fd) return std::nullopt;
  if (!proxy::net::send_all(fd->get(), "CONNECT " + target + " HTTP/1.1\r\n\r\n")) return std::nullopt;
  (void)proxy::net::set_timeouts(fd->get(), std::chrono::seconds(10), std::chrono::seconds(10));
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd->get(), &c, 1, 0) != 1) return std::nullopt;
    answer += c;
  }
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  auto conn = proxy::tls::Connection::client(*proxy::net::accept_all_config(), fd->get(), "qbench");
  if (!conn || !conn->handshake()) return std::nullopt;
  IdleClient client;
  client.tls = std::make_unique<proxy::tls::Connection>(std::move(*conn));
  client.fd = std::move(*fd);
  return client;
}

// One request from connect to first answer byte: direct to the upstream when
// proxy_port is 0, else through CONNECT on the proxy.
double first_byte_ms(std::uint16_t proxy_port, std::uint16_t upstream_port) {
  auto t0 = std::chrono::steady_clock::now();
  std::optional<IdleClient> c;
  if (proxy_port) {
    c = open_idle(proxy_port, "qbench:" + std::to_string(upstream_port));
  } else {
    auto fd = proxy::net::connect_tcp("127.0.0.2", upstream_port, std::nullopt);
    if (!fd) return 1e9;
    auto conn = proxy::tls::Connection::client(*proxy::net::accept_all_config(), fd->get(), "upstream");
    if (!conn || !conn->handshake()) return 1e9;
    c = IdleClient{std::move(*fd), std::make_unique<proxy::tls::Connection>(std::move(*conn))};
  }
  if (!c || !c->tls->write_all("GET / HTTP/1.1\r\nHost: qbench\r\n\r\n")) return 1e9;
  std::uint8_t b[1];
  auto got = c->tls->read(b);
  if (!got || *got == 0) return 1e9;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int main_impl() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  results_fd = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, 1);
  auto& p = ProxyFixture::get();
  TempDir tmp;
  auto upstream_ca = proxy::CertAuthority::load_or_create(tmp.path());
  if (!upstream_ca) return 2;
  const std::string upstream_ca_file = (tmp.path() / "proxy-ca.crt").string();
  constexpr std::size_t kBig = 256u << 20;
  // The sinks' threads run until the process ends, so the sinks do too.
  auto& big = *new TlsSink("127.0.0.2", kBig, **upstream_ca);
  auto& big_local = *new TlsSink("127.0.0.1", kBig, **upstream_ca);
  auto& small = *new TlsSink("127.0.0.2", 64 << 10, **upstream_ca);
  auto& tiny = *new TlsSink("127.0.0.2", 16, **upstream_ca);
  p.dns->set("qbench", {.a = {"127.0.0.2"}, .cname = {}, .tlsa = {}});
  p.dns->set("_443._tcp.qbench", {.a = {}, .cname = {}, .tlsa = {big.tlsa(), small.tlsa(), tiny.tlsa()}});

  const std::string proxy_args = "--proxy " + p.http_proxy() + " --cacert '" + p.ca_file().string() + "' ";
  const std::string direct_args = "--cacert '" + upstream_ca_file + "' --connect-to upstream:";
  auto direct_url = [&](const TlsSink& s) {
    return direct_args + std::to_string(s.port()) + ":127.0.0.2:" + std::to_string(s.port()) +
           " https://upstream:" + std::to_string(s.port()) + "/";
  };
  auto proxied_url = [&](const TlsSink& s) {
    return proxy_args + "https://qbench:" + std::to_string(s.port()) + "/";
  };

  // Throughput: best of five each way, interleaved, so that a burst of load
  // from elsewhere on the machine does not decide a ratio.
  double direct = 0, proxied = 0, local_direct = 0, tunnel = 0;
  for (int i = 0; i < 5; ++i) {
    direct = std::max(direct, curl_number("-w '%{speed_download}' " + direct_url(big)));
    proxied = std::max(proxied, curl_number("-w '%{speed_download}' " + proxied_url(big)));
    local_direct =
        std::max(local_direct, curl_number("-w '%{speed_download}' --cacert '" + upstream_ca_file +
                                           "' https://localhost:" + std::to_string(big_local.port()) + "/"));
    tunnel = std::max(tunnel, curl_number("-w '%{speed_download}' --proxy " + p.http_proxy() + " --cacert '" +
                                          upstream_ca_file +
                                          "' https://localhost:" + std::to_string(big_local.port()) + "/"));
  }
  ::dprintf(results_fd,
            "direct %.0f MB/s, intercepted %.0f MB/s, direct localhost %.0f MB/s, tunnel %.0f MB/s\n",
            direct / 1e6, proxied / 1e6, local_direct / 1e6, tunnel / 1e6);
  report("intercepted / direct download", proxied / direct, "ratio", proxied / direct >= 0.5, ">= 0.5");
  report("ICANN tunnel / direct download", tunnel / local_direct, "ratio", tunnel / local_direct >= 0.9,
         ">= 0.9");

  // First byte, measured in this process so that curl's own start-up does not
  // blur it: from the TCP connect to the first byte of the answer. The leaf
  // is cached after the first intercepted connection.
  (void)first_byte_ms(p.env->http_port, tiny.port());
  std::vector<double> ttfb_direct, ttfb_proxied;
  for (int i = 0; i < 51; ++i) {
    ttfb_direct.push_back(first_byte_ms(0, tiny.port()));
    ttfb_proxied.push_back(first_byte_ms(p.env->http_port, tiny.port()));
  }
  double extra = median(ttfb_proxied) - median(ttfb_direct);
  ::dprintf(results_fd, "first byte: direct %.2f ms, intercepted %.2f ms (medians)\n", median(ttfb_direct),
            median(ttfb_proxied));
  report("first byte, intercepted minus direct", extra, "ms", extra <= 3.0, "<= 3 ms");

  // 256 at once, each a separate curl.
  auto many =
      run("for i in $(seq 256); do curl -sS --noproxy '' -o /dev/null --max-time 60 -w '%{http_code}\\n' " +
          proxied_url(small) + " & done; wait");
  int good = 0;
  for (std::size_t at = many.out.find("200"); at != std::string::npos; at = many.out.find("200", at + 1))
    ++good;
  report("concurrent intercepted downloads failing (of 256)", 256 - good, "", good == 256, "0");

  // 1,000 idle intercepted connections: CPU of the whole process (proxy,
  // upstream and the idle clients) over a quiet stretch.
  // The same stretch with nothing open first, for comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double base0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::dprintf(results_fd, "CPU with no connections open: %.3f %%\n", (cpu_seconds() - base0) / 2 * 100);
  std::vector<IdleClient> idle;
  const std::string target = "qbench:" + std::to_string(tiny.port());
  for (int i = 0; i < 1000; ++i) {
    auto c = open_idle(p.env->http_port, target);
    if (!c) break;
    idle.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double share = (cpu_seconds() - cpu0) /
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 100;
  report("idle intercepted connections open", static_cast<double>(idle.size()), "", idle.size() == 1000,
         "1000");
  report("CPU of 1,000 idle intercepted connections", share, "%", share < 2.0, "< 2 %");
  // Connection threads are still running: leave without tearing down what
  // they use.
  std::_Exit(failures ? 1 : 0);
}

}  // namespace
}  // namespace quorlane::bench

int main() {
  try {
    return quorlane::bench::main_impl();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 2;
  }
}
