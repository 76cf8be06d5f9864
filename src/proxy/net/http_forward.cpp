/*
 * Forwards one plain-HTTP proxy request. Blockchain names are resolved through the node, and other
 * hosts are connected to by name as given. The request line is rewritten to origin form with the
 * client's Host replaced and Connection: close added. The body is relayed in the client's own
 * framing, and the upstream's answer is copied back until either side ends. Lookup and connect
 * failures get a plain error page in place of a proxied answer.
 */
#include "proxy/net/http_forward.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include "proxy/dns.h"
#include "proxy/net/error_pages.h"
#include "proxy/net/naming.h"
#include "proxy/net/net_io.h"
#include "proxy/net/proxy_env.h"
#include "util/text.h"

namespace quorlane::proxy {

using net::Millis;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Relays a chunked request body as received, chunk by chunk, so that nothing is
// held whole and the upstream sees exactly the client's framing.
Status relay_chunked(net::LineReader& reader, int upstream) {
  constexpr std::size_t kLineLimit = 4096;
  char buf[16384];
  for (;;) {
    auto size_line = reader.read_line(kLineLimit);
    if (!size_line) return err(size_line.error());
    if (size_line->empty()) return err("unexpected eof in chunked request body");
    if (auto s = net::send_all(upstream, *size_line); !s) return s;
    // Chunk extensions after ';' are cut off only for parsing; the full size line has already gone
    // upstream unchanged.
    std::string_view digits = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
    // At most 15 hex digits keeps size below 2^60, so size * 16 cannot overflow. For example, "1a"
    // gives 26.
    if (digits.empty() || digits.size() > 15) return err("malformed chunk size");
    std::uint64_t size = 0;
    for (char c : digits) {
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) return err("malformed chunk size");
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    // The zero-size last chunk ends the data. Its line is already forwarded, and the trailer
    // follows.
    if (size == 0) break;
    // The chunk's data and the line ending after it.
    for (std::uint64_t left = size; left > 0;) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf));
      if (auto s = reader.read_exact(buf, want); !s) return s;
      if (auto s = net::send_all(upstream, std::string_view(buf, want)); !s) return s;
      left -= want;
    }
    auto crlf = reader.read_line(kLineLimit);
    if (!crlf) return err(crlf.error());
    if (auto s = net::send_all(upstream, *crlf); !s) return s;
  }
  // Trailer fields, then the empty line that ends the body.
  for (std::size_t lines = 0;; ++lines) {
    // The count allows kMaxHeaderLines + 1 lines, the final blank one included. This keeps an
    // endless trailer from holding the relay open.
    if (lines > net::kMaxHeaderLines) return err("request trailer too large");
    auto line = reader.read_line(kLineLimit);
    if (!line) return err(line.error());
    // read_line returns an empty string only at end of input. A blank line still carries its line
    // ending, so it is only empty once trimmed, and that is the end of the body.
    if (line->empty()) return err("unexpected eof in chunked request body");
    if (auto s = net::send_all(upstream, *line); !s) return s;
    if (trim(*line).empty()) return {};
  }
}

// Only the last coding in a Transfer-Encoding value counts: "gzip, chunked" is chunked, but
// "chunked, gzip" is not. The header is lowered first, so "Chunked" matches too, and 18 is the
// length of "transfer-encoding:".
bool is_chunked(const std::vector<std::string>& headers) {
  for (const auto& h : headers) {
    std::string lower = net::ascii_lower(h);
    if (!starts_with(lower, "transfer-encoding:")) continue;
    std::string_view value = trim(std::string_view(lower).substr(18));
    auto comma = value.rfind(',');
    if (trim(comma == std::string_view::npos ? value : value.substr(comma + 1)) == "chunked") return true;
  }
  return false;
}

}  // namespace

Status handle_http(int client, const ProxyEnv& env, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, net::LineReader& reader) {
  std::string_view url = target;
  if (starts_with(url, "http://")) url.remove_prefix(7);
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  net::HostPort hp = net::split_host_port(authority, 80);
  const std::string& host = hp.host;

  std::string address = host;
  // Only node names are resolved here. A resolve error maps to its page through page_for, and
  // pick_address finding nothing gives ConnectionFailed.
  if (net::goes_to_node(host)) {
    auto resolved = dns::resolve_full(host);
    if (const auto* e = std::get_if<dns::ResolveError>(&resolved)) {
      auto page = error_pages::make_page(net::page_for(*e), host);
      return error_pages::serve_http_error(client, env.timings, page.badge, page.heading, page.body);
    }
    auto picked = net::pick_address(std::get<dns::ResolvedName>(resolved));
    if (!picked) {
      auto page = error_pages::make_page(error_pages::Page::ConnectionFailed, host);
      return error_pages::serve_http_error(client, env.timings, page.badge, page.heading, page.body);
    }
    address = *picked;
  }
  auto upstream = net::connect_tcp(address, hp.port, std::nullopt);
  if (!upstream) {
    auto page = error_pages::make_page(error_pages::Page::ConnectionFailed, host);
    return error_pages::serve_http_error(client, env.timings, page.badge, page.heading, page.body);
  }
  int up = upstream->get();
  const Millis io = env.timings.forward_upstream_io;
  if (auto s = net::set_timeouts(up, io, io); !s) return s;

  const bool chunked = is_chunked(headers);
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  bool had_host = false;
  std::optional<std::uint64_t> content_length;
  bool saw_length = false;
  for (const auto& h : headers) {
    std::string lower = net::ascii_lower(h);
    if (starts_with(lower, "host:")) {
      // The client's Host line is replaced by the host taken from the request target, so the
      // upstream sees the name the proxy connected for.
      out += "Host: " + host + "\r\n";
      had_host = true;
      continue;
    }
    // The client's Connection and Proxy-Connection lines are dropped. A single Connection: close
    // goes at the end so the upstream closes after its answer, which is what ends the copy loop
    // below.
    if (starts_with(lower, "connection:") || starts_with(lower, "proxy-connection:")) continue;
    if (starts_with(lower, "content-length:")) {
      // Only the first Content-Length header sets the body length.
      if (!saw_length) {
        saw_length = true;
        std::string_view value = std::string_view(h).substr(h.find(':') + 1);
        content_length = net::parse_unsigned(trim(value.substr(0, value.find(':'))), UINT64_MAX);
      }
      // With chunked framing the length is not the body's (RFC 9112 6.3): a
      // proxy forwards one framing only.
      if (chunked) continue;
    }
    out += h;
  }
  if (!had_host) out += "Host: " + host + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (auto s = net::send_all(up, out); !s) return s;

  if (chunked) {
    if (auto s = relay_chunked(reader, up); !s) return s;
  } else if (content_length && *content_length > 0) {
    char buf[16384];
    for (std::uint64_t left = *content_length; left > 0;) {
      // At most the bytes still owed are asked for, so nothing past the body is consumed. A zero
      // read before the length is met is an error.
      auto got = reader.read_some(buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf)));
      if (!got) return err(got.error());
      if (*got == 0) return err("unexpected eof in request body");
      if (auto s = net::send_all(up, std::string_view(buf, *got)); !s) return s;
      left -= *got;
    }
  }

  // The answer is copied unparsed until upstream EOF or any error. A failure here ends the copy,
  // but the call still reports success.
  char buf[16384];
  for (;;) {
    auto got = net::recv_some(up, buf, sizeof buf);
    if (!got || *got == 0) break;
    if (!net::send_all(client, std::string_view(buf, *got))) break;
  }
  return {};
}

}  // namespace quorlane::proxy
