// A proxy client's request head on the HTTP port: the request line and header
// lines as read from the connection, then the target as a CONNECT line or a
// plain request reads it (host, port, whether the node resolves it).
#include "fuzz_support.h"
#include "proxy/net/naming.h"
#include "proxy/net/net_io.h"
#include "proxy/net/request_head.h"
#include "util/text.h"
#include "util/utf8.h"

using namespace quorlane::proxy;

namespace {

void route(const net::RequestHead& head) {
  std::string_view target = head.target;
  if (net::ascii_lower(head.method) == "connect") {
    net::HostPort hp = net::split_host_port(target, 443);
    (void)net::goes_to_node(hp.host);
    return;
  }
  if (target.substr(0, 7) == "http://") target.remove_prefix(7);
  net::HostPort hp = net::split_host_port(target.substr(0, target.find('/')), 80);
  (void)net::goes_to_node(hp.host);
  for (const auto& h : head.headers) {
    std::string_view value =
        std::string_view(h).substr(h.find(':') == std::string::npos ? h.size() : h.find(':') + 1);
    (void)net::parse_unsigned(quorlane::trim(value), UINT64_MAX);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorlane::fuzz::feed_connection({data, size}, [](int fd) {
    net::LineReader reader(fd);
    auto head = net::read_request_head(reader);
    if (!head || head->method.empty()) return false;
    FUZZ_CHECK(quorlane::utf8::valid(head->method) && quorlane::utf8::valid(head->target));
    FUZZ_CHECK(head->headers.size() <= net::kMaxHeaderLines);
    std::size_t total = head->method.size() + head->target.size();
    for (const auto& h : head->headers) total += h.size();
    FUZZ_CHECK(total <= net::kMaxHeadBytes);
    route(*head);
    (void)reader.take_buffered();
    return false;
  });
  return 0;
}
