#pragma once
// The yardsticks the proxy's relays are measured against in the same run: the
// least a relay can do for each kind of connection, with none of the proxy's
// work around it (no request to read, no name to resolve, no answer to send).
//   - CopyRelay: a plain byte relay, as a tunnel is: two threads, one per
//     direction, each a loop of read() and write() with a 64 KiB buffer.
//   - TlsRelay: a re-encrypting relay, as an interception is: it ends the
//     client's TLS with a leaf of the given authority, opens its own TLS
//     connection to the one upstream it knows (resuming the session its last
//     connection there received) and relays plaintext both ways on one
//     thread, waiting in poll() while neither side has anything. Plain
//     OpenSSL with the library's defaults on both sides.
// Each listens on a port of 127.0.0.1 and serves one connection at a time.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "proxy/ca.h"
#include "util/fd.h"
#include "util/ssl_ptr.h"

namespace quorlane::bench {

class CopyRelay {
 public:
  CopyRelay(std::string upstream_ip, std::uint16_t upstream_port);
  std::uint16_t port() const { return port_; }

 private:
  void serve(UniqueFd client);
  std::string upstream_ip_;
  std::uint16_t upstream_port_;
  UniqueFd sock_;
  std::uint16_t port_ = 0;
};

class TlsRelay {
 public:
  // Presents a leaf for `host` minted by `authority`; relays to
  // upstream_ip:upstream_port, sending `upstream_name` as the server name.
  TlsRelay(const proxy::CertAuthority& authority, const std::string& host, std::string upstream_ip,
           std::uint16_t upstream_port, std::string upstream_name);
  std::uint16_t port() const { return port_; }
  // One handshake with the upstream, so that the first relayed connection
  // already resumes: reads the first byte of the answer to a request (the
  // session's tickets come before it) and leaves.
  bool prime();
  // Upstream handshakes that resumed a session.
  int resumed() const { return resumed_.load(); }

 private:
  SslPtr connect_upstream(UniqueFd& fd);
  void serve(UniqueFd client);
  std::string upstream_ip_, upstream_name_;
  std::uint16_t upstream_port_;
  SslCtxPtr server_ctx_, client_ctx_;
  std::mutex m_;
  SslSessionPtr last_;  // under m_
  std::atomic<int> resumed_{0};
  UniqueFd sock_;
  std::uint16_t port_ = 0;
};

}  // namespace quorlane::bench
