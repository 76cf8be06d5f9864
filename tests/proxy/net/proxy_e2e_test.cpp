// The running proxy end to end on loopback: curl as the browser, a crafted DNS
// server as the node's, openssl s_server and a recording HTTP server as the
// upstreams. Covers DANE pass/fail, every resolution page, the bypass with
// and without its token, the PAC file, plain HTTP forwarding, the ICANN tunnel,
// the same through SOCKS5, and upstream sessions resumed only while their
// certificate still matches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>

#include "proxy/net/connect.h"
#include "proxy/net/dane_bypass.h"
#include "proxy/net/net_io.h"
#include "proxy/net/pac_file.h"
#include "proxy/tls.h"
#include "support/net_fixtures.h"
#include "support/proxy_test_util.h"
#include "support/test_support.h"
#include "util/ssl_ptr.h"

namespace quorlane::testing::net {
namespace {

// Upstreams on addresses of their own, so a mix-up cannot pass by accident.
struct Upstreams {
  // Declared first so the site directory exists before tls is built from it, and is removed only
  // after tls is destroyed, since members are destroyed in reverse order.
  TempDir tmp;
  TlsUpstream tls{tmp.path() / "site", "127.0.0.2"};
  HttpUpstream http{"127.0.0.3", "plain-body"};
  Upstreams() { write_text(tls.dir() / "index.html", "hello from the blockchain site\n"); }
};

Upstreams& upstreams() {
  // A function-local static is built on first use and then shared by every test in the process, so
  // both upstreams keep their ports and recorded requests from one test to the next.
  static Upstreams u;
  return u;
}

// Registers `name` pointing at the TLS upstream, with the given TLSA RDATA.
void register_tls_name(const std::string& name, std::vector<std::vector<std::uint8_t>> tlsa) {
  auto& p = ProxyFixture::get();
  // The name itself gets only an A record. Its TLSA records always go under the _443._tcp. label,
  // even though the TLS upstream listens on a port of its own.
  p.dns->set(name, {.a = {upstreams().tls.ip()}, .cname = {}, .tlsa = {}});
  p.dns->set("_443._tcp." + name, {.a = {}, .cname = {}, .tlsa = std::move(tlsa)});
}

std::string url_for(const std::string& name) {
  return "https://" + name + ":" + std::to_string(upstreams().tls.port()) + "/index.html";
}

enum class Via { http, socks };

// -v sends the handshake and headers to stderr, which tests search for the issuer and subject.
// --noproxy '' clears any exclusion list so even localhost goes through the proxy. --cacert makes
// curl trust the proxy's local CA, so the leaves it mints pass.
CommandOutput curl(Via via, const std::string& args) {
  auto& p = ProxyFixture::get();
  std::string proxy = via == Via::http ? p.http_proxy() : p.socks_proxy();
  return run_command("curl -sS -v --max-time 15 --noproxy '' --proxy " + proxy + " --cacert '" +
                     p.ca_file().string() + "' " + args);
}

// Three header bytes, then resize pads the record to 35 bytes with 0xAB. This gives a digest that
// fits neither upstream's certificate, so any test using it sees a failed match.
std::vector<std::uint8_t> wrong_tlsa() {
  std::vector<std::uint8_t> r{3, 0, 1};
  r.resize(35, 0xAB);
  return r;
}

// The site is reached, and the certificate curl sees is issued by the local CA with the host's
// name as subject, so the browser never sees the upstream's own certificate.
TEST(ProxyEndToEnd, MatchingTlsaServesTheSiteOnALocalLeaf) {
  register_tls_name("qpass", {upstreams().tls.matching_tlsa()});
  auto out = curl(Via::http, url_for("qpass"));
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "hello from the blockchain site\n");
  EXPECT_NE(out.err.find("issuer: CN=Quorlane Local CA"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("subject: CN=qpass"), std::string::npos) << out.err;
}

TEST(ProxyEndToEnd, DanePagesAndResolutionPages) {
  auto& p = ProxyFixture::get();
  register_tls_name("qwrong", {wrong_tlsa()});
  register_tls_name("qnotlsa", {});
  // A name that exists but holds an empty record set, as opposed to qunregistered, which is never
  // set.
  p.dns->set("qempty", {});  // registered, no records
  struct Row {
    std::string name, badge;
  };
  const Row rows[] = {
      {"qwrong", "DANE VALIDATION FAILED"},
      {"qnotlsa", "NO DANE RECORD"},
      {"qunregistered", "NAME NOT FOUND"},
      {"qempty", "NO RECORDS"},
  };
  // Each row is tried through both front ends, except the DANE rows through SOCKS5, which are
  // skipped below.
  for (Via via : {Via::http, Via::socks}) {
    for (const auto& r : rows) {
      // SOCKS5 serves pages inside TLS only on port 443; the upstream's own
      // port gets plain pages, so ask for https through HTTP CONNECT and
      // for http through SOCKS5 on that port.
      std::string url = via == Via::http
                            ? url_for(r.name)
                            : "http://" + r.name + ":" + std::to_string(upstreams().tls.port()) + "/";
      // DANE pages through SOCKS5 need port 443: SocksPort443InterceptsWithDane.
      if (via == Via::socks && r.badge.find("DANE") != std::string::npos) continue;
      auto out = curl(via, url);
      ASSERT_EQ(out.exit_code, 0) << r.name << out.err;
      // The page marks its case with a badge div and names the host in bold; both must be present.
      EXPECT_NE(out.out.find("<div class=\"badge\">" + r.badge + "</div>"), std::string::npos) << r.name;
      EXPECT_NE(out.out.find("<strong>" + r.name + "</strong>"), std::string::npos) << r.name;
    }
  }
}

TEST(ProxyEndToEnd, BypassNeedsTheTokenThenRelays) {
  register_tls_name("qbypass", {wrong_tlsa()});
  auto page = curl(Via::http, url_for("qbypass"));
  ASSERT_NE(page.out.find("DANE VALIDATION FAILED"), std::string::npos) << page.err;
  // The bypass link is the first href on the failure page.
  auto href = page.out.find("href=\"");
  ASSERT_NE(href, std::string::npos);
  // 6 is the length of href=" so the substring runs from just after the opening quote up to, but
  // not including, the closing one.
  std::string link = page.out.substr(href + 6, page.out.find('"', href + 6) - href - 6);
  // The link is escaped for the attribute.
  for (auto at = link.find("&amp;"); at != std::string::npos; at = link.find("&amp;"))
    link.replace(at, 5, "&");
  auto& p = ProxyFixture::get();
  // rfind(prefix, 0) == 0 tests for a prefix. The link must point at the HTTP proxy's own listener
  // and bypass route for this host, and end with the token.
  EXPECT_EQ(link.rfind("http://127.0.0.1:" + std::to_string(p.env->http_port) +
                           "/.quorlane/dane-bypass?host=qbypass&token=",
                       0),
            0u)
      << link;

  // Keeps the whole link but replaces the token's last four characters with "0000".
  std::string wrong = link.substr(0, link.size() - 4) + "0000";
  // --noproxy '*' sends the request straight to the proxy's listener as an origin server instead
  // of through it.
  auto refused = run_command("curl -sS -i --max-time 5 --noproxy '*' '" + wrong + "'");
  EXPECT_NE(refused.out.find("HTTP/1.1 403 Forbidden"), std::string::npos) << refused.out;
  // Cuts the link at "&token", so the request carries only the host.
  auto missing =
      run_command("curl -sS -i --max-time 5 --noproxy '*' '" + link.substr(0, link.find("&token")) + "'");
  // Without a token the request is refused just as with a wrong one.
  EXPECT_NE(missing.out.find("HTTP/1.1 403 Forbidden"), std::string::npos) << missing.out;
  // Neither refused attempt switched the bypass on; the same URL still shows the failure page.
  EXPECT_NE(curl(Via::http, url_for("qbypass")).out.find("DANE VALIDATION FAILED"), std::string::npos);

  // Only the real token is accepted. The answer is an exact 302 to the host over https, with no
  // body, and the connection closes.
  auto accepted = run_command("curl -sS -i --max-time 5 --noproxy '*' '" + link + "'");
  EXPECT_EQ(
      accepted.out,
      "HTTP/1.1 302 Found\r\nLocation: https://qbypass/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // After acceptance, the same URL with the same mismatching record is relayed to the site.
  auto relayed = curl(Via::http, url_for("qbypass"));
  EXPECT_EQ(relayed.out, "hello from the blockchain site\n") << relayed.err;
}

TEST(ProxyEndToEnd, PacInBothFormsAndNotWithAQuery) {
  auto& p = ProxyFixture::get();
  // The expected body comes from the same pac_body function, given the proxy's port, so the test
  // checks serving and not the script's contents.
  std::string expected_body = proxy::pac_body(p.env->http_port);
  // Origin form: a plain GET of the path on the proxy's own port.
  auto origin =
      run_command("curl -sS --max-time 5 --noproxy '*' http://127.0.0.1:" + std::to_string(p.env->http_port) +
                  "/.quorlane/proxy.pac");
  EXPECT_EQ(origin.out, expected_body);
  // Absolute form with a POST: the method is not GET and the target is a full URL, yet the PAC
  // file is still served.
  auto absolute = raw_exchange(p.env->http_port, "POST http://127.0.0.1:" + std::to_string(p.env->http_port) +
                                                     "/.quorlane/proxy.pac HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(absolute.ends_with("\r\n\r\n" + expected_body));
  EXPECT_NE(absolute.find("Content-Type: application/x-ns-proxy-autoconfig\r\n"), std::string::npos);
  // A query string on the path means it is no longer the PAC route, so no script appears in the
  // answer.
  auto with_query = raw_exchange(p.env->http_port, "GET /.quorlane/proxy.pac?x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(with_query.find("FindProxyForURL"), std::string::npos);
}

TEST(ProxyEndToEnd, PlainHttpForwardsWithHostAloneAndOneConnectionClose) {
  auto& p = ProxyFixture::get();
  auto& up = upstreams().http;
  p.dns->set("qplain", {.a = {"127.0.0.3"}, .cname = {}, .tlsa = {}});
  // The upstream is shared across tests and keeps every request it has seen, so only the growth
  // from this count is checked.
  std::size_t before = up.requests().size();
  // Sends a Proxy-Connection header and an upper-case CONNECTION header. The forwarded request
  // must drop both and carry one Connection: close of its own.
  auto out = curl(Via::http, "-H 'Proxy-Connection: keep-alive' -H 'CONNECTION: x' 'http://qplain:" +
                                 std::to_string(up.port()) + "/some/path?q=1'");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "plain-body");
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), before + 1);
  const std::string& got = reqs.back();
  // The absolute URL is reduced to origin form: path and query only.
  EXPECT_EQ(got.rfind("GET /some/path?q=1 HTTP/1.1\r\n", 0), 0u) << got;
  // Host carries the name alone, without the port that the URL gave.
  EXPECT_NE(got.find("\r\nHost: qplain\r\n"), std::string::npos) << got;
  // Searching without the first letter catches the header in either case of its leading letter.
  EXPECT_EQ(got.find("roxy-Connection"), std::string::npos) << got;
  EXPECT_EQ(got.find("CONNECTION"), std::string::npos) << got;
  auto first = got.find("Connection: close\r\n");
  ASSERT_NE(first, std::string::npos);
  // A second search starting one past the first match must find nothing, so the header appears
  // exactly once.
  EXPECT_EQ(got.find("Connection: close\r\n", first + 1), std::string::npos);
}

TEST(ProxyEndToEnd, PlainHttpRelaysContentLengthAndChunkedBodies) {
  auto& p = ProxyFixture::get();
  auto& up = upstreams().http;
  p.dns->set("qplain", {.a = {"127.0.0.3"}, .cname = {}, .tlsa = {}});
  std::string url = "'http://qplain:" + std::to_string(up.port()) + "/post'";
  // --data-binary sends the six bytes with a Content-Length, and they must arrive unchanged after
  // the head.
  auto sized = curl(Via::http, "--data-binary 'abcdef' " + url);
  EXPECT_EQ(sized.out, "plain-body") << sized.err;
  EXPECT_TRUE(up.requests().back().ends_with("\r\n\r\nabcdef"));

  // With the chunked header, curl frames the three bytes as one chunk of size 3 and then the zero
  // chunk. The upstream must receive that framing as is.
  auto chunked = curl(Via::http, "-H 'Transfer-Encoding: chunked' --data-binary 'xyz' " + url);
  EXPECT_EQ(chunked.out, "plain-body") << chunked.err;
  const std::string got = up.requests().back();
  EXPECT_TRUE(got.ends_with("\r\n\r\n3\r\nxyz\r\n0\r\n\r\n")) << got;
  // No Content-Length may be added to a chunked request; the search drops the first letter so
  // either case is caught.
  EXPECT_EQ(got.find("ontent-Length"), std::string::npos) << got;
}

TEST(ProxyEndToEnd, UnresolvableAndUnreachablePlainHttpGetPages) {
  auto& p = ProxyFixture::get();
  // qnobody was never set in the DNS fixture.
  auto unknown = curl(Via::http, "http://qnobody/");
  EXPECT_NE(unknown.out.find("NAME NOT FOUND"), std::string::npos);
  p.dns->set("qdead", {.a = {"127.0.0.9"}, .cname = {}, .tlsa = {}});
  auto dead = curl(Via::http, "http://qdead:" + std::to_string(free_port()) + "/");
  EXPECT_NE(dead.out.find("CONNECTION FAILED"), std::string::npos);
}

TEST(ProxyEndToEnd, IcannConnectTunnelsPlainly) {
  auto& p = ProxyFixture::get();
  HttpUpstream local("127.0.0.1", "icann-body");
  // -p makes curl open a CONNECT tunnel even for an http URL. The proxy relays the bytes to
  // localhost, and the upstream sees exactly one request.
  auto out = curl(Via::http, "-p http://localhost:" + std::to_string(local.port()) + "/x");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "icann-body");
  EXPECT_EQ(local.requests().size(), 1u);

