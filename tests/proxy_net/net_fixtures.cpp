/*
 * Test fixtures for the proxy network tests: a UDP DNS responder that answers A, CNAME and TLSA
 * queries from zones set per name, a spawned-process wrapper, an openssl s_server upstream with a
 * fresh certificate, and a plain HTTP upstream that records what it receives. DnsFixture and
 * HttpUpstream each serve from a background thread that polls with a 100 ms timeout. Their
 * destructors set stop_ and shut the socket so that thread notices and can be joined. Shared
 * tables and request lists are guarded by m_. ProxyFixture::get builds one process-wide proxy
 * whose resolver is pointed at the DNS fixture before its listeners start.
 */
#include "net_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "proxy/dns.h"
#include "proxy/net/net_io.h"
#include "support/test_support.h"

// Passed to posix_spawnp so children inherit this process's environment.
extern char** environ;

namespace quorlane::testing::net {
namespace fs = std::filesystem;

namespace {

sockaddr_in loopback(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Appends v as two big-endian bytes; 0x8180 becomes 0x81 then 0x80.
void put16(std::string& s, unsigned v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}

// Builds the DNS wire form of a name: "a.bc" becomes \x01 'a' \x02 'b' 'c' \x00. Empty labels are
// skipped, so "a.bc." encodes the same way and "" gives just the terminating zero.
std::string encode_name(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      out += static_cast<char>(dot - start);
      out += name.substr(start, dot - start);
    }
    start = dot + 1;
  }
  out += '\0';
  return out;
}

// Lowercases ASCII letters only, which makes zone lookups case-insensitive.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

DnsFixture::DnsFixture() {
  sock_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Tries up to 20 candidate ports, since a port reported free can be taken before bind; the
  // constructor throws if none binds.
  for (int attempt = 0; attempt < 20; ++attempt) {
    port_ = free_port();
    auto a = loopback("127.0.0.1", port_);
    if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    port_ = 0;
  }
  if (!port_) throw std::runtime_error("dns fixture: no port");
  // The thread starts only after the socket is bound and port_ is set.
  thread_ = std::thread([this] { serve(); });
}

DnsFixture::~DnsFixture() {
  stop_ = true;
  ::shutdown(sock_.get(), SHUT_RDWR);
  thread_.join();
}

void DnsFixture::set(const std::string& owner, Zone zone) {
  std::lock_guard g(m_);
  // Replaces any earlier zone for the same name.
  zones_[lower(owner)] = std::move(zone);
}

void DnsFixture::serve() {
  char buf[4096];
  while (!stop_) {
    pollfd p{sock_.get(), POLLIN, 0};
    // The 100 ms timeout bounds how long stop_ goes unnoticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string reply = answer(std::string(buf, static_cast<std::size_t>(n)));
    // An empty reply marks a query too short to parse, and nothing is sent back.
    if (!reply.empty())
      ::sendto(sock_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::string DnsFixture::answer(const std::string& q) {
  // 17 is the smallest query: a 12-byte header, a 1-byte root name and 4 bytes of type and class.
  if (q.size() < 17) return {};
  std::size_t pos = 12;
  std::string name;
  // Reads QNAME label by label into dotted form, starting after the 12-byte header.
  while (pos < q.size() && q[pos] != 0) {
    auto l = static_cast<unsigned char>(q[pos]);
    if (!name.empty()) name += '.';
    name += q.substr(pos + 1, l);
    pos += 1 + l;
  }
  // Steps over the terminating zero byte.
  pos += 1;
  if (pos + 4 > q.size()) return {};
  unsigned type = (static_cast<unsigned char>(q[pos]) << 8) | static_cast<unsigned char>(q[pos + 1]);
  // QNAME, QTYPE and QCLASS, copied unchanged into the reply's question section.
  std::string question = q.substr(12, pos + 4 - 12);

  std::vector<std::pair<unsigned, std::string>> answers;
  unsigned rcode = 0;
  {
    std::lock_guard g(m_);
    auto it = zones_.find(lower(name));
    if (it == zones_.end()) {
      // 3 is NXDOMAIN for an unknown name. A known name with no records of the asked type gets
      // rcode 0 and no answers.
      rcode = 3;
    } else {
      const Zone& z = it->second;
      if (type == proxy::dns::TYPE_CNAME && z.cname) answers.emplace_back(type, encode_name(*z.cname));
      if (type == proxy::dns::TYPE_A) {
        for (const auto& a : z.a) {
          in_addr addr{};
          ::inet_pton(AF_INET, a.c_str(), &addr);
          answers.emplace_back(type, std::string(reinterpret_cast<char*>(&addr), 4));
        }
      }
      if (type == proxy::dns::TYPE_TLSA) {
        for (const auto& t : z.tlsa) answers.emplace_back(type, std::string(t.begin(), t.end()));
      }
    }
  }
  // Copies the query ID so the client can match the reply.
  std::string r = q.substr(0, 2);
  // 0x8180 sets QR, RD and RA, and rcode fills the low bits; an unknown name gives 0x8183.
  put16(r, 0x8180 | rcode);
  // QDCOUNT is 1, followed by ANCOUNT and zero authority and additional counts.
  put16(r, 1);
  put16(r, static_cast<unsigned>(answers.size()));
  put16(r, 0);
  put16(r, 0);
  r += question;
  for (const auto& [t, rdata] : answers) {
    // 0xC00C is a compression pointer to offset 12, where the question's name starts.
    put16(r, 0xC00C);
    put16(r, t);
    // Class IN (1), then the TTL as two 16-bit halves, 0 and 60, which make 60 seconds.
    put16(r, 1);
    put16(r, 0);
    put16(r, 60);
    put16(r, static_cast<unsigned>(rdata.size()));
    r += rdata;
  }
  return r;
}

Child::Child(const std::vector<std::string>& argv, const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdin, stdout and stderr all go to /dev/null.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Starts the child in cwd; this is a glibc extension.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Throws if the spawn fails; otherwise pid_ holds the child.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  // SIGTERM, then waitpid to reap the child so no zombie is left.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::running() {
  if (pid_ <= 0) return false;
  // Reaps without blocking. Clearing pid_ stops the destructor from signalling a pid the system
  // may have reused.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// The predicate is true on a successful connect or once the child has exited, so a dead child ends
// the wait early. The trailing running() check tells the two outcomes apart.
bool wait_for_port(const std::string& ip, std::uint16_t port, Child* child) {
  return wait_until(
             [&] {
               if (child && !child->running()) return true;
               UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
               auto a = loopback(ip, port);
               return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
             },
             std::chrono::seconds(10)) &&
         (!child || child->running());
}

TlsUpstream::TlsUpstream(const fs::path& dir, const std::string& ip, std::uint16_t port,
                         const std::string& dns_name)
    : dir_(dir), ip_(ip) {
  fs::create_directories(dir_);
  // Creates a P-256 key and a self-signed certificate for CN upstream, valid for 2 days, with a
  // DNS subjectAltName only when dns_name is non-empty.
  auto made = run("cd '" + dir_.string() +
                  "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem "
                  "-out cert.pem -subj /CN=upstream -days 2" +
                  (dns_name.empty() ? std::string() : " -addext subjectAltName=DNS:" + dns_name) + " 2>&1");
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.out);
  FILE* f = std::fopen((dir_ / "cert.pem").c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  // Keeps the DER form for TLSA digests.
  cert_der_.assign(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  // A fixed port gets one attempt; port 0 tries up to five free ports. -naccept 1000000 keeps
  // s_server accepting across many connections, and -WWW serves files from dir_.
  for (int attempt = 0; attempt < (port ? 1 : 5) && !server_; ++attempt) {
    port_ = port ? port : free_port();
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept", ip_ + ":" + std::to_string(port_), "-cert",
                                 "cert.pem", "-key", "key.pem", "-WWW", "-quiet", "-naccept", "1000000"},
        dir_);
    // A child that fails to start is destroyed at the end of the iteration, which terminates it.
    if (wait_for_port(ip_, port_, child.get())) server_ = std::move(child);
  }
  if (!server_) throw std::runtime_error("s_server did not start");
}

std::vector<std::uint8_t> tlsa_301(std::span<const std::uint8_t> cert_der) {
  // Usage 3, selector 0 (full certificate) and matching type 1 (SHA-256), then the 32-byte digest,
  // for 35 bytes in all.
  std::vector<std::uint8_t> r{3, 0, 1};
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(cert_der.data(), cert_der.size(), d);
  r.insert(r.end(), d, d + sizeof d);
  return r;
}

std::vector<std::uint8_t> TlsUpstream::matching_tlsa() const { return tlsa_301(cert_der_); }

UniqueFd listen_on(const std::string& ip, std::uint16_t& port, int backlog) {
  // Port 0 means pick one: up to 20 tries, with the chosen port written back through the
  // reference. A fixed port gets one try. Failure returns an empty UniqueFd.
  const bool any = port == 0;
  for (int attempt = 0; attempt < (any ? 20 : 1); ++attempt) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (any) port = free_port();
    auto a = loopback(ip, port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s.get(), backlog) == 0)
      return s;
  }
  return UniqueFd();
}

HttpUpstream::HttpUpstream(const std::string& ip, std::string body) : body_(std::move(body)) {
  // Any port; the constructor throws if none binds, and the serving thread starts only afterwards.
  sock_ = listen_on(ip, port_);
  if (!sock_) throw std::runtime_error("http upstream: no port");
  thread_ = std::thread([this] { serve(); });
}

HttpUpstream::~HttpUpstream() {
  stop_ = true;
  ::shutdown(sock_.get(), SHUT_RDWR);
  thread_.join();
}

std::vector<std::string> HttpUpstream::requests() {
  std::lock_guard g(m_);
  // Returns a copy, so callers read it without holding m_.
  return requests_;
}

// Serves one connection at a time: reads one request, records its raw text, replies with the fixed
// body and Connection: close, then closes.
void HttpUpstream::serve() {
  while (!stop_) {
    pollfd p{sock_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    UniqueFd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    (void)proxy::net::set_timeouts(c.get(), std::chrono::milliseconds(3000), std::chrono::milliseconds(3000));
    std::string got;
    char buf[4096];
    // Until the head is complete and then the body by its framing.
    for (;;) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The head is lowercased, so header names match in any case.
        std::string head = lower(got.substr(0, head_end));
        std::string body = got.substr(head_end + 4);
        auto cl = head.find("content-length:");
        if (head.find("transfer-encoding: chunked") != std::string::npos) {
          // A chunked body is taken as complete once the terminating zero chunk arrives.
          if (body.find("0\r\n\r\n") != std::string::npos) break;
        } else if (cl != std::string::npos) {
          // 15 is the length of "content-length:"; stoul skips the following spaces, so
          // "content-length: 5" needs 5 body bytes.
          if (body.size() >= std::stoul(head.substr(cl + 15))) break;
        } else {
          // Without body framing, the head alone is the request.
          break;
        }
      }
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      // End of stream or a timeout still records whatever arrived.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard g(m_);
      requests_.push_back(got);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_;
    (void)proxy::net::send_all(c.get(), reply);
  }
}

CommandOutput run(const std::string& command_line) {
  TempDir tmp;
  std::string errfile = (tmp.path() / "stderr").string();
  CommandOutput out;
  // stdout comes through the pipe; stderr goes to a file in a temporary directory that is removed
  // when run returns.
  FILE* p = ::popen((command_line + " 2>'" + errfile + "'").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.out.append(buf, n);
  int status = ::pclose(p);
  // -1 when the command did not exit normally, for example when killed by a signal.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream e(errfile);
  std::stringstream ss;
  ss << e.rdbuf();
  out.err = ss.str();
  return out;
}

ProxyFixture& ProxyFixture::get() {
  // Built once on the first call by a function-local static initializer and never freed, so the
  // proxy keeps running for the whole test process. Any failure throws out of that first call.
  static ProxyFixture* fixture = [] {
    auto* f = new ProxyFixture;  // lives for the test process, like the proxy it runs
    static TempDir dir;
    f->dir = dir.path();
    auto ca = proxy::CertAuthority::load_or_create(f->dir);
    if (!ca) throw std::runtime_error("authority: " + ca.error());
    f->ca = *ca;
    f->dns = std::make_unique<DnsFixture>();
    // Must come before start_listeners so the proxy's lookups reach this DNS fixture.
    proxy::dns::set_qnd_dns_port(f->dns->port());
    f->env = std::make_shared<proxy::ProxyEnv>();
    f->env->ca = f->ca;
    f->env->http_port = free_port();
    f->env->socks_port = free_port();
    proxy::start_listeners(f->env);
    if (!wait_for_port("127.0.0.1", f->env->http_port) || !wait_for_port("127.0.0.1", f->env->socks_port))
      throw std::runtime_error("proxy did not start");
    return f;
  }();
  return *fixture;
}

std::string ProxyFixture::http_proxy() const { return "http://127.0.0.1:" + std::to_string(env->http_port); }
std::string ProxyFixture::socks_proxy() const {
  // socks5h makes clients pass host names to the proxy for resolution.
  return "socks5h://127.0.0.1:" + std::to_string(env->socks_port);
}

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  auto a = loopback("127.0.0.1", port);
  // Failure returns an empty UniqueFd, so callers test it before use.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Sends everything, then reads until the peer closes, an error or the timeout. Returns whatever
// arrived, or an empty string if the connect fails.
std::string raw_exchange(std::uint16_t port, const std::string& send, int timeout_ms) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = loopback("127.0.0.1", port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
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
