#pragma once
// The proxy's explanatory error pages: one template, nine pages, and the three
// ways of delivering them (plain HTTP, inside TLS after CONNECT, inside TLS
// after a SOCKS5 success reply).
#include <string>
#include <string_view>

#include "core/runtime_context.h"
#include "util/result.h"

namespace quorlane::proxy {
class CertAuthority;
}

namespace quorlane::proxy::error_pages {

enum class Page {
  ConnectionFailed,
  NameNotFound,
  NoRecords,
  NoWebsite,
  DnsError,
  NoDaneRecord,
  DaneValidationFailed,
  CertificateError,
  SslError,
};

struct ErrorPage {
  std::string badge;
  std::string heading;
  std::string body;  // markup; inserted values already escaped
};

// &, <, >, " and ' as character references.
std::string html_escape(std::string_view text);

// The page for a failure, with the host (and, for the two DANE pages, the
// bypass link) escaped into its body.
ErrorPage make_page(Page page, std::string_view host, std::string_view bypass_link = {});

// The whole one-line HTML document.
std::string render(std::string_view badge, std::string_view heading, std::string_view body);

// The document in its 200 answer with Content-Length and Connection: close.
std::string frame(std::string_view html);

// Plain HTTP answer: takes up a request the client already sent (one read of up
// to 4096 bytes, waiting page_request_wait), then writes the framed page.
Status serve_http_error(int client, const ProxyTimings& t, std::string_view badge, std::string_view heading,
                        std::string_view body);

// After CONNECT: mints a leaf for the host, answers "200 Connection Established",
// completes the browser's TLS handshake and writes the page inside TLS.
// `early` holds what the browser sent behind its CONNECT head without waiting
// for the answer (the start of its handshake).
Status serve_error_page(int client, const ProxyTimings& t, const CertAuthority& ca, const std::string& host,
                        std::string_view badge, std::string_view heading, std::string_view body,
                        std::string_view early = {});

// The same after a SOCKS5 success reply (no 200 answer of its own).
Status serve_socks_error_page(int client, const ProxyTimings& t, const CertAuthority& ca,
                              const std::string& host, std::string_view badge, std::string_view heading,
                              std::string_view body);

}  // namespace quorlane::proxy::error_pages
