// One client connection to the HTTP proxy port, through handle_connection:
// the request head, the PAC file, the DANE bypass link, CONNECT (direct
// tunnels and intercepted blockchain names with their error pages), and plain
// HTTP forwarding with its header rewrite and chunked relay. Blockchain names
// resolve through a stand-in DNS server to 127.0.0.1, where stand-in servers on
// ports 80 and 443 answer every connection; the whole run is in a network
// namespace of its own, so those ports are free and nothing leaves the machine.
//
// In the input "@T" stands for this process's bypass token, which a fuzzer
// could not guess.
#include <algorithm>

#include "dns_reply.h"
#include "fuzz_support.h"
#include "proxy/ca.h"
#include "proxy/dns.h"
#include "proxy/net/dane_bypass.h"
#include "proxy/net/net_io.h"
#include "proxy/net/proxy_env.h"
#include "proxy/net/routing.h"

using namespace quorlane;
using namespace quorlane::proxy;

namespace {

constexpr std::string_view kUpstreamReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

std::string substitute(std::string text, std::string_view token, const std::string& by) {
  for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += by.size())
    text.replace(at, token.size(), by);
  return text;
}

// The head the proxy sent upstream ends with exactly one "Connection: close"
// and carries no hop-by-hop header of the client's.
void check_forwarded(const std::string& sent) {
  const auto end = sent.find("\r\n\r\n");
  if (end == std::string::npos) return;
  const std::string head = net::ascii_lower(sent.substr(0, end + 4));
  FUZZ_CHECK(head.size() >= 21 && head.compare(head.size() - 21, 21, "connection: close\r\n\r\n") == 0);
  FUZZ_CHECK(head.find("\nproxy-connection:") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TcpStandIn* http = nullptr;
  static fuzz::TcpStandIn* https = nullptr;
  static const ProxyEnv* env = [] {
    fuzz::silence_stdout();
    fuzz::isolate_network();
    static fuzz::DnsStandIn dns_server(fuzz::loopback_answer);
    dns::set_qnd_dns_port(dns_server.port());
    http = new fuzz::TcpStandIn(std::string(kUpstreamReply), 80);
    https = new fuzz::TcpStandIn(std::string(kUpstreamReply), 443);
    auto* e = new ProxyEnv();
    auto ca = CertAuthority::load_or_create(fuzz::scratch_dir() / "ca");
    if (!ca) std::abort();
    e->ca = *ca;
    return e;
  }();
  std::string input(fuzz::as_text(data, size));
  input = substitute(std::move(input), "@T", bypass_token());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()),
                                            input.size());

  const std::string answered = fuzz::feed_connection(bytes, [](int fd) {
    (void)handle_connection(fd, *env);
    return false;
  });
  auto [sent, connections] = http->take();
  const int connections_tls = https->take().second;
  FUZZ_CHECK(connections + connections_tls <= 1);
  const bool connect = input.size() >= 8 && net::ascii_lower(input.substr(0, 8)) == "connect ";
  if (connections == 1 && !connect) check_forwarded(sent);
  // Whatever went wrong, the client got a whole status line or nothing.
  if (!answered.empty() && !connect) FUZZ_CHECK(answered.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