  // Nothing listens: the 66-byte Bad Gateway answer.
  auto refused = raw_exchange(p.env->http_port,
                              "CONNECT 127.0.0.1:" + std::to_string(free_port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // 26 bytes for the status line, 19 for Content-Length, 19 for Connection and 2 for the blank
  // line make 66, so no body follows.
  EXPECT_EQ(refused.size(), 66u);
  // A lower-case method is CONNECT too.
  auto lower = raw_exchange(p.env->http_port,
                            "connect 127.0.0.1:" + std::to_string(free_port()) + " HTTP/1.1\r\n\r\n");
  // The lower-case method gets the same 502 as the upper-case one.
  EXPECT_EQ(lower, refused);
  // Two parts only: closed without an answer.
  EXPECT_EQ(raw_exchange(p.env->http_port, "GET /\r\n\r\n"), "");
}

// The upstream writes first, 300 ms after the handshake, while the browser sends nothing. Its
// bytes must reach the browser within 100 ms, so the proxy cannot wait for client data before
// reading the server.
TEST(ProxyEndToEnd, ServerDataReachesASilentBrowserAtOnce) {
  auto& p = ProxyFixture::get();
  TempDir tmp;
  // A CA of its own, unrelated to the proxy's, mints the leaf for qpush. The leaf is pinned only
  // through the TLSA record built from the first certificate in its chain.
  auto other = proxy::CertAuthority::load_or_create(tmp.path());
  ASSERT_TRUE(other.ok());
  auto leaf = (*other)->mint_cert("qpush");
  ASSERT_TRUE(leaf.ok());
  auto server_config = proxy::tls::ServerConfig::from_der(leaf->chain, leaf->key);
  ASSERT_TRUE(server_config.ok());
  const std::vector<std::uint8_t> tlsa = tlsa_301(leaf->chain.front());

  // A server that speaks first, once the client has been silent a while.
  std::uint16_t port_holder = 0;
  // port_holder starts at 0, so listen_on picks a free port and writes it back.
  UniqueFd listener = listen_on("127.0.0.6", port_holder, 4);
  ASSERT_TRUE(listener);
  // Bounded everywhere, so a failure ends the test instead of hanging it.
  (void)proxy::net::set_timeouts(listener.get(), std::chrono::seconds(5), std::chrono::seconds(5));
  // The server thread stores the time of its write here in steady_clock ticks. It is atomic
  // because the main thread reads it.
  std::atomic<std::int64_t> written_at{0};
  // The jthread joins when destroyed. It is declared after the listener and written_at, so it ends
  // before the locals it captures by reference are destroyed.
  std::jthread server([&] {
    UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    (void)proxy::net::set_timeouts(c.get(), std::chrono::seconds(5), std::chrono::seconds(5));
    auto conn = proxy::tls::Connection::server(*server_config, c.get());
    if (!conn || !conn->handshake()) return;
    // The silence the browser must sit through before any data arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    written_at = std::chrono::steady_clock::now().time_since_epoch().count();
    (void)conn->write_all("early");
    std::uint8_t b[16];
    (void)conn->read(b);
  });
  p.dns->set("qpush", {.a = {"127.0.0.6"}, .cname = {}, .tlsa = {}});
  p.dns->set("_443._tcp.qpush", {.a = {}, .cname = {}, .tlsa = {tlsa}});

  // A raw socket instead of curl, so the test controls exactly when the client reads.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p.env->http_port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  (void)proxy::net::set_timeouts(fd.get(), std::chrono::seconds(5), std::chrono::seconds(5));
  ASSERT_TRUE(
      proxy::net::send_all(fd.get(), "CONNECT qpush:" + std::to_string(port_holder) + " HTTP/1.1\r\n\r\n"));
  // The head is read one byte at a time, so the loop stops at the blank line without consuming any
  // TLS bytes that follow.
  std::string answer;
  char ch;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &ch, 1, 0) == 1) answer += ch;
  ASSERT_EQ(answer, "HTTP/1.1 200 Connection Established\r\n\r\n");
  // Accepting any certificate keeps the test about timing; trust in the local leaf is covered
  // elsewhere.
  auto config = proxy::tls::ClientConfig::danger_accept_all();
  auto client = proxy::tls::Connection::client(*config, fd.get(), "qpush");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client->handshake().ok());
  std::uint8_t buf[16];
  // The client sends nothing after the handshake, so this read returns only once the upstream's
  // "early" has been relayed.
  auto got = client->read(buf);
  auto read_at = std::chrono::steady_clock::now().time_since_epoch().count();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "early");
  // Both stamps come from the same clock, so their difference is the relay delay.
  EXPECT_LT(std::chrono::nanoseconds(read_at - written_at.load()), std::chrono::milliseconds(100));
  // Closing the browser side before the server thread is joined lets that thread's last read end
  // without waiting out its 5-second time-out.
  fd.reset();
}

