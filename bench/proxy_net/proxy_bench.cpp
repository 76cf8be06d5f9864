// Proxy throughput, first-byte latency, concurrency and idle cost, on loopback.
//
// Runs the proxy in this process against upstreams of its own (leaves of a
// separate authority, matched by TLSA records in the DNS fixture); the
// downloads' upstream is a plain OpenSSL server with the library's default
// settings. Each relay of the proxy is judged against the least a relay of
// its kind can do, measured in the same run on the same machine
// (baseline_relays.h), in interleaved rounds; the figure is the median of the
// rounds' ratios, shown with the lowest and the highest:
//   - CONNECT tunnel to an ICANN name, and SOCKS5 plain relay, against a
//     copy relay: throughput >= 0.95 x its, CPU per 100 MB <= 1.2 x its
//   - intercepted HTTPS download against a re-encrypting TLS relay with a
//     resumed upstream: throughput >= 1.0 x its, CPU per 100 MB <= 1.1 x its
//     (CPU: this process's over the download less the upstream's thread;
//     curl runs apart)
//   - time to first byte of a new intercepted connection (cached leaf,
//     resumed upstream) less the same direct connection's and less what the
//     steps the proxy cannot skip before its 200 cost done alone in the same
//     round (the name's resolution; the connect and resumed handshake of a
//     plain OpenSSL client with the same upstream): median of 201 rounds
//     <= 0.3 ms
//   - the proxy's CPU per such connection: the process's CPU less the
//     client's thread and the upstream's threads               (<= 2.5 ms)
//   - 256 concurrent intercepted downloads                      (no errors)
//   - 1,000 idle intercepted connections, held by a child process so that
//     only the proxy's side is counted: CPU (< 1 % of one core) and memory
//     added to this process (< 60 MB)
// Prints each measurement as it is taken, then the verdicts; exits 0 when
// every target is met, 1 on a miss (the line says by how much), 2 when the
// machine was too busy for a verdict (load_average.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include "../load_average.h"
#include "baseline_relays.h"
#include "proxy/dns.h"
#include "proxy/net/net_io.h"
#include "proxy/net/tls_relay.h"
#include "proxy/tls.h"
#include "support/net_fixtures.h"
#include "support/test_support.h"

