// The proxy's timeouts come from the runtime context: each test sets one short
// (and the others long) and shows that it ends the connection, so a timeout
// that is not honoured fails its test. Covered: the plain tunnel's read
// timeout, the SOCKS5 handshake timeout, the deadline by which a request head
// must have arrived whole, however slowly a client sends it, and how long each
// intercepting relay waits for a browser that has stopped reading.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_context.h"
#include "proxy/net/listener.h"
#include "proxy/net/net_io.h"
#include "proxy/tls.h"
#include "support/net_fixtures.h"
#include "support/test_support.h"

namespace quorlane::testing::net {
namespace {
using namespace std::chrono_literals;
using quorlane::proxy::net::Millis;

// Every timeout long, so that only the one a test shortens can end a connection.
ProxyTimings all_long() {
  ProxyTimings t;
  for (Millis* m : {&t.head_deadline, &t.head_io, &t.tunnel_read, &t.tunnel_write, &t.socks_client_io,
                    &t.dane_upstream_io, &t.icann_upstream_io, &t.forward_upstream_io, &t.connect_relay_write,
                    &t.socks_relay_write})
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

// A browser's connection to the proxy with a small receive buffer, so that a
// browser that stops reading soon leaves the proxy nowhere to put more.
UniqueFd browser_socket(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int small = 64 * 1024;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  (void)proxy::net::set_read_timeout(fd.get(), 20s);
  return fd;
}

// Reads until what waits on the socket has stopped growing for a while: the
// proxy has filled what lies between it and us.
void wait_until_nothing_more_arrives(int fd) {
  int before = -1, still = 0;
  for (int i = 0; i < 1000 && still < 10; ++i) {
    int queued = 0;
    ::ioctl(fd, FIONREAD, &queued);
    still = queued == before ? still + 1 : 0;
    before = queued;
    ::poll(nullptr, 0, 20);
  }
}

// Asks the site for /big.bin through `tls` and reads the answer, stopping once
// after the first part: until the proxy can send no more, and then `pause`
// longer. The number of body bytes that arrived before the stream ended.
std::size_t download_with_a_pause(proxy::tls::Connection& tls, Millis pause) {
  if (!tls.write_all(std::string_view("GET /big.bin HTTP/1.0\r\n\r\n"))) return 0;
  std::string head;
  std::size_t body = 0, total = 0;
  bool paused = false;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto got = tls.read(buf);
    if (!got || *got == 0) break;
    total += *got;
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      std::size_t i = 0;
      while (i < *got && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0))
        head += static_cast<char>(buf[i++]);
      body += *got - i;
    } else {
      body += *got;
    }
    if (!paused && total > 256 * 1024) {
      paused = true;
      wait_until_nothing_more_arrives(tls.fd());
      std::this_thread::sleep_for(pause);  // the reader's pause is what is under test
    }
  }
  return body;
}

TEST(ProxyTimeouts, EachInterceptingRelayWaitsForAPausedBrowserAsLongAsItsOwnWriteWait) {
  ProxyTimings t = all_long();
  t.connect_relay_write = 200ms;
  auto env = proxy_with(t);
  ASSERT_TRUE(env);
  TempDir tmp;
  std::string ip_443;
  auto on_443 = upstream_on_443(tmp.path() / "socks", &ip_443);
  ASSERT_TRUE(on_443) << "no port-443 listener on 127.44.x.y";
  TlsUpstream on_own_port(tmp.path() / "connect", "127.0.0.8");
  // Far more than the socket buffers and the relay's buffers hold between the
  // site and a browser that has stopped reading.
  const std::size_t size = std::size_t{16} << 20;
  const std::string big(size, 'q');
  auto& p = ProxyFixture::get();
  for (const TlsUpstream* site : {on_443.get(), &on_own_port}) {
    write_text(site->dir() / "big.bin", big);
    const std::string name = site == &on_own_port ? "qpausedconnect" : "qpausedsocks";
    p.dns->set(name, {.a = {site->ip()}, .cname = {}, .tlsa = {}});
    p.dns->set("_443._tcp." + name, {.a = {}, .cname = {}, .tlsa = {site->matching_tlsa()}});
  }
  auto roots = proxy::tls::RootStore::from_pem(read_text(p.ca_file()));
  ASSERT_TRUE(roots.ok()) << roots.error();
  auto config = proxy::tls::ClientConfig::verified(*roots);
  ASSERT_TRUE(config.ok()) << config.error();

  // A pause five times the CONNECT relay's write wait: that relay gives up on
  // the browser, the SOCKS5 relay (its own, long wait) carries the whole file.
  struct Row {
    const char* name;
    bool socks;
    std::uint16_t site_port;
    bool whole;
  };
  for (const Row& r :
       {Row{"qpausedsocks", true, 443, true}, Row{"qpausedconnect", false, on_own_port.port(), false}}) {
    SCOPED_TRACE(r.name);
    UniqueFd fd = browser_socket(r.socks ? env->socks_port : env->http_port);
    ASSERT_TRUE(fd);
    const std::string host = r.name;
    if (r.socks) {
      std::string request = std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + char(host.size()) + host +
                            std::string("\x01\xbb", 2);
      ASSERT_TRUE(proxy::net::send_all(fd.get(), request).ok());
      char reply[12];
      ASSERT_TRUE(proxy::net::recv_exact(fd.get(), reply, sizeof reply).ok());
      ASSERT_EQ(std::string(reply, sizeof reply), std::string("\x05\x00\x05\x00\x00\x01\0\0\0\0\0\0", 12));
    } else {
      const std::string target = host + ":" + std::to_string(r.site_port);
      ASSERT_TRUE(
          proxy::net::send_all(fd.get(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")
              .ok());
      std::string status;
      for (char ch; status.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &ch, 1, 0) == 1;)
        status += ch;
      ASSERT_EQ(status, "HTTP/1.1 200 Connection Established\r\n\r\n");
    }
    auto tls = proxy::tls::Connection::client(*config, fd.get(), host);
    ASSERT_TRUE(tls.ok()) << tls.error().message;
    ASSERT_TRUE(tls->handshake().ok());
    const std::size_t body = download_with_a_pause(*tls, 1000ms);
    if (r.whole)
      EXPECT_EQ(body, size);
    else
      EXPECT_LT(body, size);
  }
}

}  // namespace
}  // namespace quorlane::testing::net
