#pragma once
// The TLS pieces both interceptions share: the client configurations, built
// once per process, and the relay between the browser-side and the upstream
// TLS connection.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "proxy/tls.h"
#include "util/fd.h"
#include "util/result.h"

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
// A download stays on this thread too. Encrypting for the browser on a
// second thread makes one faster, but every byte then has to cross from one
// core's cache to the other's, which costs more CPU per byte than the
// encryption it moves; what keeps a download fast here is few system calls
// per byte (large receives, records sent as full segments, tls.h).
void tls_relay(tls::Connection& browser, tls::Connection& upstream);

// The two ends of an intercepted connection, owned by its relay: they go
// when the relay ends, and `ended` runs then.
struct RelayEnds {
  RelayEnds() = default;
  RelayEnds(const RelayEnds&) = delete;
  RelayEnds& operator=(const RelayEnds&) = delete;
  ~RelayEnds() {
    if (ended) ended();
  }

  UniqueFd browser_fd, upstream_fd;  // closed after the connections are gone
  std::unique_ptr<tls::Connection> browser, upstream;
  std::function<void()> ended;
};

// Relays as tls_relay does, but a connection that goes quiet (when it gives
// its buffers back) also gives its thread up: it waits, with every other
// quiet connection, on the one thread of this object, and the first input on
// either side hands it to a new thread of its own. A thread holds a stack and
// the allocator's and the TLS library's state of its own, which a thousand
// idle connections would otherwise hold a thousand times. Connections still
// waiting when this goes away are closed. Owned through a shared_ptr: the
// threads it starts hold it while they relay.
class RelayParking : public std::enable_shared_from_this<RelayParking> {
 public:
  RelayParking();
  ~RelayParking();
  RelayParking(const RelayParking&) = delete;
  RelayParking& operator=(const RelayParking&) = delete;

  // Relays on the calling thread until the relay ends or the connection is
  // handed to the waiting thread; the ends are gone in the first case only.
  void relay(std::unique_ptr<RelayEnds> ends);
  // Connections waiting now (for tests and benchmarks).
  std::size_t parked() const;

 private:
  void resume(std::unique_ptr<RelayEnds> ends, bool fresh);
  void park(std::unique_ptr<RelayEnds> ends);
  void resume_here(std::unique_ptr<RelayEnds> ends);
  void run();

  mutable std::mutex m_;
  bool started_ = false, failed_ = false, stopping_ = false;
  UniqueFd epoll_, wake_;
  std::unordered_map<RelayEnds*, std::unique_ptr<RelayEnds>> parked_;
  std::thread thread_;
};

}  // namespace quorlane::proxy::net
