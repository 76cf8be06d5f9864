#pragma once
// What the connection threads of both proxy listeners share: a header of its
// own, so that the handlers see it without seeing the listeners, which include
// every handler.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/runtime_context.h"
#include "proxy/net/tls_relay.h"
#include "proxy/tls.h"
#include "util/log.h"

namespace quorlane::proxy {

class CertAuthority;

// What every connection thread of both proxies shares.
struct ProxyEnv {
  std::shared_ptr<CertAuthority> ca;
  // Verifies ICANN servers behind SOCKS5 port 443; the built-in roots when unset.
  std::shared_ptr<const tls::ClientConfig> icann_tls;
  // Sessions of blockchain names' servers, so that the next connection to the
  // same server resumes; none are kept when unset.
  std::shared_ptr<tls::SessionCache> upstream_sessions = std::make_shared<tls::SessionCache>();
  // Where quiet intercepted connections wait without a thread each; each
  // keeps its own thread when unset.
  std::shared_ptr<net::RelayParking> parking = std::make_shared<net::RelayParking>();
  std::uint16_t http_port = 17350;
  std::uint16_t socks_port = 17351;
  ProxyTimings timings;
  // Every step of a connection gets its line; by default a connection prints
  // at most two (what it asked for, and how it ended).
  bool log_every_step = false;
};

// A line about one step of a connection: printed only when every step is logged.
inline void say_step(const ProxyEnv& env, std::string_view line) {
  if (env.log_every_step) say(line);
}

}  // namespace quorlane::proxy
