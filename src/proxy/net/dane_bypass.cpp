/*
 * Holds the hosts whose failed DANE check the user chose to pass, the per-process token that
 * proves a bypass link came from the proxy's own error page, and the HTTP route that checks that
 * token. On success the route adds the host to the set and redirects the browser to the site.
 * Connection threads share the set, and every access takes its mutex. The token is made on the
 * first call and reused by both the link builder and the route.
 */
#include "proxy/net/dane_bypass.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cstdio>

#include "proxy/net/net_io.h"
#include "util/log.h"
#include "util/text.h"

namespace quorlane::proxy {

DaneBypassSet DANE_BYPASS;

bool DaneBypassSet::contains(const std::string& host) {
  std::lock_guard g(m_);
  return hosts_.count(host) != 0;
}

void DaneBypassSet::add(const std::string& host) {
  std::lock_guard g(m_);
  // A host already present returns here, so order_ holds each host once. Eviction therefore goes
  // by first insertion, not by last use: with kCapacity 4096, the 4097th distinct host pushes out
  // the first.
  if (!hosts_.insert(host).second) return;
  order_.push_back(host);
  if (order_.size() > kCapacity) {
    hosts_.erase(order_.front());
    order_.pop_front();
  }
}

const std::string& bypass_token() {
  static const std::string token = [] {
    unsigned char raw[16];
    std::size_t have = 0;
    // getrandom may return fewer bytes than asked, or fail. The loop retries until all 16 bytes
    // are filled, which gives a 32-character hex token.
    while (have < sizeof raw) {
      ssize_t n = ::getrandom(raw + have, sizeof raw - have, 0);
      if (n > 0) have += static_cast<std::size_t>(n);
    }
    std::string hex;
    char b[3];
    for (unsigned char c : raw) {
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    return hex;
  }();
  return token;
}

std::string bypass_link(std::uint16_t http_port, std::string_view host) {
  return "http://127.0.0.1:" + std::to_string(http_port) +
         "/.quorlane/dane-bypass?host=" + std::string(host) + "&token=" + bypass_token();
}

namespace {

// The query parameter `name=` of a target, up to the next '&'.
std::string_view query_value(std::string_view target, std::string_view name) {
  std::size_t at = 0;
  for (;;) {
    at = target.find(name, at);
    if (at == std::string_view::npos) return {};
    // A match counts only directly after '?' or '&'. With name "token=", a parameter such as
    // "xtoken=" is passed over and the search resumes after it.
    if (at > 0 && (target[at - 1] == '?' || target[at - 1] == '&')) break;
    at += name.size();
  }
  std::string_view rest = target.substr(at + name.size());
  return rest.substr(0, rest.find('&'));
}

bool token_matches(std::string_view given) {
  const std::string& want = bypass_token();
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The size check must come first,
  // because the compare reads exactly want.size() bytes of the given text.
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

Status serve_bypass_refused(int client) {
  const std::string body =
      "<html><head><title>quorlane-error</title></head><body><p>This DANE bypass link is not valid. Open the "
      "site again and use the link on its error page.</p></body></html>";
  return net::send_all(
      client, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

std::optional<Status> serve_dane_bypass(int client, const std::string& target, const std::string& origin) {
  const std::string bypass_path = "/.quorlane/dane-bypass?host=";
  // Both the origin form "/.quorlane/dane-bypass?host=" and the absolute form starting with origin
  // are accepted. A target with an empty host falls through to nullopt, so other routes may still
  // handle it.
  if (target.starts_with(bypass_path) || target.starts_with(origin + bypass_path)) {
    std::string_view after = std::string_view(target).substr(target.find("host=") + 5);
    std::string host(trim(after.substr(0, after.find('&'))));
    if (!host.empty()) {
      if (!token_matches(query_value(target, "token="))) {
        say("DANE bypass refused (no valid token) for: " + host);
        return serve_bypass_refused(client);
      }
      say("DANE bypass accepted for: " + host);
      DANE_BYPASS.add(host);
      return net::send_all(client, "HTTP/1.1 302 Found\r\nLocation: https://" + host +
                                       "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }
  return std::nullopt;
}

}  // namespace quorlane::proxy
