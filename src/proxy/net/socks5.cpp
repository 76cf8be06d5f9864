/*
 * Serves the SOCKS5 port: negotiate reads the greeting and a CONNECT request into a host and port,
 * and handle_socks5 routes the connection. Names that net::goes_to_node selects are resolved
 * first, and their failures still get a success reply followed by an error page; other hosts are
 * connected to as given, with a refusal reply on failure. On port 443, names are intercepted:
 * blockchain names pass a DANE check, others a root check, and both then reach
 * handle_socks5_icann_relay, which mints a leaf for the browser and relays. Everything else is
 * relayed as plain bytes.
 */
#include "proxy/net/socks5.h"

#include <cstdio>

#include "proxy/ca.h"
#include "proxy/dane.h"
#include "proxy/dns.h"
#include "proxy/icann.h"
#include "proxy/net/connect.h"
#include "proxy/net/dane_bypass.h"
#include "proxy/net/error_pages.h"
#include "proxy/net/naming.h"
#include "proxy/net/net_io.h"
#include "proxy/net/proxy_env.h"
#include "proxy/net/tls_relay.h"
#include "proxy/tls.h"
#include "util/log.h"
#include "util/utf8.h"

namespace quorlane::proxy {

using net::Millis;

namespace socks5 {

// Every read goes through the deadline when one is given, so a slow client cannot stretch the
// negotiation past it.
Result<Request> negotiate(int client, std::optional<net::Deadline> by) {
  auto read = [&](void* into, std::size_t n) {
    char* out = static_cast<char*>(into);
    return by ? by->recv_exact(client, out, n) : net::recv_exact(client, out, n);
  };
  unsigned char hello[2];
  if (auto s = read(hello, 2); !s) return err(s.error());
  if (hello[0] != 5) return err("not SOCKS5");
  // hello[1] is a single byte, so at most 255 method bytes follow; they are read and ignored, and
  // no authentication is selected whatever was offered.
  char methods[255];
  if (auto s = read(methods, hello[1]); !s) return err(s.error());
  if (auto s = net::send_all(client, std::string_view(kMethodSelection, sizeof kMethodSelection)); !s)
    return err(s.error());

  unsigned char head[4];
  if (auto s = read(head, 4); !s) return err(s.error());
  // Only command 1, CONNECT, is accepted; the reserved byte head[2] is not looked at.
  if (head[0] != 5 || head[1] != 1) return err("unsupported SOCKS5 command");
  Request req;
  req.address_type = head[3];
  switch (head[3]) {
    case 1: {
      unsigned char a[4];
      if (auto s = read(a, 4); !s) return err(s.error());
      req.host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                 std::to_string(a[3]);
      break;
    }
    case 3: {
      unsigned char len = 0;
      if (auto s = read(&len, 1); !s) return err(s.error());
      // The length byte caps a name at 255 bytes; the name is passed through utf8::lossy before it
      // becomes the host.
      std::string name(len, '\0');
      if (auto s = read(name.data(), len); !s) return err(s.error());
      req.host = utf8::lossy(name);
      break;
    }
    case 4: {
      unsigned char a[16];
      if (auto s = read(a, 16); !s) return err(s.error());
      char group[8];
      for (int i = 0; i < 8; ++i) {
        // Each group is two bytes, high byte first, printed in hex without leading zeros and with
        // no :: shortening, so the loopback address becomes 0:0:0:0:0:0:0:1.
        std::snprintf(group, sizeof group, "%x", (a[2 * i] << 8) | a[2 * i + 1]);
        if (i) req.host += ':';
        req.host += group;
      }
      break;
    }
    default:
      return err("unsupported address type");
  }
  unsigned char port[2];
  if (auto s = read(port, 2); !s) return err(s.error());
  // Network byte order: bytes 0x01 0xBB give port 443.
  req.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  return req;
}

}  // namespace socks5

namespace {

// Sent on error paths too, so the client reads an error page through a tunnel it takes as open.
Status send_success(int client) {
  return net::send_all(client, std::string_view(socks5::kSuccessReply, sizeof socks5::kSuccessReply));
}

// A page for the client: inside TLS on port 443, plain HTTP elsewhere.
Status serve_socks_page(int client, const ProxyEnv& env, const std::string& host, std::uint16_t port,
                        error_pages::Page which, std::string_view link = {}) {
  auto page = error_pages::make_page(which, host, link);
  if (port == 443) {
    return error_pages::serve_socks_error_page(client, env.timings, *env.ca, host, page.badge, page.heading,
                                               page.body);
  }
  return error_pages::serve_http_error(client, env.timings, page.badge, page.heading, page.body);
}

}  // namespace

Status handle_socks5_icann_relay(int client, tls::Connection& upstream, const ProxyEnv& env,
                                 const std::string& host) {
  auto minted = ca::cached_mint(*env.ca, host);
  if (!minted) return err(minted.error());
  auto browser = tls::Connection::server((*minted)->server, client);
  if (!browser) return err(browser.error().message);
  // The browser handshake runs only after the caller's upstream handshake succeeded, so the minted
  // leaf is shown only for a host that passed its check.
  if (auto hs = browser->handshake(); !hs) return err(hs.error().message);
  // A browser that stops reading for a while (a paused download) is waited
  // for this long before the relay gives up on it.
  browser->set_write_wait(env.timings.socks_relay_write);
  net::tls_relay(*browser, upstream);
  return {};
}

namespace {

Status icann_intercept(int client, int up, const ProxyEnv& env, const std::string& host) {
  if (auto s = net::set_timeouts(up, env.timings.icann_upstream_io, env.timings.icann_upstream_io); !s)
    return s;
  // A configured env.icann_tls takes precedence over the process-wide built-in roots; if neither
  // is available the client gets the SSL error page.
  const tls::ClientConfig* config = env.icann_tls.get();
  if (!config) {
    const auto& builtin = net::builtin_roots_config();
    if (!builtin) {
      say("SOCKS5: TLS init failed for " + host + ": " + builtin.error());
      return serve_socks_page(client, env, host, 443, error_pages::Page::SslError);
    }
    config = &*builtin;
  }
  auto upstream = tls::Connection::client(*config, up, host);
  if (!upstream) {
    say("SOCKS5: TLS init failed for " + host + ": " + upstream.error().message);
    return serve_socks_page(client, env, host, 443, error_pages::Page::SslError);
  }
  if (auto hs = upstream->handshake(); !hs) {
    const auto& e = hs.error();
    // Read and timeout failures count as SSL errors, init and protocol failures as an invalid
    // certificate; a write failure is returned with no page, and a peer closing mid-handshake ends
    // quietly.
    switch (e.kind) {
      case tls::ErrorKind::read:
      case tls::ErrorKind::timeout:
        say("SOCKS5: TLS read error for " + host + ": " + e.message);
        return serve_socks_page(client, env, host, 443, error_pages::Page::SslError);
      case tls::ErrorKind::init:
      case tls::ErrorKind::protocol:
        say("SOCKS5: TLS cert invalid for " + host + ": " + e.message);
        return serve_socks_page(client, env, host, 443, error_pages::Page::CertificateError);
      case tls::ErrorKind::write:
        return err(e.message);
      case tls::ErrorKind::closed:
        return {};
    }
  }
  say_step(env, "SOCKS5: TLS valid for " + host + ", relaying");
  upstream->set_write_wait(env.timings.icann_upstream_io);
  return handle_socks5_icann_relay(client, *upstream, env, host);
}

}  // namespace

Status handle_socks5_tls(int client, int up, const ProxyEnv& env, const std::string& host) {
  if (auto s = net::set_timeouts(up, env.timings.dane_upstream_io, env.timings.dane_upstream_io); !s)
    return s;
  std::vector<dns::TlsaRecord> tlsa;
  // The host is resolved again here only for its TLSA records; a failed resolution leaves the list
  // empty.
  auto again = dns::resolve_full(host);
  if (auto* r = std::get_if<dns::ResolvedName>(&again)) tlsa = std::move(r->tlsa);

  const auto& config = net::accept_all_config();
  // Init failures here end the connection silently after the success reply, where icann_intercept
  // serves a page.
  if (!config) {
    say("SOCKS5 TLS init failed: " + config.error());
    return {};
  }
  auto upstream = tls::Connection::client(*config, up, host);
  if (!upstream) {
    say("SOCKS5 TLS init failed: " + upstream.error().message);
    return {};
  }
  // As on the CONNECT path: only a session whose certificate still matches.
  std::optional<dane::PeerCertificate> offered;
  bool offered_valid = false;
  // The callback records the offered certificate and its verdict against the fresh TLSA records,
  // so the same leaf is not validated twice below.
  upstream->resume_through(env.upstream_sessions, [&](std::span<const std::uint8_t> cert) {
    offered = dane::PeerCertificate::from_tls({cert.begin(), cert.end()});
    offered_valid = dane::validate(*offered, tlsa);
    return offered_valid;
  });
  if (auto hs = upstream->handshake(); !hs) {
    if (hs.error().kind == tls::ErrorKind::closed) return {};
    return err(hs.error().message);
  }
  const dane::PeerCertificate leaf = dane::PeerCertificate::from_tls(upstream->peer_leaf_der());
  // A host in DANE_BYPASS is relayed even when validation fails; the verdict is still logged.
  const bool bypass = DANE_BYPASS.contains(host);
  // The callback's verdict is reused only when the handshake's leaf has the same DER; otherwise,
  // as when no session was offered, the leaf is validated now.
  const bool valid = offered && leaf.der == offered->der ? offered_valid : dane::validate(leaf, tlsa);
  say_step(env, "SOCKS5 DANE " + host + ": " + (valid ? "PASS" : "FAIL") + " (tlsa: " +
                    std::to_string(tlsa.size()) + ", bypass: " + (bypass ? "true" : "false") + ")");
  // An empty TLSA list, including one left by a failed resolution, selects NoDaneRecord; a list
  // that does not match selects DaneValidationFailed.
  if (!valid && !bypass) {
    return serve_socks_page(
        client, env, host, 443,
        tlsa.empty() ? error_pages::Page::NoDaneRecord : error_pages::Page::DaneValidationFailed,
        bypass_link(env.http_port, host));
  }
  upstream->set_write_wait(env.timings.socks_relay_write);
  return handle_socks5_icann_relay(client, *upstream, env, host);
}

Status handle_socks5(int client, const ProxyEnv& env) {
  say_step(env, "SOCKS5: new connection");
  const Millis io = env.timings.socks_client_io;
  if (auto s = net::set_timeouts(client, io, io); !s) return s;
  // The greeting and the request arrive whole by the deadline, however slowly.
  auto req = socks5::negotiate(client, net::Deadline(env.timings.head_deadline));
  if (!req) return err(req.error());
  const std::string& host = req->host;
  const std::uint16_t port = req->port;
  say("SOCKS5 " + host + ":" + std::to_string(port));

  // Address literals of any address type are connected to as they are.
  const bool blockchain = net::goes_to_node(host);
  std::string target = host;
  if (blockchain) {
    auto resolved = dns::resolve_full(host);
    if (const auto* e = std::get_if<dns::ResolveError>(&resolved)) {
      say_step(env, "SOCKS5: " + host + ": " + net::badge_for(*e));
      if (auto s = send_success(client); !s) return s;
      return serve_socks_page(client, env, host, port, net::page_for(*e));
    }
    auto picked = net::pick_address(std::get<dns::ResolvedName>(resolved));
    if (!picked) {
      say_step(env, "SOCKS5: connect failed " + host + ":" + std::to_string(port) + ": no address");
      if (auto s = send_success(client); !s) return s;
      return serve_socks_page(client, env, host, port, error_pages::Page::ConnectionFailed);
    }
    // The picked address replaces the name for connecting only; pages and TLS still use the name.
    target = *picked;
    say_step(env, "SOCKS5: " + host + " -> " + target);
  }

  auto upstream = net::connect_tcp(target, port, std::nullopt);
  if (!upstream) {
    say("SOCKS5: connect failed " + target + ":" + std::to_string(port) + ": " + upstream.error());
    // A blockchain name still gets a page; any other host gets the refusal reply, whose send
    // failure is ignored, and the connection closes.
    if (blockchain) {
      if (auto s = send_success(client); !s) return s;
      return serve_socks_page(client, env, host, port, error_pages::Page::ConnectionFailed);
    }
    (void)net::send_all(client, std::string_view(socks5::kRefusalReply, sizeof socks5::kRefusalReply));
    return {};
  }
  if (auto s = send_success(client); !s) return s;
  int up = upstream->get();
  // An IP literal on 443 is not intercepted and falls through to the plain relay, as does any port
  // but 443.
  if (port == 443 && blockchain) return handle_socks5_tls(client, up, env, host);
  if (port == 443 && !net::is_ip_literal(host)) return icann_intercept(client, up, env, host);

  // Long-lived plain connections keep flowing: no read timeout on either side.
  if (auto s = net::set_timeouts(client, Millis(0), io); !s) return s;
  net::relay_plain_each_way(client, up);
  return {};
}

}  // namespace quorlane::proxy