TEST(ProxyEndToEnd, SocksPlainRelayAndRefusal) {
  auto& p = ProxyFixture::get();
  HttpUpstream local("127.0.0.1", "socks-body");
  // localhost is not a name in the DNS fixture and is relayed directly by SOCKS5.
  auto out = curl(Via::socks, "http://localhost:" + std::to_string(local.port()) + "/x");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "socks-body");

  p.dns->set("qplain", {.a = {"127.0.0.3"}, .cname = {}, .tlsa = {}});
  // A fixture name on a port other than 443 gets a plain relay through SOCKS5, not an
  // interception.
  auto chain = curl(Via::socks, "http://qplain:" + std::to_string(upstreams().http.port()) + "/");
  EXPECT_EQ(chain.out, "plain-body") << chain.err;

  // An unreachable ICANN host: the refusal reply and no page.
  std::uint16_t closed = free_port();
  // A 3-byte greeting, then a CONNECT by name in which the length byte 9 counts the letters of
  // localhost (14 bytes), then the port in big-endian order. Port 40000 (0x9C40), for example,
  // adds 0x9C then 0x40.
  std::string req = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03\x09localhost", 14) +
                    static_cast<char>(closed >> 8) + static_cast<char>(closed & 0xff);
  // Exactly 12 bytes come back: a 2-byte method answer and a 10-byte refusal reply, with no page
  // behind them.
  EXPECT_EQ(raw_exchange(p.env->socks_port, req), std::string("\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0", 12));
}

