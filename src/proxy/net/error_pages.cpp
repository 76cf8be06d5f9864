/*
 * Builds the proxy's error pages from one styled HTML template and delivers them either as plain
 * HTTP or inside TLS on a leaf minted for the host. make_page chooses the badge, heading and body
 * text; render fills the template; frame wraps it in a 200 answer. Each serve function first takes
 * up the browser's request, then writes the framed page, then drains and closes its writing side.
 * CONNECT and SOCKS5 share serve_in_tls, which differs between them only in whether a 200
 * Connection Established line goes first and in the log line.
 */
#include "proxy/net/error_pages.h"

#include "proxy/ca.h"
#include "proxy/net/net_io.h"
#include "proxy/tls.h"
#include "util/log.h"

namespace quorlane::proxy::error_pages {

// Each of the five characters becomes a character reference, so "a<b" becomes "a&lt;b". All other
// bytes, non-ASCII ones included, pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
std::string strong(std::string_view host) { return "<strong>" + html_escape(host) + "</strong>"; }

// The link is escaped like the host. Its '&' separators become "&amp;", and a '"' cannot close the
// href value; the browser decodes these back when the link is followed.
std::string proceed_link(std::string_view link) {
  return "<br><br><a href=\"" + html_escape(link) + "\" style=\"color:#60a5fa\">Proceed anyway</a>";
}
}  // namespace

// Only the two DANE pages use the link; every other page ignores it.
ErrorPage make_page(Page page, std::string_view host, std::string_view link) {
  switch (page) {
    case Page::ConnectionFailed:
      return {"CONNECTION FAILED", "No Response", "The server for " + strong(host) + " did not respond."};
    case Page::NameNotFound:
      return {"NAME NOT FOUND", "Name Not Found",
              "The name " + strong(host) + " is not registered on the Quorlane blockchain."};
    case Page::NoRecords:
      return {"NO RECORDS", "No DNS Records",
              "The name " + strong(host) + " is registered but has no DNS records configured."};
    case Page::NoWebsite:
      return {"NO WEBSITE", "No Website Records",
              "The name " + strong(host) +
                  " has DNS records but no A, AAAA, or CNAME record pointing to a website."};
    case Page::DnsError:
      return {"DNS ERROR", "DNS Lookup Failed",
              "Could not resolve " + strong(host) + ". The node may still be syncing."};
    case Page::NoDaneRecord:
      return {
          "NO DANE RECORD", "Connection Not Verified",
          strong(host) + " has no TLSA record, so the certificate cannot be verified." + proceed_link(link)};
    case Page::DaneValidationFailed:
      return {"DANE VALIDATION FAILED", "Connection Not Secure",
              "The certificate presented by " + strong(host) + " does not match its on-chain TLSA record." +
                  proceed_link(link)};
    case Page::CertificateError:
      return {"CERTIFICATE ERROR", "Certificate Not Valid",
              "The SSL certificate for " + strong(host) + " is not valid. The connection has been blocked."};
    case Page::SslError:
      return {"SSL ERROR", "Secure Connection Failed",
              "Could not establish a secure connection to " + strong(host) + "."};
  }
  // Reached only for a value outside the enum, which yields a page whose three fields are all
  // empty.
  return {};
}

// Badge, heading and body are inserted unescaped, exactly as given. The bodies that make_page
// produces already carry escaped values.
std::string render(std::string_view badge, std::string_view heading, std::string_view body) {
  std::string out =
      "<html><head><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>quorlane-error</title><style>"
      "html,body{height:100%;margin:0}"
      "body{font-family:-apple-system,sans-serif;background:#09090b;color:#e4e4e7;display:flex;"
      "align-items:center;justify-content:center;text-align:center;padding:24px;box-sizing:border-box}"
      ".box{max-width:360px}"
      "h2{color:#f87171;font-size:18px;margin:0 0 12px}"
      "p{font-size:14px;color:#a1a1aa;line-height:1.5;margin:0}"
      ".badge{display:inline-block;background:#7f1d1d;color:#fca5a5;font-size:11px;padding:2px 8px;"
      "border-radius:4px;margin-bottom:16px;font-weight:600}"
      "</style></head><body><div class=\"box\"><div class=\"badge\">";
  out += badge;
  out += "</div><h2>";
  out += heading;
  out += "</h2><p>";
  out += body;
  out += "</p></div></body></html>";
  return out;
}

