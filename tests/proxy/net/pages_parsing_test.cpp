// The proxy's byte-level pieces without a network: error pages and their
// framing, the PAC text, the request-head reader with its caps, target and
// host parsing, the error-line filter and the SOCKS5 negotiation.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>

#include "proxy/net/dane_bypass.h"
#include "proxy/net/error_pages.h"
#include "proxy/net/net_io.h"
#include "proxy/net/pac_file.h"
#include "proxy/net/request_head.h"
#include "proxy/net/socks5.h"
#include "util/fd.h"

namespace quorlane::proxy {
namespace {

using error_pages::Page;

struct Pair {
  UniqueFd a, b;
};
Pair socket_pair() {
  int fds[2];
  // A connected AF_UNIX stream pair lets proxy code be driven with no network; EXPECT is used
  // because the function returns a value.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Stops on EOF or error, so the other end must be closed or shut down first, or this blocks.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ErrorPages, FramedPageIsCompleteAndOrdered) {
  auto page = error_pages::make_page(Page::NameNotFound, "abcd");
  // render builds the HTML, and frame prefixes the HTTP head.
  std::string framed = error_pages::frame(error_pages::render(page.badge, page.heading, page.body));
  auto split = framed.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // The split skips the four bytes of the blank-line separator.
  std::string head = framed.substr(0, split), html = framed.substr(split + 4);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u);
  // Content-Length must equal the byte size of the HTML after the separator.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(html.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("Connection: close"), std::string::npos);
  EXPECT_EQ(html.rfind("<html><head><meta name=\"viewport\"", 0), 0u);
  EXPECT_TRUE(html.ends_with("</p></div></body></html>"));
  auto b = html.find("NAME NOT FOUND"), h = html.find("<h2>Name Not Found</h2>"),
       p = html.find("<p>The name <strong>abcd</strong> is not registered on the Quorlane blockchain.</p>");
  ASSERT_NE(p, std::string::npos);
  EXPECT_LT(b, h);
  // Order on the page is badge, then heading, then body.
  EXPECT_LT(h, p);
}

TEST(ErrorPages, HostsAreEscapedAndCountedInBytes) {
  auto page = error_pages::make_page(Page::ConnectionFailed, "<b>&\"'x");
  // All five of < > & " ' are escaped, so the host can never inject markup.
  EXPECT_EQ(page.body, "The server for <strong>&lt;b&gt;&amp;&quot;&#39;x</strong> did not respond.");
  std::string html = error_pages::render(page.badge, page.heading, page.body);
  EXPECT_EQ(html.find("<b>"), std::string::npos);

  auto utf = error_pages::make_page(Page::DnsError, "\xc3\xa9t\xc3\xa9");  // "été": 5 bytes
  std::string doc = error_pages::render(utf.badge, utf.heading, utf.body);
  std::string framed = error_pages::frame(doc);
  // Content-Length counts bytes, not characters: the host here is three characters but five bytes.
  EXPECT_NE(framed.find("Content-Length: " + std::to_string(doc.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(doc.find("<strong>\xc3\xa9t\xc3\xa9</strong>"), std::string::npos);
}

TEST(ErrorPages, EveryPageHasItsTexts) {
  struct Row {
    Page page;
    const char* badge;
    const char* heading;
    const char* body_start;
  };
  const Row rows[] = {
      {Page::ConnectionFailed, "CONNECTION FAILED", "No Response", "The server for "},
      {Page::NameNotFound, "NAME NOT FOUND", "Name Not Found", "The name "},
      {Page::NoRecords, "NO RECORDS", "No DNS Records", "The name "},
      {Page::NoWebsite, "NO WEBSITE", "No Website Records", "The name "},
      {Page::DnsError, "DNS ERROR", "DNS Lookup Failed", "Could not resolve "},
      {Page::NoDaneRecord, "NO DANE RECORD", "Connection Not Verified", "<strong>"},
      {Page::DaneValidationFailed, "DANE VALIDATION FAILED", "Connection Not Secure",
       "The certificate presented by "},
      {Page::CertificateError, "CERTIFICATE ERROR", "Certificate Not Valid", "The SSL certificate for "},
      {Page::SslError, "SSL ERROR", "Secure Connection Failed",
       "Could not establish a secure connection to "},
  };
  for (const auto& r : rows) {
    auto p = error_pages::make_page(r.page, "site");
    EXPECT_EQ(p.badge, r.badge);
    EXPECT_EQ(p.heading, r.heading);
    // Each body opens with its fixed text and wraps the host in <strong>; for NoDaneRecord, the
    // body opens with the host itself.
    EXPECT_EQ(p.body.rfind(r.body_start, 0), 0u) << r.badge;
    EXPECT_NE(p.body.find("<strong>site</strong>"), std::string::npos) << r.badge;
  }
}

TEST(ErrorPages, DaneLinkCarriesHostAndTokenEscaped) {
  std::string link = bypass_link(17350, "a&b");
  // The host goes into the URL unescaped, followed by a 32-character token.
  EXPECT_EQ(link, "http://127.0.0.1:17350/.quorlane/dane-bypass?host=a&b&token=" + bypass_token());
  EXPECT_EQ(bypass_token().size(), 32u);
  auto p = error_pages::make_page(Page::DaneValidationFailed, "a&b", link);
  // Inside the href, each '&' becomes "&amp;", both the one in the host and the one before
  // "token".
  EXPECT_NE(p.body.find("<a href=\"http://127.0.0.1:17350/.quorlane/dane-bypass?host=a&amp;b&amp;token=" +
                        bypass_token() + "\" style=\"color:#60a5fa\">Proceed anyway</a>"),
            std::string::npos);
  EXPECT_NE(p.body.find("does not match its on-chain TLSA record.<br><br><a "), std::string::npos);
}

TEST(ErrorPages, PlainAnswerGoesOutWhenTheClientSendsNothing) {
  auto [proxy_side, client] = socket_pair();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(error_pages::serve_http_error(proxy_side.get(), ProxyTimings{}, "B", "H", "body").ok());
  // With default ProxyTimings, the call takes at least 400 ms when no request arrives, yet the
  // client still gets the exact framed page.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // Closing the proxy end gives read_all its EOF.
  proxy_side.reset();
  std::string got = read_all(client.get());
  EXPECT_EQ(got, error_pages::frame(error_pages::render("B", "H", "body")));
}

TEST(Pac, BytesAreExact) {
  std::string body = pac_body(17350);
  // Localhost, loopback and dotted-quad IPv4 go DIRECT; every other host goes through the proxy on
  // the given port, with DIRECT as fallback.
  EXPECT_EQ(body.size(), 264u);
  EXPECT_EQ(body,
            "function FindProxyForURL(url, host) {\n"
            "    if (host === 'localhost' || host === '127.0.0.1' || host === '::1') {\n"
            "        return 'DIRECT';\n"
            "    }\n"
            "    if (/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(host)) {\n"
            "        return 'DIRECT';\n"
            "    }\n"
            "    return 'PROXY 127.0.0.1:17350; DIRECT';\n"
            "}");
  auto [proxy_side, client] = socket_pair();
  ASSERT_TRUE(serve_pac(proxy_side.get(), 17350).ok());
  proxy_side.reset();
  // serve_pac adds the PAC MIME type, a one-hour max-age and a Content-Length of 264.
  EXPECT_EQ(read_all(client.get()),
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nCache-Control: "
            "max-age=3600\r\nContent-Length: 264\r\nConnection: close\r\n\r\n" +
                body);
}

// Feeds `chunks` to a head reader, one write each, and returns what it read.
Result<net::RequestHead> read_head_from(const std::vector<std::string>& chunks, std::string* rest = nullptr) {
  auto [reader_side, writer] = socket_pair();
  // Each chunk is sent as its own write with a 1 ms pause, so lines split across reads are
  // exercised; shutdown then gives the reader EOF.
  std::thread feeder([&, w = writer.get()] {
    for (const auto& c : chunks) {
      if (!net::send_all(w, c)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::shutdown(w, SHUT_WR);
  });
  net::LineReader reader(reader_side.get());
  auto head = net::read_request_head(reader);
  // The rest is whatever the reader buffered past the head plus what remains in the socket.
  if (rest && head) *rest = reader.take_buffered() + read_all(reader_side.get());
  feeder.join();
  return head;
}

TEST(RequestHead, ReadsLinesAsSentAndKeepsTheRest) {
  std::string rest;
  // "HT"/"TP" splits a token across writes; headers keep their own endings, a bare "\n" is
  // accepted, and "\r\n" alone ends the head.
  auto head = read_head_from({"GET http://x/ HT", "TP/1.1 extra\r\nHost: x\r\n", "A:  b \n\r\nBODY"}, &rest);
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->method, "GET");
  // The target is the second field, and the extra word after the version is not refused.
  EXPECT_EQ(head->target, "http://x/");
  EXPECT_EQ(head->headers, (std::vector<std::string>{"Host: x\r\n", "A:  b \n"}));
  EXPECT_EQ(rest, "BODY");
}

TEST(RequestHead, ShortLinesEndsAndCaps) {
  auto two = read_head_from({"GET /\r\n\r\n"});
  ASSERT_TRUE(two.ok());
  // A request line of only two fields is not an error, but yields an empty method.
  EXPECT_TRUE(two->method.empty());
  auto empty = read_head_from({});
  ASSERT_TRUE(empty.ok());
  // No bytes at all is likewise ok, with an empty method.
  EXPECT_TRUE(empty->method.empty());
  auto eof_in_headers = read_head_from({"GET / HTTP/1.1\r\nA: b\r\n"});
  ASSERT_TRUE(eof_in_headers.ok());
  // EOF before the blank line returns the headers read so far.
  EXPECT_EQ(eof_in_headers->headers.size(), 1u);

  auto bad_utf8 = read_head_from({"GET /\xff HTTP/1.1\r\n\r\n"});
  // Invalid UTF-8 in the head is refused.
  EXPECT_FALSE(bad_utf8.ok());

  std::vector<std::string> many{"GET / HTTP/1.1\r\n"};
  for (int i = 0; i < 101; ++i) many.push_back("X-" + std::to_string(i) + ": y\r\n");
  many.push_back("\r\n");
  auto too_many = read_head_from(many);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "request head too large");
  many.erase(many.begin() + 100, many.end() - 1);  // exactly 99 headers + request line
  EXPECT_TRUE(read_head_from(many).ok());

  // A single header line of 70 KiB exceeds the 64 KiB cap.
  std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  auto too_long = read_head_from({huge});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "request head too large");
}

// Both caps hold exactly: 100 header lines are read and 101 are not; a head of
// exactly 64 KiB (its blank line included), most of it one header line, is
// read, and one byte more is not.
TEST(RequestHead, LimitsHoldExactly) {
  const std::string request_line = "GET / HTTP/1.1\r\n";
  auto with_headers = [&](std::size_t n) {
    std::string head = request_line;
    for (std::size_t i = 0; i < n; ++i) head += "X-" + std::to_string(i) + ": y\r\n";
    return head + "\r\n";
  };
  auto of_size = [&](std::size_t total) {
    // The request line is 16 bytes and "X: \r\n\r\n" is 7, so around is 23; for 65536, 65513 'a's
    // make the head exactly 65536 bytes.
    const std::size_t around = request_line.size() + std::string("X: \r\n\r\n").size();
    return request_line + "X: " + std::string(total - around, 'a') + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string head;
    std::optional<std::size_t> headers;  // none: refused
  };
  const Case cases[] = {
      {"100 header lines", with_headers(100), 100},
      {"101 header lines", with_headers(101), std::nullopt},
      {"a head of 64 KiB", of_size(64 * 1024), 1},
      {"a head of 64 KiB and a byte", of_size(64 * 1024 + 1), std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's name.
    SCOPED_TRACE(c.name);
    auto head = read_head_from({c.head});
    if (c.headers) {
      ASSERT_TRUE(head.ok()) << head.error();
      EXPECT_EQ(head->headers.size(), *c.headers);
    } else {
      ASSERT_FALSE(head.ok());
      EXPECT_EQ(head.error(), "request head too large");
    }
  }
}

TEST(Parsing, HostPortTable) {
  struct Row {
    const char* in;
    std::uint16_t def;
    const char* host;
    std::uint16_t port;
  };
  // A missing, empty or non-numeric port gives the default, as does 65536, which exceeds 65535;
  // "+80" parses; brackets stay on IPv6 hosts, and a bare "::1" is kept whole.
  const Row rows[] = {
      {"shop:8443", 443, "shop", 8443},    {"shop", 443, "shop", 443},
      {"shop:", 443, "shop", 443},         {"shop:x", 443, "shop", 443},
      {"shop:+80", 443, "shop", 80},       {"shop:65536", 80, "shop", 80},
      {"[::1]:8080", 80, "[::1]", 8080},   {"::1", 443, "::1", 443},
      {"a.b.c:65535", 80, "a.b.c", 65535}, {"", 80, "", 80},
  };
  for (const auto& r : rows) {
    auto hp = net::split_host_port(r.in, r.def);
    EXPECT_EQ(hp.host, r.host) << r.in;
    EXPECT_EQ(hp.port, r.port) << r.in;
  }
  // IPv4 needs four parts ("1.2.3" fails); IPv6 is accepted bracketed or in full eight-group form.
  EXPECT_TRUE(net::is_ip_literal("10.1.2.3"));
  EXPECT_TRUE(net::is_ip_literal("[2001:db8::1]"));
  EXPECT_TRUE(net::is_ip_literal("2001:db8:0:0:0:0:0:1"));
  EXPECT_FALSE(net::is_ip_literal("1.2.3"));
  EXPECT_FALSE(net::is_ip_literal("shop"));
  // parse_unsigned(text, max) accepts a leading '+', rejects '-', empty input and values above max
  // ("11" > 10), and holds the full uint64 range exactly.
  EXPECT_EQ(net::parse_unsigned("+7", 10), 7u);
  EXPECT_FALSE(net::parse_unsigned("11", 10));
  EXPECT_FALSE(net::parse_unsigned("-1", 10));
  EXPECT_FALSE(net::parse_unsigned("", 10));
  EXPECT_EQ(net::parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_FALSE(net::parse_unsigned("18446744073709551616", UINT64_MAX));
}

TEST(Parsing, QuietErrorsAreCaseSensitive) {
  // Matching is on lowercase fragments: "Connection reset" with a capital fails, while
  // os_error_text for ECONNRESET and EPIPE yields quiet texts.
  EXPECT_TRUE(net::is_quiet_error("read: connection reset by peer"));
  EXPECT_TRUE(net::is_quiet_error("broken pipe"));
  EXPECT_TRUE(net::is_quiet_error("unexpected eof"));
  EXPECT_FALSE(net::is_quiet_error("Connection reset by peer"));
  EXPECT_FALSE(net::is_quiet_error("not SOCKS5"));
  EXPECT_TRUE(net::is_quiet_error(net::os_error_text(ECONNRESET)));
  EXPECT_TRUE(net::is_quiet_error(net::os_error_text(EPIPE)));
}

TEST(DaneBypass, ExactAndBounded) {
  DaneBypassSet set;
  // Entries match exactly, case included.
  set.add("Shop");
  EXPECT_TRUE(set.contains("Shop"));
  EXPECT_FALSE(set.contains("shop"));
  for (std::size_t i = 0; i < DaneBypassSet::kCapacity; ++i) set.add("h" + std::to_string(i));
  // After kCapacity further adds, only "Shop", the oldest, was evicted, while h0 through the last
  // remain.
  EXPECT_FALSE(set.contains("Shop"));  // the oldest made room
  EXPECT_TRUE(set.contains("h0"));
  EXPECT_TRUE(set.contains("h" + std::to_string(DaneBypassSet::kCapacity - 1)));
}

// SOCKS5 negotiation fed in the given pieces; returns the request or its error
// and what the proxy wrote back.
std::pair<Result<socks5::Request>, std::string> negotiate_with(const std::vector<std::string>& pieces) {
  auto [proxy_side, client] = socket_pair();
  // Pieces go out 2 ms apart, so negotiate has to read across partial arrivals.
  std::thread feeder([&, c = client.get()] {
    for (const auto& p : pieces) {
      if (!net::send_all(c, p)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::shutdown(c, SHUT_WR);
  });
  // negotiate reads the greeting, writes the method choice, then reads the request; it writes no
  // reply to the request itself.
  auto req = socks5::negotiate(proxy_side.get());
  proxy_side.reset();
  std::string back = read_all(client.get());
  feeder.join();
  return {std::move(req), back};
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST(Socks5, GreetingAndRequestSplitOrRunTogether) {
  // Request: version 5, CONNECT (1), reserved 0, type 3 (domain) of length 4 "shop", port 0x01bb =
  // 443.
  const std::string greeting = bytes({5, 1, 2});  // offers only username/password
  const std::string request = bytes({5, 1, 0, 3, 4, 's', 'h', 'o', 'p', 0x01, 0xbb});
  const std::vector<std::vector<std::string>> feeds = {
      {greeting + request},
      {greeting.substr(0, 1), greeting.substr(1), request.substr(0, 3), request.substr(3, 5),
       request.substr(8)},
  };
  for (const auto& feed : feeds) {
    auto [req, back] = negotiate_with(feed);
    ASSERT_TRUE(req.ok()) << req.error();
    EXPECT_EQ(req->host, "shop");
    EXPECT_EQ(req->port, 443);
    // The proxy picks method 0 (no authentication) even though the client offered only method 2.
    EXPECT_EQ(back, bytes({5, 0}));
  }
}

TEST(Socks5, AddressTypesAndRefusals) {
  struct Row {
    std::string request;
    const char* host;  // nullptr: an error is expected
    const char* error;
  };
  const std::string g = bytes({5, 1, 0});
  const Row rows[] = {
      {bytes({5, 1, 0, 1, 10, 0, 0, 7, 0, 80}), "10.0.0.7", nullptr},
      {bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       "2001:db8:0:0:0:0:0:1", nullptr},
      {bytes({5, 1, 0, 3, 3, 'a', 0xff, 'b', 0, 80}),
       "a\xef\xbf\xbd"
       "b",
       nullptr},
      {bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), nullptr, "unsupported SOCKS5 command"},  // BIND
      {bytes({5, 3, 0, 1, 1, 2, 3, 4, 0, 80}), nullptr, "unsupported SOCKS5 command"},  // UDP ASSOCIATE
      {bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), nullptr, "unsupported SOCKS5 command"},
      {bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), nullptr, "unsupported address type"},
      {bytes({5, 1, 0, 3, 9, 'a'}), nullptr, "unexpected eof"},
  };
  for (const auto& r : rows) {
    auto [req, back] = negotiate_with({g + r.request});
    EXPECT_EQ(back, bytes({5, 0}));  // method selection only, never a reply
    if (r.host) {
      ASSERT_TRUE(req.ok()) << req.error();
      EXPECT_EQ(req->host, r.host);
      EXPECT_EQ(req->port, 80);
    } else {
      ASSERT_FALSE(req.ok());
      EXPECT_EQ(req.error(), r.error);
    }
  }
  // A greeting with version 4 is refused before any reply, so nothing is written back.
  auto [req, back] = negotiate_with({bytes({4, 1, 0})});
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error(), "not SOCKS5");
  EXPECT_EQ(back, "");
}

}  // namespace
}  // namespace quorlane::proxy