namespace quorlane::bench {
namespace {

using testing::run_command;
using testing::TempDir;
using testing::net::ProxyFixture;

// Which TLS server a sink is: our own TLS code (no session tickets), or a
// plain OpenSSL server with the library's defaults, as most web servers are
// (two TLS 1.3 tickets after each handshake, so the proxy resumes).
enum class Tickets { none, sent };

// CPU of the sinks' connection threads, each added when its connection ends.
std::atomic<std::uint64_t> g_sink_cpu_ns{0};
std::atomic<std::uint64_t> g_sink_served{0};

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Answers every request with `size` bytes, one thread per connection.
class TlsSink {
 public:
  TlsSink(const std::string& ip, std::size_t size, const proxy::CertAuthority& authority,
          Tickets tickets = Tickets::none)
      : size_(size) {
    auto leaf = authority.mint_cert(ip == "127.0.0.1" ? "localhost" : "upstream");
    if (!leaf) throw std::runtime_error(leaf.error());
    leaf_der_ = leaf->chain.front();
    auto cfg = proxy::tls::ServerConfig::from_der(leaf->chain, leaf->key);
    if (!cfg) throw std::runtime_error(cfg.error());
    config_ = std::make_shared<proxy::tls::ServerConfig>(std::move(*cfg));
    if (tickets == Tickets::sent) ticketing_ = ticketing_ctx(leaf->chain, leaf->key);
    sock_ = testing::listen_on(ip, port_, 4096);
    if (!sock_) throw std::runtime_error("sink: cannot listen on " + ip);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint8_t> tlsa() const { return testing::net::tlsa_301(leaf_der_); }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, fd] {
        serve(UniqueFd(fd));
        g_sink_cpu_ns += thread_cpu_ns();
        ++g_sink_served;
      }).detach();
    }
  }
  static std::shared_ptr<SSL_CTX> ticketing_ctx(const std::vector<std::vector<std::uint8_t>>& chain,
                                                const std::vector<std::uint8_t>& key) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    const unsigned char* k = key.data();
    EvpPkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key.size())));
    bool ok = ctx && pkey && SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) == 1;
    for (std::size_t i = 0; ok && i < chain.size(); ++i) {
      const unsigned char* p = chain[i].data();
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
      ok = cert && (i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get())
                           : SSL_CTX_add1_chain_cert(ctx.get(), cert.get())) == 1;
    }
    if (!ok) throw std::runtime_error("ticketing sink: " + drain_ssl_errors());
    return ctx;
  }
  // The same answer from a plain OpenSSL server on the blocking socket.
  void serve_ticketing(UniqueFd fd) {
    SslPtr ssl(SSL_new(ticketing_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_accept(ssl.get()) != 1) return;
    std::string req;
    char buf[16384];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int got = SSL_read(ssl.get(), buf, sizeof buf);
      if (got <= 0) return;
      req.append(buf, static_cast<std::size_t>(got));
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), head.data(), static_cast<int>(head.size())) <= 0) return;
    const std::string block(65536, 'x');
    for (std::size_t left = size_; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      if (SSL_write(ssl.get(), block.data(), static_cast<int>(n)) <= 0) return;
      left -= n;
    }
    (void)SSL_read(ssl.get(), buf, sizeof buf);
  }
  void serve(UniqueFd fd) {
    if (ticketing_) return serve_ticketing(std::move(fd));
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
  std::shared_ptr<SSL_CTX> ticketing_;
  UniqueFd sock_;
  std::uint16_t port_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double curl_number(const std::string& args) {
  auto out = run_command("curl -sS --noproxy '' -o /dev/null --max-time 60 " + args);
  if (out.exit_code != 0) {
    std::fprintf(stderr, "curl failed: %s\n", out.err.c_str());
    return -1;
  }
  return std::atof(out.out.c_str());
}

int results_fd = 1;  // the proxy's own lines go to /dev/null, results here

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
  // Nothing follows the answer until the client speaks, so it is read as a
  // browser reads it: whole, not byte by byte.
  std::string answer;
  char buf[256];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  auto conn = proxy::tls::Connection::client(*proxy::net::accept_all_config(), fd->get(), "qbench");
  if (!conn || !conn->handshake()) return std::nullopt;
  IdleClient client;
  client.tls = std::make_unique<proxy::tls::Connection>(std::move(*conn));
  client.fd = std::move(*fd);
  return client;
}

// The child's side of the idle measurement: runs the upstream of its own
// (so that neither its memory nor its threads count for the proxy), prints
// its port and TLSA data, waits for a line on its input (the name is then
// registered), opens `count` intercepted connections to `name`, prints how
// many it has, and holds them until its input ends.
int idle_clients_main(std::uint16_t proxy_port, const std::string& name, int count) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // Our lines go to the parent; the library's own lines nowhere.
  const int out = ::dup(1);
  ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), 1);
  TempDir tmp;
  auto ca = proxy::CertAuthority::load_or_create(tmp.path());
  if (!ca) return 2;
  auto& sink = *new TlsSink("127.0.0.2", 16, **ca);
  std::string hex;
  char b2[3];
  for (std::uint8_t c : sink.tlsa()) {
    std::snprintf(b2, sizeof b2, "%02x", c);
    hex += b2;
  }
  ::dprintf(out, "%u %s\n", sink.port(), hex.c_str());
  char b;
  while (::read(0, &b, 1) == 1 && b != '\n') {
  }
  const std::string target = name + ":" + std::to_string(sink.port());
  std::vector<IdleClient> idle;
  for (int i = 0; i < count; ++i) {
    auto c = open_idle(proxy_port, target);
    if (!c) break;
    idle.push_back(std::move(*c));
  }
  ::dprintf(out, "%zu\n", idle.size());
  while (::read(0, &b, 1) > 0) {
  }
  std::_Exit(0);
}