std::string frame(std::string_view html) {
  // Content-Length counts bytes, which is what std::string::size gives for UTF-8 text.
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                    std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n";
  out += html;
  return out;
}

Status serve_http_error(int client, const ProxyTimings& t, std::string_view badge, std::string_view heading,
                        std::string_view body) {
  // The read waits at most page_request_wait, and its result is ignored. A client that has sent
  // nothing yet still gets the page once the wait runs out.
  if (auto s = net::set_read_timeout(client, t.page_request_wait); !s) return s;
  char discard[4096];
  (void)net::recv_some(client, discard, sizeof discard);
  if (auto s = net::send_all(client, frame(render(badge, heading, body))); !s) return s;
  net::drain_and_close_write(client, t.page_drain_wait);
  return {};
}

namespace {

// The page inside a TLS connection for the host, on a leaf the browser trusts.
Status serve_in_tls(int client, const ProxyTimings& t, const CertAuthority& ca, const std::string& host,
                    std::string_view badge, std::string_view heading, std::string_view body,
                    bool after_connect, std::string_view line, std::string_view early) {
  // Minting happens before the 200 answer. A mint failure therefore returns an error while the
  // client is still waiting for its CONNECT reply, rather than after a tunnel has been promised.
  auto minted = ca::cached_mint(ca, host);
  if (!minted) return err(minted.error());
  if (after_connect) {
    if (auto s = net::send_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n"); !s) return s;
  }
  auto browser = tls::Connection::server((*minted)->server, client);
  if (!browser)
    return err(after_connect ? "server conn: " + browser.error().message : browser.error().message);
  // Bytes already taken off the socket behind the CONNECT head hold the start of the ClientHello.
  // Without feeding them in, the handshake would wait for data the socket no longer has.
  browser->feed_early(early);
  if (auto hs = browser->handshake(); !hs) return err(hs.error().message);
  // Take up the browser's request first, as the plain answer does: a browser
  // that finds an answer waiting before it has asked treats the connection
  // as dead and shows its own error instead of the page.
  (void)net::set_read_timeout(client, t.page_request_wait);
  // One read of up to 4096 bytes takes up the request. Both its content and any failure are
  // ignored.
  std::uint8_t request[4096];
  (void)browser->read(request);
  // The page is best effort from here: the browser may have gone already.
  (void)browser->write_all(frame(render(badge, heading, body)));
  (void)browser->flush();
  // Whatever else the browser sent is still unread; see drain_and_close_write.
  net::drain_and_close_write(client, t.page_drain_wait);
  // The log line is written only after the handshake succeeded; every earlier failure returns its
  // error instead.
  say(std::string(line) + host + ": " + std::string(badge));
  return {};
}

}  // namespace

Status serve_error_page(int client, const ProxyTimings& t, const CertAuthority& ca, const std::string& host,
                        std::string_view badge, std::string_view heading, std::string_view body,
                        std::string_view early) {
  // after_connect is true here: the client sent CONNECT, so it needs the 200 line before TLS
  // starts.
  return serve_in_tls(client, t, ca, host, badge, heading, body, true, "CONNECT: served error page for ",
                      early);
}

Status serve_socks_error_page(int client, const ProxyTimings& t, const CertAuthority& ca,
                              const std::string& host, std::string_view badge, std::string_view heading,
                              std::string_view body) {
  // No 200 line and no early bytes: a SOCKS5 success reply comes before this call, and the
  // handshake is read straight from the socket.
  return serve_in_tls(client, t, ca, host, badge, heading, body, false, "SOCKS5: served error page for ", {});
}

}  // namespace quorlane::proxy::error_pages
