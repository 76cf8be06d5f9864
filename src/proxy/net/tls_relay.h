#pragma once
// The TLS pieces both interceptions share: the client configurations, built
// once per process, and the relay between the browser-side and the upstream
// TLS connection.
#include "util/result.h"
#include "proxy/tls.h"

namespace quorlane::proxy::net {

// DangerAcceptAll: towards blockchain names, the DANE check decides afterwards.
const Result<tls::ClientConfig>& accept_all_config();
// Towards ICANN names: the built-in public roots.
const Result<tls::ClientConfig>& builtin_roots_config();

// Relays plaintext both ways on the calling thread until either side ends its
// stream or fails. Both sockets are switched to non-blocking mode and the
// thread sleeps in poll() until one of them has input, so an idle connection
// costs nothing and data flows at socket speed; each side is read until it
// has nothing left (the TLS layer's held input included) before waiting
// again. Plaintext is gathered up to 128 KiB before it is written on; a
// connection idle for a second gives its buffers back. No closure alert is
// sent.
//
// Once the upstream fills a whole buffer at once (a download), what it sends
// is encrypted for the browser on a second thread while this one decrypts
// the next buffer, so the two sides' cryptography runs on two cores. That
// thread ends when the connection goes quiet or the relay ends, after it has
// sent everything it was given; it and this thread take turns on the
// browser's connection.
void tls_relay(tls::Connection& browser, tls::Connection& upstream);

}  // namespace quorlane::proxy::net
