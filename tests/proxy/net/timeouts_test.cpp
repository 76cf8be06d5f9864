// The proxy's timeouts come from the runtime context: each test sets one short
// (and the others long) and shows that it ends the connection, so a timeout
// that is not honoured fails its test. Covered: the plain tunnel's read
// timeout, the SOCKS5 handshake timeout, and the deadline by which a request
// head must have arrived whole, however slowly a client sends it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "core/runtime_context.h"
#include "support/net_fixtures.h"
#include "proxy/net/listener.h"
#include "proxy/net/net_io.h"
#include "support/test_support.h"

namespace quorlane::testing::net {
namespace {
using namespace std::chrono_literals;
using quorlane::proxy::net::Millis;

// Every timeout long, so that only the one a test shortens can end a connection.
ProxyTimings all_long() {
  ProxyTimings t;
  for (Millis* m : {&t.head_deadline, &t.head_io, &t.tunnel_read, &t.tunnel_write, &t.socks_client_io,
                    &t.dane_upstream_io, &t.icann_upstream_io, &t.forward_upstream_io})
    *m = 120s;
  return t;
}

// A proxy of its own on free ports, with the given timings.
std::shared_ptr<proxy::ProxyEnv> proxy_with(const ProxyTimings& t) {
  auto env = std::make_shared<proxy::ProxyEnv>();
  env->ca = ProxyFixture::get().ca;
  env->http_port = free_port();
  env->socks_port = free_port();
  env->timings = t;
  proxy::start_listeners(env);
  if (!wait_for_port("127.0.0.1", env->http_port) || !wait_for_port("127.0.0.1", env->socks_port))
    return nullptr;
  return env;
}

// Sends `bytes` one at a time, `gap` apart, reading whatever comes back; the
// number sent when the proxy closed the connection (all of them if it never did).
std::size_t trickle_until_closed(int fd, const std::string& bytes, Millis gap) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (::send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) return i;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return i + 1;
  }
  return bytes.size();
}

// What the proxy sends until it closes the connection; nothing more is sent.
// `closed` is false when the connection was still open after 20 s.
std::string read_until_closed(int fd, bool& closed) {
  (void)proxy::net::set_read_timeout(fd, 20s);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return got;
  }
}

TEST(ProxyTimeouts, ARequestHeadMustArriveWholeByTheDeadlineHoweverSlowly) {
  ProxyTimings t = all_long();
  t.head_deadline = 400ms;
  auto env = proxy_with(t);
  ASSERT_TRUE(env);
  const std::string http_head =
      "GET http://example.test/ HTTP/1.1\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
  std::string socks_head = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03", 4) + char(200) +
                           std::string(200, 'n') + std::string("\x00\x50", 2);
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string head;
  };
  for (const Case& c :
       {Case{"HTTP", env->http_port, http_head}, Case{"SOCKS5", env->socks_port, socks_head}}) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = connect_to(c.port);
    ASSERT_TRUE(fd);
    // About 6 s to send it all, against a deadline of 0.4 s.
    const std::size_t sent = trickle_until_closed(fd.get(), c.head, 25ms);
    EXPECT_LT(sent, c.head.size());
  }
}

TEST(ProxyTimeouts, TheSocks5HandshakeTimeoutEndsASilentClient) {
  ProxyTimings t = all_long();
  t.socks_client_io = 300ms;
  auto env = proxy_with(t);
  ASSERT_TRUE(env);
  for (const std::string& sent :
       {std::string(), std::string("\x05", 1), std::string("\x05\x01\x00\x05", 4)}) {
    SCOPED_TRACE(sent.size());
    UniqueFd fd = connect_to(env->socks_port);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(proxy::net::send_all(fd.get(), sent).ok());
    bool closed = false;
    std::string back = read_until_closed(fd.get(), closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(back, sent.size() >= 3 ? std::string("\x05\x00", 2) : std::string());
  }
}

TEST(ProxyTimeouts, TheDirectTunnelsReadTimeoutEndsAnIdleTunnel) {
  ProxyTimings t = all_long();
  t.tunnel_read = 300ms;
  auto env = proxy_with(t);
  ASSERT_TRUE(env);
  // An upstream that takes the connection (in its backlog) and never says a word.
  std::uint16_t port = 0;
  UniqueFd silent = listen_on("127.0.0.1", port);
  ASSERT_TRUE(silent);
  UniqueFd fd = connect_to(env->http_port);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(
      proxy::net::send_all(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n").ok());
  bool closed = false;
  std::string back = read_until_closed(fd.get(), closed);
  EXPECT_EQ(back, "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace quorlane::testing::net