// Reads until the peer ends its stream (or the socket's time-out passes).
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    // n is 0 when the peer shuts down its sending side and -1 on an error or time-out, and either
    // one ends the read.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Each row closes one direction of a SOCKS5 relay and checks that the other direction keeps
// working until it is closed too.
TEST(ProxyEndToEnd, SocksPlainRelayPassesEachHalfCloseOn) {
  auto& p = ProxyFixture::get();
  struct Row {
    const char* what;
    bool client_ends_first;
  };
  for (const Row& r : {Row{"the client half-closes after its request", true},
                       Row{"the server half-closes after its greeting", false}}) {
    std::uint16_t port = 0;
    // A fresh listener for each row; port is filled in by listen_on.
    UniqueFd listener = listen_on("127.0.0.1", port, 4);
    ASSERT_TRUE(listener);
    (void)proxy::net::set_timeouts(listener.get(), std::chrono::seconds(5), std::chrono::seconds(5));
    std::string server_got;
    // server_got is written by this thread and read only after the explicit join below.
    std::jthread server([&] {
      UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      (void)proxy::net::set_timeouts(c.get(), std::chrono::seconds(5), std::chrono::seconds(5));
      if (r.client_ends_first) {
        // Answers only once the request has ended, as a server reading a
        // request to its end does.
        server_got = read_to_end(c.get());
        (void)proxy::net::send_all(c.get(), "got:" + server_got);
      } else {
        (void)proxy::net::send_all(c.get(), "banner");
        ::shutdown(c.get(), SHUT_WR);
        // After shutting down its own sending side, the server still reads what the client sends
        // afterwards.
        server_got = read_to_end(c.get());
      }
    });

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p.env->socks_port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    (void)proxy::net::set_timeouts(fd.get(), std::chrono::seconds(5), std::chrono::seconds(5));
    // The greeting and a CONNECT to the listener's address in 11 bytes, plus the port as two
    // big-endian bytes, make 13 bytes.
    std::string req = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                      static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
    ASSERT_TRUE(proxy::net::send_all(fd.get(), req));
    // 2 bytes of method answer plus a 10-byte connect reply. Only the first four are checked,
    // because the rest carry the bound address.
    char replies[12];
    ASSERT_TRUE(proxy::net::recv_exact(fd.get(), replies, sizeof replies)) << r.what;
    EXPECT_EQ(std::string(replies, 4), std::string("\x05\x00\x05\x00", 4)) << r.what;
    if (r.client_ends_first) {
      ASSERT_TRUE(proxy::net::send_all(fd.get(), "hello"));
      ::shutdown(fd.get(), SHUT_WR);
      // The server answers only after its read_to_end ends, which needs the proxy to pass the
      // client's half-close on. The answer then comes back over the half that is still open.
      EXPECT_EQ(read_to_end(fd.get()), "got:hello") << r.what;
    } else {
      // This read ends only if the proxy passes the server's half-close on, and the client must
      // then still be able to send "bye".
      EXPECT_EQ(read_to_end(fd.get()), "banner") << r.what;
      ASSERT_TRUE(proxy::net::send_all(fd.get(), "bye"));
      ::shutdown(fd.get(), SHUT_WR);
      // Once both directions are closed, nothing further arrives.
      EXPECT_EQ(read_to_end(fd.get()), "") << r.what;
    }
    // Joined before server_got is read, because the thread writes it.
    server.join();
    EXPECT_EQ(server_got, r.client_ends_first ? "hello" : "bye") << r.what;
  }
}

