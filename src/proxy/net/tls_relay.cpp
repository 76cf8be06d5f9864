#include "proxy/net/tls_relay.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>

namespace quorlane::proxy::net {

const Result<tls::ClientConfig>& accept_all_config() {
  static const Result<tls::ClientConfig> config = tls::ClientConfig::danger_accept_all();
  return config;
}

const Result<tls::ClientConfig>& builtin_roots_config() {
  static const Result<tls::ClientConfig> config = tls::ClientConfig::verified(tls::RootStore::builtin());
  return config;
}

namespace {

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

enum class Pump { idle, ended };

// Moves what `from` can deliver now to `to`, a bounded amount per turn so that
// a busy direction cannot starve the other one.
Pump pump(tls::Connection& from, tls::Connection& to) {
  std::uint8_t buf[16384];
  for (int turn = 0; turn < 64; ++turn) {
    auto got = from.read(buf);
    if (!got) return got.error().kind == tls::ErrorKind::timeout ? Pump::idle : Pump::ended;
    if (*got == 0) return Pump::ended;
    if (!to.write_all(std::span<const std::uint8_t>(buf, *got))) return Pump::ended;
  }
  return Pump::idle;
}

}  // namespace

void tls_relay(tls::Connection& browser, tls::Connection& upstream) {
  set_nonblocking(browser.fd());
  set_nonblocking(upstream.fd());
  for (;;) {
    // Both sides first: either may hold decrypted bytes or whole records from
    // the handshake that no poll() would announce.
    if (pump(browser, upstream) == Pump::ended) return;
    if (pump(upstream, browser) == Pump::ended) return;
    if (browser.pending() > 0 || upstream.pending() > 0) continue;
    pollfd fds[2] = {{browser.fd(), POLLIN, 0}, {upstream.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) return;
  }
}

}  // namespace quorlane::proxy::net
