#include "support/net_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "proxy/dns.h"
#include "proxy/net/net_io.h"
#include "support/test_support.h"

namespace quorlane::testing::net {
namespace fs = std::filesystem;

namespace {

// Lowercases ASCII only, so owner names and header field names compare case-insensitively; bytes
// outside A to Z pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// The DnsFixture calls back into answer, which reads m_ and zones_; server_ is declared after
// them, so it is built after them and destroyed before them.
ZoneDns::ZoneDns() : server_([this](const SeenQuery& q) { return answer(q); }) {}

// Owners are stored lowercased and answer looks them up lowercased, so "Example.TEST" and
// "example.test" are one entry; setting an owner again replaces its zone.
void ZoneDns::set(const std::string& owner, Zone zone) {
  std::lock_guard g(m_);
  zones_[lower(owner)] = std::move(zone);
}

// Builds the answer records for the asked name and type. A known name with no data of that type
// gets an empty answer with RCODE 0, not a name error.
std::vector<Bytes> ZoneDns::answer(const SeenQuery& q) {
  // 17 bytes is the 12-byte header plus the smallest question: one root-name byte, a two-byte type
  // and a two-byte class. Anything shorter gets no reply at all.
  if (q.raw.size() < 17) return {};
  // A compression pointer to offset 12, where the question's name starts right after the header,
  // so every answer record is owned by the asked name.
  const Bytes owner{0xC0, 0x0C};  // the question's name
  std::vector<Bytes> answers;
  std::uint8_t rcode = 0;
  {
    std::lock_guard g(m_);
    auto it = zones_.find(lower(q.name));
    if (it == zones_.end()) {
      // Name error: nobody set this name.
      rcode = 3;
    } else {
      const Zone& z = it->second;
      // A CNAME is returned only when the question asks for CNAME; an A question on an aliased
      // name is not followed to its target.
      if (q.type == proxy::dns::TYPE_CNAME && z.cname)
        answers.push_back(rr(owner, q.type, qname(*z.cname), 60));
      // Each dotted quad becomes four-byte RDATA, with a TTL of 60 seconds like the other records.
      if (q.type == proxy::dns::TYPE_A) {
        for (const auto& a : z.a) {
          Bytes addr(4);
          ::inet_pton(AF_INET, a.c_str(), addr.data());
          answers.push_back(rr(owner, q.type, addr, 60));
        }
      }
      // Stored TLSA RDATA is sent byte for byte.
      if (q.type == proxy::dns::TYPE_TLSA)
        for (const auto& t : z.tlsa) answers.push_back(rr(owner, q.type, t, 60));
    }
  }
  // The reply is one datagram with the chosen rcode and all the answers.
  return {reply_to(q.raw, rcode, answers)};
}

// Makes key.pem and cert.pem in dir, keeps the certificate's DER for matching_tlsa, then starts
// s_server with dir as its working directory, so its -WWW mode serves files from there.
TlsUpstream::TlsUpstream(const fs::path& dir, const std::string& ip, std::uint16_t port,
                         const std::string& dns_name)
    : dir_(dir), ip_(ip) {
  fs::create_directories(dir_);
  // The cd makes the output files land in dir. 2>&1 folds openssl's errors into out, so they
  // appear in the exception text.
  auto made =
      run_command("cd '" + dir_.string() +
                  "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                  "key.pem -out cert.pem -subj /CN=upstream -days 2" +
                  (dns_name.empty() ? std::string() : " -addext subjectAltName=DNS:" + dns_name) + " 2>&1");
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.out);
  FILE* f = std::fopen((dir_ / "cert.pem").c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // Given a pointer to null, i2d_X509 allocates the DER buffer itself; the bytes are copied into
  // cert_der_ and the buffer is freed.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  cert_der_.assign(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  ChildOptions in_dir;
  in_dir.cwd = dir_;
  // With a fixed port there is a single try. With port 0 there are up to five free ports, since
  // another process can take a port between free_port and s_server binding it.
  for (int attempt = 0; attempt < (port ? 1 : 5) && !server_; ++attempt) {
    port_ = port ? port : free_port();
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept", ip_ + ":" + std::to_string(port_), "-cert",
                                 "cert.pem", "-key", "key.pem", "-WWW", "-quiet", "-naccept", "1000000"},
        in_dir);
    // wait_for_port returns false when the child exits, for example because the port was taken, so
    // that child is discarded and the next attempt picks a new port.
    if (wait_for_port(ip_, port_, child.get())) server_ = std::move(child);
  }
  if (!server_) throw std::runtime_error("s_server did not start");
}

// Random within 127/8, so that parallel test processes do not meet.
std::unique_ptr<TlsUpstream> upstream_on_443(const fs::path& dir, std::string* ip_out) {
  // Seeding with the process id gives each test process its own address sequence. Two octets in
  // 1..250 allow 250 × 250 = 62,500 addresses.
  std::srand(static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string ip =
        "127.44." + std::to_string(std::rand() % 250 + 1) + "." + std::to_string(std::rand() % 250 + 1);
    // A failed certificate or a failed bind throws. The exception is swallowed and another address
    // is tried, each in its own subdirectory dir/ip.
    try {
      auto up = std::make_unique<TlsUpstream>(dir / ip, ip, 443);
      *ip_out = ip;
      return up;
    } catch (const std::exception&) {
    }
  }
  // Null after five failed addresses; *ip_out is then left unchanged.
  return nullptr;
}

