#include "proxy/net/connect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <system_error>
#include <thread>

#include "proxy/ca.h"
#include "proxy/dane.h"
#include "proxy/dns.h"
#include "proxy/net/dane_bypass.h"
#include "proxy/net/error_pages.h"
#include "proxy/net/naming.h"
#include "proxy/net/net_io.h"
#include "proxy/net/proxy_env.h"
#include "proxy/net/tls_relay.h"
#include "proxy/tls.h"
#include "util/log.h"

namespace quorlane::proxy {

namespace net {

namespace {
void copy_until_end(int from, int to) {
  char buf[65536];
  for (;;) {
    auto got = recv_some(from, buf, sizeof buf);
    if (!got || *got == 0) return;
    if (!send_all(to, std::string_view(buf, *got))) return;
  }
}

// Copies both ways, the upstream-to-client direction on a thread of its own.
// The end of a direction shuts the other socket down as `how` says.
void relay_both_ways(int client, int upstream, int how) {
  std::thread back;
  try {
    back = std::thread([client, upstream, how] {
      copy_until_end(upstream, client);
      ::shutdown(client, how);
    });
  } catch (const std::system_error&) {
    // No thread for the second direction: the tunnel cannot work, so end it
    // rather than leave the client waiting for an answer that never comes.
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
    return;
  }
  copy_until_end(client, upstream);
  ::shutdown(upstream, how);
  back.join();
}

}  // namespace

void relay_plain(int client, int upstream) { relay_both_ways(client, upstream, SHUT_RDWR); }

// The client has said all it will once its direction ends; the upstream may
// still be answering.
void relay_plain_each_way(int client, int upstream) { relay_both_ways(client, upstream, SHUT_WR); }

}  // namespace net

namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

Status tunnel_direct(int client, const std::string& host, std::uint16_t port, const ProxyTimings& t,
                     const std::string& buffered) {
  auto upstream = net::connect_tcp(host, port, t.tunnel_connect);
  if (!upstream) {
    // A name the system cannot resolve gets no answer at all, only the error line.
    if (upstream.error().rfind(net::kLookupFailed, 0) == 0) return err(upstream.error());
    (void)net::send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return err("tunnel_direct: connect to " + host + ":" + std::to_string(port) + " failed");
  }
  int up = upstream->get();
  if (auto s = net::set_timeouts(up, t.tunnel_read, t.tunnel_write); !s) return s;
  if (auto s = net::set_timeouts(client, t.tunnel_read, t.tunnel_write); !s) return s;
  if (auto s = net::send_all(client, kEstablished); !s) return s;
  if (!buffered.empty()) {
    if (auto s = net::send_all(up, buffered); !s) return s;
  }
  net::relay_plain(client, up);
  return {};
}

// `early` is what the client sent right behind its CONNECT head: the start of
// its TLS handshake.
Status serve_page(int client, const ProxyEnv& env, const std::string& host, const std::string& early,
                  error_pages::Page which, std::string_view link = {}) {
  auto page = error_pages::make_page(which, host, link);
  return error_pages::serve_error_page(client, env.timings, *env.ca, host, page.badge, page.heading,
                                       page.body, early);
}

std::string_view resolve_line(dns::ResolveError e) {
  switch (e) {
    case dns::ResolveError::NotRegistered:
      return "CONNECT: name not registered: ";
    case dns::ResolveError::NoRecords:
      return "CONNECT: no records: ";
    case dns::ResolveError::NoWebsite:
      return "CONNECT: no website records: ";
    case dns::ResolveError::LookupFailed:
      return "CONNECT: DNS query failed for ";
  }
  return "CONNECT: DNS query failed for ";
}

// The server's certificate: the one already taken apart for the session
// check when the handshake resumed that session, else the one it presented.
dane::PeerCertificate judged_leaf(const tls::Connection& upstream,
                                  const std::optional<dane::PeerCertificate>& offered) {
  std::vector<std::uint8_t> der = upstream.peer_leaf_der();
  if (offered && upstream.resumed() && der == offered->der) return *offered;
  return dane::PeerCertificate::from_tls(std::move(der));
}

Status intercept(int client, const std::string& host, std::uint16_t port, const ProxyEnv& env,
                 const std::string& early) {
  say("CONNECT " + host + ":" + std::to_string(port));
  auto resolved_or = dns::resolve_full(host);
  if (const auto* e = std::get_if<dns::ResolveError>(&resolved_or)) {
    say_step(env, std::string(resolve_line(*e)) + host);
    return serve_page(client, env, host, early, net::page_for(*e));
  }
  const auto& resolved = std::get<dns::ResolvedName>(resolved_or);
  const std::size_t tlsa_count = resolved.tlsa.size();
  auto address = net::pick_address(resolved);
  if (!address) {
    say_step(env, "CONNECT: upstream connect failed: no address for " + host);
    return serve_page(client, env, host, early, error_pages::Page::ConnectionFailed);
  }
  say_step(env, "CONNECT: " + host + " -> " + *address + " (tlsa: " + std::to_string(tlsa_count) + ")");

  auto upstream_fd = net::connect_tcp(*address, port, std::nullopt);
  if (!upstream_fd) {
    say_step(env, "CONNECT: upstream connect failed: " + upstream_fd.error());
    return serve_page(client, env, host, early, error_pages::Page::ConnectionFailed);
  }
  int up = upstream_fd->get();
  if (auto s = net::set_timeouts(up, env.timings.dane_upstream_io, env.timings.dane_upstream_io); !s)
    return s;
  const std::string target = (address->find(':') != std::string::npos ? "[" + *address + "]" : *address) +
                             ":" + std::to_string(port);
  say_step(env, "CONNECT: connected to upstream " + target);

  const auto& config = net::accept_all_config();
  if (!config) {
    say("CONNECT: TLS init failed: " + config.error());
    (void)net::send_all(client, "HTTP/1.1 502 TLS Init Failed\r\n\r\n");
    return {};
  }
  auto upstream = tls::Connection::client(*config, up, host);
  if (!upstream) {
    say("CONNECT: TLS init failed: " + upstream.error().message);
    (void)net::send_all(client, "HTTP/1.1 502 TLS Init Failed\r\n\r\n");
    return {};
  }
  // A session is offered only while its certificate still matches the
  // name's records, so that a server whose certificate changed is judged by
  // the one it presents now.
  // The certificate of the session offered is judged here once; a connection
  // that resumes it reports the same certificate, and the verdict stands.
  std::optional<dane::PeerCertificate> offered;
  bool offered_valid = false;
  upstream->resume_through(env.upstream_sessions, [&](std::span<const std::uint8_t> cert) {
    offered = dane::PeerCertificate::from_tls({cert.begin(), cert.end()});
    offered_valid = dane::validate(*offered, resolved.tlsa);
    return offered_valid;
  });
  say_step(env, "CONNECT: driving TLS handshake...");
  if (auto hs = upstream->handshake(); !hs) {
    const auto& e = hs.error();
    switch (e.kind) {
      case tls::ErrorKind::write:
        say("CONNECT: TLS write error: " + e.message);
        break;
      case tls::ErrorKind::closed:
        say("CONNECT: upstream closed during handshake");
        break;
      case tls::ErrorKind::read:
      case tls::ErrorKind::timeout:
        say("CONNECT: TLS read error: " + e.message);
        break;
      case tls::ErrorKind::init:
      case tls::ErrorKind::protocol:
        say("CONNECT: TLS process error: " + e.message);
        break;
    }
    (void)net::send_all(client, "HTTP/1.1 502 TLS Handshake Failed\r\n\r\n");
    return {};
  }
  say_step(env, "CONNECT: TLS handshake complete");
  const dane::PeerCertificate leaf = judged_leaf(*upstream, offered);
  say_step(env, "CONNECT: upstream cert size: " + std::to_string(leaf.der.size()) + " bytes");

  const bool bypass = DANE_BYPASS.contains(host);
  const bool valid =
      offered && leaf.der == offered->der ? offered_valid : dane::validate(leaf, resolved.tlsa);
  say_step(env, "CONNECT: DANE validation: " + std::string(valid ? "PASS" : "FAIL") + " (tlsa: " +
                    std::to_string(tlsa_count) + ", bypass: " + (bypass ? "true" : "false") + ")");
  if (!valid && !bypass) {
    const std::string link = bypass_link(env.http_port, host);
    return serve_page(
        client, env, host, early,
        tlsa_count > 0 ? error_pages::Page::DaneValidationFailed : error_pages::Page::NoDaneRecord, link);
  }

  auto minted = ca::cached_mint(*env.ca, host);
  if (!minted) {
    say("CONNECT: cert mint failed: " + minted.error());
    (void)net::send_all(client, "HTTP/1.1 502 Internal Error\r\n\r\n");
    return {};
  }
  say_step(env, "CONNECT: minted cert for " + host);
  if (auto s = net::send_all(client, kEstablished); !s) return s;
  say_step(env, "CONNECT: sent 200, starting TLS server");

  // A quiet connection may outlive this call, waiting without a thread (see
  // RelayParking): its browser side then runs on a descriptor of its own.
  UniqueFd browser_fd(env.parking ? ::fcntl(client, F_DUPFD_CLOEXEC, 0) : -1);
  auto browser = tls::Connection::server((*minted)->server, browser_fd ? browser_fd.get() : client);
  if (!browser) return err("server conn: " + browser.error().message);
  // A client may send its ClientHello without waiting for the 200 answer;
  // the head reader has already taken it off the socket.
  browser->feed_early(early);
  if (auto hs = browser->handshake(); !hs) {
    say("CONNECT: browser TLS handshake failed: " + hs.error().message);
    return {};
  }
  say_step(env, "CONNECT: browser TLS handshake complete");
  browser->set_write_wait(env.timings.connect_relay_write);
  upstream->set_write_wait(env.timings.connect_relay_write);
  if (!browser_fd) {
    net::tls_relay(*browser, *upstream);
    say("CONNECT: tunnel closed for " + host);
    return {};
  }
  auto ends = std::make_unique<net::RelayEnds>();
  ends->browser_fd = std::move(browser_fd);
  ends->upstream_fd = std::move(*upstream_fd);
  ends->browser = std::make_unique<tls::Connection>(std::move(*browser));
  ends->upstream = std::make_unique<tls::Connection>(std::move(*upstream));
  ends->ended = [host] { say("CONNECT: tunnel closed for " + host); };
  env.parking->relay(std::move(ends));
  return {};
}

}  // namespace

Status handle_connect(int client, const std::string& target, const ProxyEnv& env, std::string buffered) {
  net::HostPort hp = net::split_host_port(target, 443);
  if (!net::goes_to_node(hp.host)) return tunnel_direct(client, hp.host, hp.port, env.timings, buffered);
  return intercept(client, hp.host, hp.port, env, buffered);
}

}  // namespace quorlane::proxy