// The CONNECT head and the ClientHello are sent in a single write, so the proxy must keep the
// bytes that follow the head in its buffer. The second row checks the same for an error page
// served inside TLS.
TEST(ProxyEndToEnd, ClientHelloRightBehindTheConnectHeadIsNotLost) {
  auto& p = ProxyFixture::get();
  register_tls_name("qeager", {upstreams().tls.matching_tlsa()});
  struct Row {
    std::string name, expected;
  };
  const Row rows[] = {
      {"qeager", "hello from the blockchain site\n"},  // relayed
      {"qeagernobody", "NAME NOT FOUND"},              // an error page inside TLS
  };
  for (const auto& r : rows) {
    // The TLS client writes into one end of a socket pair; its first flight
    // (the ClientHello) goes out together with the CONNECT head, and the rest
    // is relayed as it comes.
    int sv[2];
    // The TLS client works on one end of the pair; the test carries its bytes to the proxy from
    // the other end.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd tls_end(sv[0]), relay_end(sv[1]);
    (void)proxy::net::set_timeouts(tls_end.get(), std::chrono::seconds(5), std::chrono::seconds(5));
    std::string answer;
    bool handshake_ok = false;
    std::jthread client([&] {
      auto config = proxy::tls::ClientConfig::danger_accept_all();
      auto conn = proxy::tls::Connection::client(*config, tls_end.get(), r.name);
      if (conn && conn->handshake()) {
        // A plain bool is enough here, because it is read only after join.
        handshake_ok = true;
        if (conn->write_all("GET /index.html HTTP/1.0\r\nHost: " + r.name + "\r\n\r\n")) {
          std::uint8_t buf[4096];
          for (;;) {
            auto got = conn->read(buf);
            if (!got || *got == 0) break;
            answer.append(reinterpret_cast<char*>(buf), *got);
          }
        }
      }
      ::shutdown(tls_end.get(), SHUT_RDWR);
    });
    (void)proxy::net::set_timeouts(relay_end.get(), std::chrono::seconds(5), std::chrono::seconds(5));
    char hello[4096];
    // One recv_some takes whatever the client has written so far. The client is then waiting for
    // the server's answer, so that is its first flight.
    auto n = proxy::net::recv_some(relay_end.get(), hello, sizeof hello);
    ASSERT_TRUE(n && *n > 0);

    auto proxy_fd = proxy::net::connect_tcp("127.0.0.1", p.env->http_port, std::nullopt);
    ASSERT_TRUE(proxy_fd);
    (void)proxy::net::set_timeouts(proxy_fd->get(), std::chrono::seconds(15), std::chrono::seconds(5));
    const std::string head =
        "CONNECT " + r.name + ":" + std::to_string(upstreams().tls.port()) + " HTTP/1.1\r\n\r\n";
    // The head and the first flight go out in one send, so they can reach the proxy together.
    ASSERT_TRUE(proxy::net::send_all(proxy_fd->get(), head + std::string(hello, *n)));
    std::string status;
    char ch;
    // Read one byte at a time so no relayed TLS bytes are taken as part of the status.
    while (status.find("\r\n\r\n") == std::string::npos && ::recv(proxy_fd->get(), &ch, 1, 0) == 1)
      status += ch;
    ASSERT_EQ(status, "HTTP/1.1 200 Connection Established\r\n\r\n") << r.name;
    // Copies bytes both ways between the pair and the proxy, and the client thread is joined after
    // it returns.
    proxy::net::relay_plain(relay_end.get(), proxy_fd->get());
    client.join();
    EXPECT_TRUE(handshake_ok) << r.name;
    EXPECT_NE(answer.find(r.expected), std::string::npos) << r.name << ": " << answer;
  }
}