// A child process running idle_clients_main; ends when this goes away.
class IdleClients {
 public:
  IdleClients(std::uint16_t proxy_port, const std::string& name, int count) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::string port = std::to_string(proxy_port), n = std::to_string(count);
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"),
                               const_cast<char*>("--idle-clients"),
                               port.data(),
                               const_cast<char*>(name.c_str()),
                               n.data(),
                               nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = UniqueFd(to_child[1]);
    from_child_ = UniqueFd(from_child[0]);
  }
  // The child's upstream: its port and the TLSA RDATA that matches it.
  std::pair<std::uint16_t, std::vector<std::uint8_t>> upstream() {
    std::istringstream in(line());
    unsigned port = 0;
    std::string hex;
    in >> port >> hex;
    std::vector<std::uint8_t> tlsa;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      tlsa.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return {static_cast<std::uint16_t>(port), tlsa};
  }
  // Lets the child open its connections; returns how many it holds.
  int open_all() {
    (void)!::write(to_child_.get(), "go\n", 3);
    return std::atoi(line().c_str());
  }
  ~IdleClients() {
    to_child_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  std::string line() {
    std::string text;
    char c;
    while (::read(from_child_.get(), &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  pid_t pid_ = -1;
  UniqueFd to_child_, from_child_;
};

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

// What the steps an intercepted connection takes in turn before its 200 cost
// when done alone, with no proxy code around them: a plain OpenSSL client,
// the library's defaults, that resumes its last session with the upstream.
class PlainResumingClient {
 public:
  PlainResumingClient() : ctx_(SSL_CTX_new(TLS_client_method())) {
    if (!ctx_) throw std::runtime_error("SSL_CTX_new");
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_app_data(ctx_.get(), this);
    SSL_CTX_sess_set_new_cb(ctx_.get(), [](SSL* ssl, SSL_SESSION* session) {
      static_cast<PlainResumingClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))->last_.reset(session);
      return 1;
    });
  }
  // From the TCP connect to the end of the handshake, in ms; the answer's
  // first byte is read after, so the session's tickets arrive.
  double connect_and_handshake_ms(std::uint16_t port) {
    const auto t0 = std::chrono::steady_clock::now();
    auto fd = proxy::net::connect_tcp("127.0.0.2", port, std::nullopt);
    if (!fd) return 1e9;
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd->get()) != 1) return 1e9;
    SSL_set_tlsext_host_name(ssl.get(), "upstream");
    if (last_) SSL_set_session(ssl.get(), last_.get());
    if (SSL_connect(ssl.get()) != 1) return 1e9;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    resumed_ += SSL_session_reused(ssl.get());
    const std::string_view request = "GET / HTTP/1.1\r\nHost: qbench\r\n\r\n";
    char b[1];
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0 ||
        SSL_read(ssl.get(), b, 1) <= 0)
      return 1e9;
    SSL_shutdown(ssl.get());  // a session of a connection ended without one is not resumed
    return ms;
  }
  int resumed() const { return resumed_; }

 private:
  SslCtxPtr ctx_;
  SslSessionPtr last_;
  int resumed_ = 0;
};