// RDATA is usage 3, selector 0, matching type 1, then the 32-byte SHA-256 of the whole DER
// certificate: 35 bytes in all.
std::vector<std::uint8_t> tlsa_301(std::span<const std::uint8_t> cert_der) {
  std::vector<std::uint8_t> r{3, 0, 1};
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(cert_der.data(), cert_der.size(), d);
  r.insert(r.end(), d, d + sizeof d);
  return r;
}

std::vector<std::uint8_t> TlsUpstream::matching_tlsa() const { return tlsa_301(cert_der_); }

HttpUpstream::HttpUpstream(const std::string& ip, std::string body) : body_(std::move(body)) {
  // port_ starts at 0, so listen_on lets the system pick a port on ip and writes it back into
  // port_. The thread starts only once the socket listens.
  sock_ = listen_on(ip, port_);
  if (!sock_) throw std::runtime_error("http upstream: no port");
  thread_ = std::thread([this] { serve(); });
}

// serve sees stop_ within one 100 ms poll round. The thread is joined before the socket and the
// request list it uses are destroyed.
HttpUpstream::~HttpUpstream() {
  stop_ = true;
  ::shutdown(sock_.get(), SHUT_RDWR);
  thread_.join();
}

// Returns a copy, so callers can inspect it while serve keeps appending.
std::vector<std::string> HttpUpstream::requests() {
  std::lock_guard g(m_);
  return requests_;
}

// Serves one connection at a time: read a whole request, record it, answer it, then close the
// connection when c goes out of scope.
void HttpUpstream::serve() {
  while (!stop_) {
    pollfd p{sock_.get(), POLLIN, 0};
    // The 100 ms poll timeout bounds how long the loop takes to notice stop_.
    if (::poll(&p, 1, 100) <= 0) continue;
    UniqueFd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    (void)proxy::net::set_timeouts(c.get(), std::chrono::milliseconds(3000), std::chrono::milliseconds(3000));
    std::string got;
    char buf[4096];
    // Until the head is complete and then the body by its framing.
    for (;;) {
      // Framing is checked on everything received so far, so a request that arrives in a single
      // recv ends the loop at once.
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = lower(got.substr(0, head_end));
        std::string body = got.substr(head_end + 4);
        auto cl = head.find("content-length:");
        // A chunked body counts as complete once the last-chunk sequence "0\r\n\r\n" appears
        // anywhere in it.
        if (head.find("transfer-encoding: chunked") != std::string::npos) {
          if (body.find("0\r\n\r\n") != std::string::npos) break;
        } else if (cl != std::string::npos) {
          // "content-length:" is 15 characters long; stoul skips the following space and reads the
          // number. For example, "content-length: 5" with the body "hello" ends the read.
          if (body.size() >= std::stoul(head.substr(cl + 15))) break;
        } else {
          // Neither a length nor chunked framing means the request has no body.
          break;
        }
      }
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      // A close or a failed recv ends the read; what arrived is still recorded and answered.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard g(m_);
      requests_.push_back(got);
    }
    // Connection: close and the socket closing after the send mean each request uses its own
    // connection.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_;
    (void)proxy::net::send_all(c.get(), reply);
  }
}

// Built once, under the function-local static's thread-safe initialisation. If the lambda throws,
// the static stays uninitialised and the next call tries again.
ProxyFixture& ProxyFixture::get() {
  static ProxyFixture* fixture = [] {
    auto* f = new ProxyFixture;  // lives for the test process, like the proxy it runs
    // The TempDir is static too, so the directory lasts for all tests and is removed at process
    // exit.
    static TempDir dir;
    f->dir = dir.path();
    auto ca = proxy::CertAuthority::load_or_create(f->dir);
    if (!ca) throw std::runtime_error("authority: " + ca.error());
    f->ca = *ca;
    f->dns = std::make_unique<ZoneDns>();
    // The DNS port is set before the listeners start, so proxy lookups go to the fixture from the
    // start.
    proxy::dns::set_qnd_dns_port(f->dns->port());
    f->env = std::make_shared<proxy::ProxyEnv>();
    f->env->ca = f->ca;
    f->env->http_port = free_port();
    f->env->socks_port = free_port();
    proxy::start_listeners(f->env);
    // Both listeners must accept connections before any test uses them.
    if (!wait_for_port("127.0.0.1", f->env->http_port) || !wait_for_port("127.0.0.1", f->env->socks_port))
      throw std::runtime_error("proxy did not start");
    return f;
  }();
  return *fixture;
}

std::string ProxyFixture::http_proxy() const { return "http://127.0.0.1:" + std::to_string(env->http_port); }
std::string ProxyFixture::socks_proxy() const {
  return "socks5h://127.0.0.1:" + std::to_string(env->socks_port);
}

// Returns an empty string when it cannot connect. Otherwise it sends everything, then collects
// data until recv returns zero or fails.
std::string raw_exchange(std::uint16_t port, const std::string& send, int timeout_ms) {
  UniqueFd fd = connect_to(port);
  if (!fd) return {};
  (void)proxy::net::set_timeouts(fd.get(), std::chrono::milliseconds(timeout_ms),
                                 std::chrono::milliseconds(timeout_ms));
  (void)proxy::net::send_all(fd.get(), send);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quorlane::testing::net