TEST(ProxyEndToEnd, SocksPort443InterceptsWithDane) {
  TempDir tmp;
  std::string ip;
  // Returns a site listening on port 443 of some loopback address and writes that address to ip,
  // or null when no address could be bound.
  auto site = upstream_on_443(tmp.path(), &ip);
  ASSERT_TRUE(site) << "no port-443 listener on 127.44.x.y";
  write_text(site->dir() / "index.html", "socks tls site\n");
  auto& p = ProxyFixture::get();
  auto name_with = [&](const std::string& name, std::vector<std::vector<std::uint8_t>> tlsa) {
    p.dns->set(name, {.a = {ip}, .cname = {}, .tlsa = {}});
    p.dns->set("_443._tcp." + name, {.a = {}, .cname = {}, .tlsa = std::move(tlsa)});
  };
  name_with("qsockspass", {site->matching_tlsa()});
  name_with("qsockswrong", {wrong_tlsa()});
  name_with("qsocksnotlsa", {});

  // With no port in the URL, curl uses 443, the port SOCKS5 intercepts with DANE.
  auto pass = curl(Via::socks, "https://qsockspass/index.html");
  ASSERT_EQ(pass.exit_code, 0) << pass.err;
  EXPECT_EQ(pass.out, "socks tls site\n");
  EXPECT_NE(pass.err.find("issuer: CN=Quorlane Local CA"), std::string::npos) << pass.err;

  struct Row {
    std::string name, badge;
  };
  for (const Row& r : {Row{"qsockswrong", "DANE VALIDATION FAILED"}, Row{"qsocksnotlsa", "NO DANE RECORD"},
                       Row{"qsocksnobody", "NAME NOT FOUND"}}) {
    auto out = curl(Via::socks, "https://" + r.name + "/");
    // Even the failure pages are served inside TLS on a leaf for the requested name, so curl
    // completes the handshake and exits with 0.
    ASSERT_EQ(out.exit_code, 0) << r.name << out.err;  // inside TLS on a leaf curl trusts
    EXPECT_NE(out.out.find("<div class=\"badge\">" + r.badge + "</div>"), std::string::npos) << r.name;
    EXPECT_NE(out.err.find("subject: CN=" + r.name), std::string::npos) << out.err;
  }
  // The DANE pages link to the HTTP proxy's bypass route with the token.
  auto wrong = curl(Via::socks, "https://qsockswrong/");
  // The attribute escapes & as &amp;, and the token is the proxy's own bypass_token.
  EXPECT_NE(wrong.out.find("/.quorlane/dane-bypass?host=qsockswrong&amp;token=" + proxy::bypass_token()),
            std::string::npos);
}

