// A whole SOCKS5 client session through handle_socks5, past the greeting:
// address literals, blockchain names (resolved by a stand-in DNS server to
// 127.0.0.1, with its not-registered and no-records names) and ICANN names,
// to stand-in servers on ports 80 and 443, with the DANE interception and its
// error pages and the plain relay. The whole run is in a network namespace of
// its own, so nothing leaves the machine.
#include "dns_reply.h"
#include "fuzz_support.h"
#include "proxy/ca.h"
#include "proxy/dns.h"
#include "proxy/net/proxy_env.h"
#include "proxy/net/socks5.h"

using namespace quorlane;
using namespace quorlane::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TcpStandIn* servers[2] = {};
  static const ProxyEnv* env = [] {
    fuzz::silence_stdout();
    fuzz::isolate_network();
    static fuzz::DnsStandIn dns_server(fuzz::loopback_answer);
    dns::set_qnd_dns_port(dns_server.port());
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    servers[0] = new fuzz::TcpStandIn(reply, 80);
    servers[1] = new fuzz::TcpStandIn(reply, 443);
    auto* e = new ProxyEnv();
    auto ca = CertAuthority::load_or_create(fuzz::scratch_dir() / "ca");
    if (!ca) std::abort();
    e->ca = *ca;
    return e;
  }();
  const std::string answered = fuzz::feed_connection({data, size}, [](int fd) {
    (void)handle_socks5(fd, *env);
    return false;
  });
  int connections = 0;
  for (auto* s : servers) connections += s->take().second;
  FUZZ_CHECK(connections <= 1);
  // Past the method selection, the request is answered first, and only once.
  const std::string_view selection(socks5::kMethodSelection, 2);
  if (answered.size() > 2) {
    FUZZ_CHECK(answered.substr(0, 2) == selection);
    const std::string_view reply = std::string_view(answered).substr(2, 10);
    FUZZ_CHECK(reply == std::string_view(socks5::kSuccessReply, 10) ||
               reply == std::string_view(socks5::kRefusalReply, 10));
  }
  return 0;
}
