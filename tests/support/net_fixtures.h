#pragma once
// Loopback fixtures for the proxy's end-to-end tests and benchmarks: a crafted
// UDP DNS server that answers like the node's, a plain HTTP upstream that
// records what it receives, `openssl s_server` upstreams, child processes and
// a running proxy.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ca.h"
#include "proxy/net/listener.h"
#include "support/child.h"
#include "support/dns_fixture.h"
#include "support/proxy_test_util.h"
#include "support/test_support.h"
#include "util/fd.h"

namespace quorlane::testing::net {

// Answers CNAME, A and TLSA questions from a table; unknown names get a name
// error (RCODE 3), as the node does for names nobody registered.
class ZoneDns {
 public:
  struct Zone {
    std::vector<std::string> a;  // dotted quads
    std::optional<std::string> cname;
    std::vector<std::vector<std::uint8_t>> tlsa;  // RDATA: usage, selector, type, data
  };
  ZoneDns();
  std::uint16_t port() const { return server_.port(); }
  void set(const std::string& owner, Zone zone);

 private:
  std::vector<Bytes> answer(const SeenQuery& q);
  std::mutex m_;
  std::map<std::string, Zone> zones_;
  DnsFixture server_;  // last: it answers from the table until it is gone
};

// TLSA RDATA 3 0 1 (DANE-EE, whole certificate, SHA-256) matching `cert_der`.
std::vector<std::uint8_t> tlsa_301(std::span<const std::uint8_t> cert_der);

// A TLS upstream: openssl s_server serving the files of its directory with a
// self-signed P-256 certificate made for it.
class TlsUpstream {
 public:
  // On `port`, or on a free one when it is 0. Throws when s_server cannot listen.
  // With `dns_name`, the certificate names it (subjectAltName).
  TlsUpstream(const std::filesystem::path& dir, const std::string& ip, std::uint16_t port = 0,
              const std::string& dns_name = "");
  const std::string& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  // TLSA RDATA 3 0 1 (DANE-EE, whole certificate, SHA-256) that matches it.
  std::vector<std::uint8_t> matching_tlsa() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string ip_;
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> cert_der_;
  std::unique_ptr<Child> server_;
};

// A TlsUpstream on port 443 of an address of its own in 127.44/16 (SOCKS5
// intercepts port 443 only); its address into *ip_out. Null when none listens.
std::unique_ptr<TlsUpstream> upstream_on_443(const std::filesystem::path& dir, std::string* ip_out);

// A plain HTTP/1.1 upstream that records each request (head and body) and
// answers with a fixed body.
class HttpUpstream {
 public:
  HttpUpstream(const std::string& ip, std::string body);
  ~HttpUpstream();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests();

 private:
  void serve();
  UniqueFd sock_;
  std::uint16_t port_ = 0;
  std::string body_;
  std::mutex m_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One proxy per test process: both listeners on free ports, an authority in a
// temporary directory, the DNS fixture as the node's DNS server.
struct ProxyFixture {
  static ProxyFixture& get();
  std::filesystem::path dir;
  std::shared_ptr<proxy::CertAuthority> ca;
  std::shared_ptr<proxy::ProxyEnv> env;
  std::unique_ptr<ZoneDns> dns;
  std::filesystem::path ca_file() const { return dir / "proxy-ca.crt"; }
  std::string http_proxy() const;   // "http://127.0.0.1:P"
  std::string socks_proxy() const;  // "socks5h://127.0.0.1:P"
};

// Sends raw bytes to 127.0.0.1:port and returns everything until the peer closes.
std::string raw_exchange(std::uint16_t port, const std::string& send, int timeout_ms = 5000);

}  // namespace quorlane::testing::net