TEST(ProxyEndToEnd, SocksIcannPort443ChecksTheCertificateWithPublicRoots) {
  TempDir tmp;
  std::unique_ptr<TlsUpstream> site;
  try {
    site = std::make_unique<TlsUpstream>(tmp.path() / "site", "127.0.0.1", 443, "localhost");
  } catch (const std::exception&) {
    GTEST_SKIP() << "127.0.0.1:443 is taken";
  }
  write_text(site->dir() / "index.html", "icann site\n");
  // A self-signed server is vouched for by no public root.
  auto out = curl(Via::socks, "https://localhost/");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("CERTIFICATE ERROR"), std::string::npos) << out.out;
  EXPECT_NE(out.err.find("issuer: CN=Quorlane Local CA"), std::string::npos) << out.err;

  // With roots that do vouch for it, the site is relayed on a local leaf.
  auto& p = ProxyFixture::get();
  auto roots = proxy::tls::RootStore::from_pem(read_text(site->dir() / "cert.pem"));
  ASSERT_TRUE(roots.ok()) << roots.error();
  auto config = proxy::tls::ClientConfig::verified(*roots);
  ASSERT_TRUE(config.ok()) << config.error();
  // Swaps the shared environment's ICANN config. It is reset before the assertions, so a failing
  // check cannot leave it in place for later tests.
  p.env->icann_tls = std::make_shared<proxy::tls::ClientConfig>(std::move(*config));
  auto relayed = curl(Via::socks, "https://localhost/index.html");
  p.env->icann_tls.reset();
  ASSERT_EQ(relayed.exit_code, 0) << relayed.err;
  EXPECT_EQ(relayed.out, "icann site\n");
  EXPECT_NE(relayed.err.find("issuer: CN=Quorlane Local CA"), std::string::npos) << relayed.err;
}

// A TLS upstream as common servers are: OpenSSL's defaults, so it sends
// session tickets and takes them back. Its certificate can be swapped while
// its ticket keys stay, as when a server's certificate is renewed. Each
// answer's body names the certificate it was served with.
class TicketingUpstream {
 public:
  // On ip:port, or on a free port of ip when port is 0; throws when it cannot listen.
  TicketingUpstream(const std::filesystem::path& dir, const std::string& ip, std::uint16_t port = 0) {
    std::filesystem::create_directories(dir);
    // Two self-signed EC certificates, "first" and "second", which are index 0 and 1 of certs_ and
    // keys_.
    for (const char* stem : {"first", "second"}) {
      auto files = testing::self_signed(dir, stem, "ec", stem);
      certs_.push_back(testing::pem_file_to_der(files.cert));
      FILE* f = std::fopen(files.key.c_str(), "r");
      keys_.emplace_back(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      std::fclose(f);
    }
    // One context for every connection, so its session ticket keys stay the same while each
    // connection picks its certificate.
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    port_ = port;
    // When port_ is 0, listen_on replaces it with the port it bound.
    sock_ = listen_on(ip, port_, 16);
    if (!sock_) throw std::runtime_error("ticketing upstream: cannot listen on " + ip);
    // Started last, once every field serve reads has been set.
    thread_ = std::thread([this] { serve(); });
  }
  ~TicketingUpstream() {
    // serve polls every 50 ms, so it notices stop_ within about one poll and the join returns.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint8_t> tlsa(int which) const { return tlsa_301(certs_[which]); }
  // Takes effect from the next accepted connection, because serve reads which_ once per
  // connection.
  void serve_with(int which) { which_ = which; }
  // Whether each connection so far resumed a session.
  std::vector<bool> resumed() {
    std::lock_guard g(m_);
    return resumed_;
  }

 private:
  void serve() {
    // A client that went away makes a write fail rather than end the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocks SIGPIPE for this thread only.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      pollfd p{sock_.get(), POLLIN, 0};
      // The 50 ms poll time-out lets the loop check stop_ even when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      (void)proxy::net::set_timeouts(c.get(), std::chrono::milliseconds(3000),
                                     std::chrono::milliseconds(3000));
      // Read once, so the certificate served and the body naming it always agree, even if
      // serve_with runs during the connection.
      const int which = which_;
      SslPtr ssl(SSL_new(ctx_.get()));
      const unsigned char* der = certs_[which].data();
      X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(certs_[which].size())));
      // The certificate and key are set on each connection, not on the context, so swapping them
      // leaves the context's tickets untouched.
      SSL_use_certificate(ssl.get(), cert.get());
      SSL_use_PrivateKey(ssl.get(), keys_[which].get());
      SSL_set_fd(ssl.get(), c.get());
      // A refused or failed handshake records nothing; UniqueFd closes the socket.
      if (SSL_accept(ssl.get()) != 1) continue;
      {
        std::lock_guard g(m_);
        // One entry per completed handshake, in the order of acceptance.
        resumed_.push_back(SSL_session_reused(ssl.get()) == 1);
      }
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // A client that stops before the blank line gets no answer.
      if (head.find("\r\n\r\n") == std::string::npos) continue;  // dropped, as after a failed check
      const std::string body = which == 0 ? "first\n" : "second\n";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl.get());
      // Drains until the peer closes, so the answer is not cut off by closing early.
      while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
      }
    }
  }

  // certs_ and keys_ share the same index, chosen by which_.
  std::vector<std::vector<std::uint8_t>> certs_;
  std::vector<EvpPkeyPtr> keys_;
  SslCtxPtr ctx_;
  UniqueFd sock_;
  std::uint16_t port_ = 0;
  // Set by the test thread and read by the serving thread.
  std::atomic<int> which_{0};
  std::atomic<bool> stop_{false};
  // Guards resumed_, which the serving thread appends to and resumed() copies.
  std::mutex m_;
  std::vector<bool> resumed_;
  std::thread thread_;
};

