// A SOCKS5 client's greeting and CONNECT request, read from the connection.
#include "proxy/net/socks5.h"

#include "fuzz_support.h"
#include "proxy/net/naming.h"
#include "util/utf8.h"

using namespace quorlane::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string answered = quorlane::fuzz::feed_connection({data, size}, [](int fd) {
    auto req = socks5::negotiate(fd);
    if (!req) return false;
    FUZZ_CHECK(req->address_type == 1 || req->address_type == 3 || req->address_type == 4);
    FUZZ_CHECK(quorlane::utf8::valid(req->host));
    if (req->address_type != 3) FUZZ_CHECK(!net::goes_to_node(req->host));
    (void)net::goes_to_node(req->host);
    return false;
  });
  // Nothing but the method selection goes out before the request is handled.
  FUZZ_CHECK(answered.empty() || answered == std::string(socks5::kMethodSelection, 2));
  return 0;
}