double resolve_ms(const std::string& name) {
  const auto t0 = std::chrono::steady_clock::now();
  (void)proxy::dns::resolve_full(name);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Which parts to run: all by default, or those named on the command line
// (throughput, first-byte, concurrent, idle), which helps a profiler.
// The rounds' ratios scatter widely (a download's CPU per byte moves with
// where the scheduler puts the relay, curl and the upstream), and with 15 of
// them two runs' medians of the same code differed by more than the 5 to 10 %
// the targets leave; 31 narrow it by about a third.
struct Parts {
  bool throughput = true, first_byte = true, concurrent = true, idle = true;
  int rounds = 31;
};

// One download, and the CPU this process spent on it less the upstream's
// connection thread: a relay's own (curl runs in a process of its own).
struct Download {
  double mb_per_s = 0, cpu_s = 0;
};
std::optional<Download> download(const std::string& curl_args) {
  const std::uint64_t served0 = g_sink_served.load(), sink0 = g_sink_cpu_ns.load();
  const double cpu0 = testing::process_cpu_seconds();
  const double speed = curl_number("-w '%{speed_download}' " + curl_args);
  // The upstream's thread counts its CPU once the relay has let it go.
  if (speed <= 0 ||
      !testing::wait_until([&] { return g_sink_served.load() > served0; }, std::chrono::seconds(30)))
    return std::nullopt;
  const double sink_s = static_cast<double>(g_sink_cpu_ns.load() - sink0) / 1e9;
  return Download{speed / 1e6, testing::process_cpu_seconds() - cpu0 - sink_s};
}

struct Spread {
  double median, min, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

int main_impl(const Parts& parts) {
  // The upstreams write to clients that may have gone (a first-byte client
  // reads one byte and leaves): a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  results_fd = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, 1);
  Verdicts verdicts(results_fd);
  auto& p = ProxyFixture::get();
  TempDir tmp;
  auto upstream_ca = proxy::CertAuthority::load_or_create(tmp.path());
  if (!upstream_ca) {
    verdicts.fail("the upstreams' authority: " + upstream_ca.error());
    std::_Exit(verdicts.finish());
  }
  const std::string upstream_ca_file = (tmp.path() / "proxy-ca.crt").string();
  constexpr std::size_t kBig = 256u << 20;
  constexpr double kHundredMbs = static_cast<double>(kBig) / 1e8;
  // The sinks' threads run until the process ends, so the sinks do too.
  auto& big = *new TlsSink("127.0.0.2", kBig, **upstream_ca, Tickets::sent);
  auto& big_local = *new TlsSink("127.0.0.1", kBig, **upstream_ca, Tickets::sent);
  auto& small = *new TlsSink("127.0.0.2", 64 << 10, **upstream_ca);
  auto& tiny = *new TlsSink("127.0.0.2", 16, **upstream_ca);
  auto& tiny_tickets = *new TlsSink("127.0.0.2", 16, **upstream_ca, Tickets::sent);
  p.dns->set("qbench", {.a = {"127.0.0.2"}, .cname = {}, .tlsa = {}});
  p.dns->set("_443._tcp.qbench",
             {.a = {}, .cname = {}, .tlsa = {big.tlsa(), small.tlsa(), tiny.tlsa(), tiny_tickets.tlsa()}});

  const std::string proxy_args = "--proxy " + p.http_proxy() + " --cacert '" + p.ca_file().string() + "' ";
  auto proxied_url = [&](const TlsSink& s) {
    return proxy_args + "https://qbench:" + std::to_string(s.port()) + "/";
  };
  const std::string local_url =
      "--cacert '" + upstream_ca_file + "' https://localhost:" + std::to_string(big_local.port()) + "/";

  if (parts.throughput) {
    // The yardsticks: a copy relay in front of the tunnels' upstream, and a
    // re-encrypting relay in front of the interception's, presenting a leaf
    // of the proxy's own authority for the same name.
    CopyRelay copy("127.0.0.1", big_local.port());
    TlsRelay tls_relay(*p.ca, "qbench", "127.0.0.2", big.port(), "upstream");
    // The upstream's side of that first connection ends on its own; it must
    // not be counted in the first download.
    const std::uint64_t before_prime = g_sink_served.load();
    if (!tls_relay.prime() ||
        !testing::wait_until([&] { return g_sink_served.load() > before_prime; }, std::chrono::seconds(30)))
      verdicts.fail("the TLS relay's first handshake with the upstream");
    const std::string copy_url = "--cacert '" + upstream_ca_file +
                                 "' --connect-to localhost:" + std::to_string(big_local.port()) +
                                 ":127.0.0.1:" + std::to_string(copy.port()) +
                                 " https://localhost:" + std::to_string(big_local.port()) + "/";
    const std::string tls_relay_url = "--cacert '" + p.ca_file().string() +
                                      "' --connect-to qbench:" + std::to_string(big.port()) +
                                      ":127.0.0.1:" + std::to_string(tls_relay.port()) +
                                      " https://qbench:" + std::to_string(big.port()) + "/";
    struct Way {
      const char* name;
      std::string args;
      std::vector<Download> runs;
    };
    std::vector<Way> ways = {{"copy relay", copy_url, {}},
                             {"tunnel", "--proxy " + p.http_proxy() + " " + local_url, {}},
                             {"SOCKS5", "--proxy " + p.socks_proxy() + " " + local_url, {}},
                             {"TLS relay", tls_relay_url, {}},
                             {"intercepted", proxied_url(big), {}}};
    // Rounds interleave the ways, in turn forwards and backwards, so that a
    // change in the machine's speed weighs on each way alike; each ratio is
    // taken within a round.
    bool ran = true;
    for (int round = 0; round < parts.rounds && ran; ++round) {
      for (std::size_t k = 0; k < ways.size() && ran; ++k) {
        Way& w = ways[round % 2 ? ways.size() - 1 - k : k];
        auto d = download(w.args);
        if (!d) {
          verdicts.fail(std::string("a download through the ") + w.name);
          ran = false;
        } else {
          w.runs.push_back(*d);
        }
      }
    }
    if (ran) {
      auto ratios = [&](std::size_t of, std::size_t to, bool cpu) {
        std::vector<double> r;
        for (int i = 0; i < parts.rounds; ++i) {
          const Download &a = ways[of].runs[static_cast<std::size_t>(i)],
                         &b = ways[to].runs[static_cast<std::size_t>(i)];
          r.push_back(cpu ? a.cpu_s / b.cpu_s : a.mb_per_s / b.mb_per_s);
        }
        return spread(r);
      };
      ::dprintf(results_fd, "downloads of %zu MB, medians of %d interleaved rounds (load %.1f):\n",
                kBig >> 20, parts.rounds, verdicts.load());
      for (const Way& w : ways) {
        std::vector<double> mb, cpu;
        for (const Download& d : w.runs) {
          mb.push_back(d.mb_per_s);
          cpu.push_back(d.cpu_s / kHundredMbs);
        }
        const Spread m = spread(mb), c = spread(cpu);
        ::dprintf(results_fd, "  %-12s %7.0f MB/s (%.0f-%.0f), relay CPU %.3f s per 100 MB (%.3f-%.3f)\n",
                  w.name, m.median, m.min, m.max, c.median, c.min, c.max);
      }
      if (tls_relay.resumed() < parts.rounds)
        verdicts.fail("the TLS relay resumed " + std::to_string(tls_relay.resumed()) + " of " +
                      std::to_string(parts.rounds) + " upstream sessions");
      struct Judged {
        const char* what;
        std::size_t of, to;
        bool cpu;
        double target;
        const char* against;
      };
      const Judged judged[] = {
          {"tunnel / copy relay, throughput", 1, 0, false, 0.95, "x the copy relay"},
          {"tunnel / copy relay, CPU per 100 MB", 1, 0, true, 1.2, "x the copy relay"},
          {"SOCKS5 / copy relay, throughput", 2, 0, false, 0.95, "x the copy relay"},
          {"SOCKS5 / copy relay, CPU per 100 MB", 2, 0, true, 1.2, "x the copy relay"},
          {"intercepted / TLS relay, throughput", 4, 3, false, 1.0, "x the TLS relay"},
          {"intercepted / TLS relay, CPU per 100 MB", 4, 3, true, 1.1, "x the TLS relay"},
      };
      for (const Judged& j : judged) {
        const Spread r = ratios(j.of, j.to, j.cpu);
        ::dprintf(results_fd, "%-42s median %.3f, lowest %.3f, highest %.3f\n", j.what, r.median, r.min,
                  r.max);
        verdicts.judge(std::string(j.what) + " (median)", r.median, "x", j.target,
                       j.cpu ? Better::lower : Better::higher, j.against);
      }
    }
  }

  if (parts.first_byte) {
    // First byte, measured in this process so that curl's own start-up does
    // not blur it: from the TCP connect to the first byte of the answer. The
    // leaf is cached after the first intercepted connection.
    // Against a server that sends session tickets the proxy resumes its own
    // connection to it; the direct client, a new one each time, never does.
    (void)first_byte_ms(p.env->http_port, tiny.port());
    (void)first_byte_ms(p.env->http_port, tiny_tickets.port());
    PlainResumingClient plain;
    (void)plain.connect_and_handshake_ms(tiny_tickets.port());
    constexpr int kRounds = 201;
    std::vector<double> direct, proxied, direct_t, proxied_t, resolve, plain_resumed, own;
    for (int i = 0; i < kRounds; ++i) {
      direct.push_back(first_byte_ms(0, tiny.port()));
      proxied.push_back(first_byte_ms(p.env->http_port, tiny.port()));
      direct_t.push_back(first_byte_ms(0, tiny_tickets.port()));
      proxied_t.push_back(first_byte_ms(p.env->http_port, tiny_tickets.port()));
      resolve.push_back(resolve_ms("qbench"));
      plain_resumed.push_back(plain.connect_and_handshake_ms(tiny_tickets.port()));
      own.push_back(proxied_t.back() - direct_t.back() - resolve.back() - plain_resumed.back());
    }
    if (*std::max_element(proxied_t.begin(), proxied_t.end()) >= 1e9 ||
        *std::max_element(direct_t.begin(), direct_t.end()) >= 1e9 ||
        *std::max_element(plain_resumed.begin(), plain_resumed.end()) >= 1e9)
      verdicts.fail("a first-byte connection");
    // The proxy's CPU per new intercepted connection (cached leaf, resumed
    // upstream): the process's CPU over a run of them, less this thread's (the
    // client) and the upstream's connection threads'.
    constexpr int kCpuConnections = 200;
    const std::uint64_t served0 = g_sink_served.load();
    const double proc0 = testing::process_cpu_seconds();
    const std::uint64_t self0 = thread_cpu_ns(), sink0 = g_sink_cpu_ns.load();
    for (int i = 0; i < kCpuConnections; ++i) (void)first_byte_ms(p.env->http_port, tiny_tickets.port());
    // Every upstream connection has ended (and counted its CPU) once the
    // proxy's side of it has.
    (void)testing::wait_until([&] { return g_sink_served.load() >= served0 + kCpuConnections; });
    const double self_s = static_cast<double>(thread_cpu_ns() - self0) / 1e9;
    const double sink_s = static_cast<double>(g_sink_cpu_ns.load() - sink0) / 1e9;
    const double proxy_ms =
        (testing::process_cpu_seconds() - proc0 - self_s - sink_s) * 1000 / kCpuConnections;
    ::dprintf(
        results_fd,
        "CPU per new intercepted connection (load %.1f): proxy %.3f ms (client %.3f ms, upstream %.3f ms)\n",
        verdicts.load(), proxy_ms, self_s * 1000 / kCpuConnections, sink_s * 1000 / kCpuConnections);
    verdicts.judge("proxy CPU per new intercepted connection", proxy_ms, "ms", 2.5, Better::lower);
    ::dprintf(results_fd,
              "first byte, medians of %d rounds (load %.1f): direct %.3f ms, intercepted %.3f ms; upstream "
              "without tickets (not resumed): direct %.3f ms, intercepted %.3f ms\n",
              kRounds, verdicts.load(), median(direct_t), median(proxied_t), median(direct), median(proxied));
    // The proxy must resolve the name, connect and finish a resumed
    // handshake with the upstream before it answers the CONNECT; the same
    // steps alone, in the same round, are taken out of each round's
    // difference, which leaves what the proxy adds.
    ::dprintf(
        results_fd,
        "  the steps before the 200, done alone: resolution %.3f ms, connect and resumed handshake by a "
        "plain OpenSSL client %.3f ms (%d of %d resumed)\n",
        median(resolve), median(plain_resumed), plain.resumed(), kRounds + 1);
    const Spread o = spread(own);
    ::dprintf(results_fd,
              "  intercepted - direct - those steps, each round: median %.3f ms, lowest %.3f, highest %.3f\n",
              o.median, o.min, o.max);
    if (plain.resumed() < kRounds) verdicts.fail("the plain client's resumed handshakes did not resume");
    verdicts.judge("first byte beyond direct and the unavoidable steps (median)", o.median, "ms", 0.3,
                   Better::lower);
  }

  if (parts.concurrent) {
    // 256 at once, each a separate curl.
    auto many = run_command(
        "for i in $(seq 256); do curl -sS --noproxy '' -o /dev/null --max-time 60 -w '%{http_code}\\n' " +
        proxied_url(small) + " & done; wait");
    int good = 0;
    for (std::size_t at = many.out.find("200"); at != std::string::npos; at = many.out.find("200", at + 1))
      ++good;
    verdicts.judge("concurrent intercepted downloads failing (of 256)", 256 - good, "", 0, Better::lower);
  }

  if (parts.idle) {
    // 1,000 idle intercepted connections held by a child process, which also
    // runs their upstream: this process's CPU over a quiet stretch, and the
    // memory they added to it, are the proxy's alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double base0 = testing::process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::dprintf(results_fd, "CPU with no connections open: %.3f %%\n",
              (testing::process_cpu_seconds() - base0) / 2 * 100);
    const double rss0 = testing::process_rss_bytes();
    {
      struct mallinfo2 mi = ::mallinfo2();
      ::dprintf(results_fd, "allocator before: %.1f MB in use, %.1f MB held, %d threads\n",
                static_cast<double>(mi.uordblks + mi.hblkhd) / 1e6,
                static_cast<double>(mi.arena + mi.hblkhd) / 1e6, testing::process_threads());
    }
    IdleClients clients(p.env->http_port, "qidle", 1000);
    auto [idle_port, idle_tlsa] = clients.upstream();
    p.dns->set("qidle", {.a = {"127.0.0.2"}, .cname = {}, .tlsa = {}});
    p.dns->set("_443._tcp.qidle", {.a = {}, .cname = {}, .tlsa = {idle_tlsa}});
    const int open = clients.open_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu0 = testing::process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double share = (testing::process_cpu_seconds() - cpu0) /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 100;
    const double added_mb = (testing::process_rss_bytes() - rss0) / 1e6;
    {
      // Where it went: blocks in use against what the allocator holds.
      struct mallinfo2 mi = ::mallinfo2();
      ::dprintf(results_fd, "allocator: %.1f MB in use, %.1f MB held, %d threads\n",
                static_cast<double>(mi.uordblks + mi.hblkhd) / 1e6,
                static_cast<double>(mi.arena + mi.hblkhd) / 1e6, testing::process_threads());
    }
    verdicts.judge("idle intercepted connections open", open, "", 1000, Better::higher);
    verdicts.judge("CPU of 1,000 idle intercepted connections", share, "%", 1.0, Better::lower);
    verdicts.judge("memory added by 1,000 idle intercepted connections", added_mb, "MB", 60, Better::lower);
  }
  // Connection threads are still running: leave without tearing down what
  // they use.
  std::_Exit(verdicts.finish());
}

}  // namespace
}  // namespace quorlane::bench

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string_view(argv[1]) == "--idle-clients") {
      return quorlane::bench::idle_clients_main(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3],
                                                std::atoi(argv[4]));
    }
    quorlane::bench::Parts parts;
    if (argc > 1) {
      parts = {false, false, false, false, 5};
      for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "throughput")
          parts.throughput = true;
        else if (a == "first-byte")
          parts.first_byte = true;
        else if (a == "concurrent")
          parts.concurrent = true;
        else if (a == "idle")
          parts.idle = true;
        else if (a.rfind("--rounds=", 0) == 0)
          parts.rounds = std::atoi(argv[i] + 9);
        else {
          std::fprintf(stderr, "usage: %s [throughput] [first-byte] [concurrent] [idle] [--rounds=N]\n",
                       argv[0]);
          return 1;
        }
      }
    }
    return quorlane::bench::main_impl(parts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FAILED: the benchmark could not run: %s\n", e.what());
    return 1;
  }
}