TEST(ProxyEndToEnd, UpstreamSessionsResumeWhileTheirCertificateStillMatches) {
  TempDir tmp;
  auto& p = ProxyFixture::get();
  // Through CONNECT on a port of its own; through SOCKS5 on port 443 of an
  // address of its own, the only port SOCKS5 intercepts.
  std::optional<TicketingUpstream> on_443;
  std::string ip_443;
  // Seeded from the process id so that processes running side by side tend to try different
  // addresses.
  std::srand(static_cast<unsigned>(::getpid()) + 1);
  for (int attempt = 0; attempt < 5 && !on_443; ++attempt) {
    // Both of the last two parts fall in 1..250; for example, rand values 3 and 251 give
    // 127.44.4.2.
    ip_443 = "127.44." + std::to_string(std::rand() % 250 + 1) + "." + std::to_string(std::rand() % 250 + 1);
    try {
      // The constructor throws when port 443 of that address cannot be bound, and the loop then
      // tries another, up to five times.
      on_443.emplace(tmp.path() / "socks", ip_443, 443);
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(on_443) << "no port-443 listener on 127.44.x.y";
  // The CONNECT route uses a free port on 127.0.0.6.
  TicketingUpstream on_own_port(tmp.path() / "connect", "127.0.0.6");

  struct Way {
    Via via;
    TicketingUpstream& site;
    std::string name, ip, url;
  };
  // Each way has its own upstream, so each resumed() list covers only that way's connections.
  for (const Way& w : {Way{Via::http, on_own_port, "qresume", "127.0.0.6",
                           "https://qresume:" + std::to_string(on_own_port.port()) + "/"},
                       Way{Via::socks, *on_443, "qresumesocks", ip_443, "https://qresumesocks/"}}) {
    SCOPED_TRACE(w.name);
    auto records = [&](std::vector<std::vector<std::uint8_t>> tlsa) {
      p.dns->set(w.name, {.a = {w.ip}, .cname = {}, .tlsa = {}});
      p.dns->set("_443._tcp." + w.name, {.a = {}, .cname = {}, .tlsa = std::move(tlsa)});
    };
    auto body = [&] {
      auto out = curl(w.via, w.url);
      EXPECT_EQ(out.exit_code, 0) << out.err;
      return out.out;
    };

    records({w.site.tlsa(0)});
    // The first connection is a full handshake that leaves the proxy holding a session ticket.
    EXPECT_EQ(body(), "first\n");
    // This one resumes. The certificate on it is the same one, and it still matches the record.
    EXPECT_EQ(body(), "first\n");  // on a resumed session: the same certificate judged again

    // Renewed: the server would still take the old session, but its
    // certificate no longer matches the records, so the proxy does not offer
    // it and shakes hands afresh.
    w.site.serve_with(1);
    // The old session would be accepted by the server, but the certificate in it no longer matches
    // the record, so the proxy shakes hands afresh and gets the second certificate.
    records({w.site.tlsa(1)});
    EXPECT_EQ(body(), "second\n");

    // A record that fits neither certificate: the one presented now fails.
    records({wrong_tlsa()});
    // The certificate presented now fits no record, so the failure page is served instead of the
    // site.
    EXPECT_NE(body().find("DANE VALIDATION FAILED"), std::string::npos);

    // Full, resumed, full, full: only the second connection resumed, and neither the renewed nor
    // the failing case reused a session.
    EXPECT_EQ(w.site.resumed(), (std::vector<bool>{false, true, false, false}));
  }
}

}  // namespace
}  // namespace quorlane::testing::net
