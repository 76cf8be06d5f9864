#pragma once
// The proxy's TLS core: both ends of a TLS 1.2/1.3 connection on OpenSSL,
// driven by hand over a blocking (or non-blocking) TCP socket the caller owns.
//
// Three configurations exist:
//   ClientConfig::danger_accept_all()  towards a blockchain name's server. Any
//       chain is accepted (no trust anchors, host name or validity checks: the
//       DANE check decides after the handshake, see proxy/dane.h), but the
//       handshake signature (TLS 1.2 ServerKeyExchange, TLS 1.3
//       CertificateVerify) is still verified with the presented leaf's key, so
//       the server proves it holds the key of the certificate DANE then judges.
//   ClientConfig::verified(roots)      towards an ICANN name: chain to one of the
//       roots, host name and validity checked by the library. RootStore::builtin()
//       is the Mozilla root set built into the program (never the system store);
//       tests pass their own store.
//   ServerConfig                       towards the browser: one chain (a leaf
//       minted by the local authority, then the authority), its key, no client
//       authentication, no ALPN, no session tickets.
// Both client configurations offer TLS 1.2 and 1.3 only, these signature
// schemes in this order: ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384,
// rsa_pss_rsae_sha256/384/512, rsa_pkcs1_sha256/384/512, ed25519; no ALPN and
// no client certificate. The server name sent is the host when it is a valid
// DNS name, none for an IP address literal, else "localhost".
//
// Typical use (errors carry a kind, so callers can print the line they need):
//
//   auto cfg = tls::ClientConfig::danger_accept_all();          // once, shared
//   auto conn = tls::Connection::client(*cfg, upstream_fd, host);
//   conn->resume_through(sessions, [&](auto cert) { return dane::validate(cert, tlsa); });
//   if (auto hs = conn->handshake(); !hs) switch (hs.error().kind) { ... }
//   auto leaf = conn->peer_leaf_der();                          // for dane::validate
//   auto minted = ca::cached_mint(*authority, host);            // proxy/ca.h
//   auto browser = tls::Connection::server((*minted)->server, client_fd);
//   browser->handshake(); browser->read(buf); upstream->write_all(bytes); ...
//
// A Connection never closes or shuts down the socket it was given; the caller
// keeps the descriptor open for the Connection's whole life. Every send uses
// MSG_NOSIGNAL. Read and write time-outs are the socket's own (SO_RCVTIMEO /
// SO_SNDTIMEO, set by the caller): a read that times out gives ErrorKind::timeout
// and the connection stays usable (a partly received record is kept). On a
// non-blocking socket a read with nothing to read gives ErrorKind::timeout as
// well, and a write waits for the socket to take more up to the connection's
// write wait (10 seconds unless set_write_wait says otherwise).
//
// Thread use: configurations are immutable and may be shared by any number of
// threads; one Connection is used by one thread at a time; a SessionCache may
// be shared by any number of connections and threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"
#include "util/ssl_ptr.h"

namespace quorlane::proxy::tls {

enum class ErrorKind {
  init,      // the connection state could not be created
  write,     // sending to the socket failed (includes a send time-out)
  read,      // receiving from the socket failed
  timeout,   // the read time-out expired (or a non-blocking socket had nothing)
  closed,    // the peer ended the TCP stream where TLS needed more
  protocol,  // the TLS library refused what arrived: alert, bad record, a
             // certificate the roots do not vouch for or that does not name
             // the host, a handshake signature that does not verify
};

struct Error {
  ErrorKind kind = ErrorKind::protocol;
  std::string message;
};

// A value or an Error with its kind.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Outcome(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};
using Done = std::monostate;
using TlsStatus = Outcome<Done>;

// A set of trust anchors for verified clients.
class RootStore {
 public:
  // The Mozilla roots embedded at build time; parsed on first use.
  static const RootStore& builtin();
  // Every certificate in a PEM text (tests use their own authority).
  static Result<RootStore> from_pem(std::string_view pem);
  std::size_t size() const { return count_; }

 private:
  friend class ClientConfig;
  std::shared_ptr<X509_STORE> store_;
  std::size_t count_ = 0;
};

class ClientConfig {
 public:
  static Result<ClientConfig> danger_accept_all();
  static Result<ClientConfig> verified(const RootStore& roots);
  // "DangerAcceptAll" for the accept-all configuration, "RootStoreVerifier" otherwise.
  std::string_view description() const;

 private:
  friend class Connection;
  SharedSslCtx ctx_;
  bool verify_ = false;
};

class ServerConfig {
 public:
  // From DER certificates (leaf first) and the leaf's PKCS#8 DER key.
  static Result<ServerConfig> from_der(const std::vector<std::vector<std::uint8_t>>& chain,
                                       std::span<const std::uint8_t> pkcs8_key);
  // From already parsed objects (the leaf cache keeps these, so a hit costs no
  // parsing). The objects are referenced, not taken over.
  static Result<ServerConfig> from_parsed(X509* leaf, std::span<X509* const> rest, EVP_PKEY* key);

 private:
  friend class Connection;
  // One library context serves every server configuration (creating one
  // costs far more than minting a leaf); the chain and key are set on each
  // connection.
  SharedSslCtx ctx_;
  std::shared_ptr<X509> leaf_;
  std::vector<std::shared_ptr<X509>> rest_;
  std::shared_ptr<EVP_PKEY> key_;
};

// Sessions that client connections received, kept so that a later connection
// to the same server for the same host resumes instead of running a full
// handshake: a resumed TLS 1.3 handshake carries no certificate and no
// signature, which is most of a client's work. The key is the host asked for
// together with the server's address and port. A session is handed out once
// (TLS 1.3 tickets are meant for one connection; the server sends fresh ones
// on every connection, resumed or not). Bounded: at most kPerKey sessions per
// key and kKeys keys, the oldest making room.
class SessionCache {
 public:
  static constexpr std::size_t kKeys = 256;
  static constexpr std::size_t kPerKey = 4;
  SessionCache();
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  // Sessions held, over all keys.
  std::size_t size() const;

 private:
  friend class Connection;
  friend struct SessionSink;
  struct Impl;
  void put(const std::string& key, SslSessionPtr session);
  SslSessionPtr take(const std::string& key,
                     const std::function<bool(std::span<const std::uint8_t>)>& usable);
  std::unique_ptr<Impl> impl_;
};

// The server name a client sends for a host: the host when it is a valid DNS
// name (a trailing dot removed), empty for an IP address literal (RFC 6066
// sends none), otherwise "localhost".
std::string server_name_for(std::string_view host);

struct SocketIo;
struct SessionSink;

class Connection {
 public:
  // Client state on `fd` for `host`; a verified configuration checks the
  // certificate against the host (or against the IP address it is).
  static Outcome<Connection> client(const ClientConfig& config, int fd, std::string_view host);
  static Outcome<Connection> server(const ServerConfig& config, int fd);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs the handshake to completion over the socket. Error kinds: write,
  // read, timeout, closed (the peer ended its stream), protocol.
  TlsStatus handshake();

  // Client only, before the handshake: offers the newest session `cache`
  // holds for this host and server whose server certificate (DER) `usable`
  // accepts, and keeps the sessions this connection receives in `cache`. A
  // held session that is not accepted, has expired or cannot be resumed is
  // dropped. The certificate a resumed connection reports is the one the
  // server presented when the session was made.
  void resume_through(std::shared_ptr<SessionCache> cache,
                      const std::function<bool(std::span<const std::uint8_t>)>& usable);
  // Whether the handshake resumed an earlier session.
  bool resumed() const;

  // Plaintext into `buf` (finishes the handshake first if need be). 0 means
  // the end of the stream (close_notify or TCP end of stream). Errors: timeout
  // (idle; try again later), read, write, protocol.
  Outcome<std::size_t> read(std::span<std::uint8_t> buf);
  // Encrypts and sends all of `data` before returning. The kernel may hold
  // records back to pack them into full segments while more of the same
  // write follows; the last one sends everything.
  TlsStatus write_all(std::span<const std::uint8_t> data);
  TlsStatus write_all(std::string_view data) {
    return write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Nothing stays buffered after write_all; kept so relays read naturally.
  TlsStatus flush() { return Done{}; }
  // Sends a close_notify alert, best effort. The socket is left open.
  void shutdown();
  // Bytes of this connection that were read from the socket before the TLS
  // layer took over (a ClientHello that came with the CONNECT head): the
  // handshake reads them before the socket.
  void feed_early(std::span<const std::uint8_t> bytes);
  void feed_early(std::string_view bytes) {
    feed_early(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // How long a write waits for room on a non-blocking socket before it fails
  // as a write time-out; a blocking socket keeps its own send time-out.
  void set_write_wait(std::chrono::milliseconds wait);
  // Gives the record buffers back while the connection is idle; the next
  // read or write takes new ones, sized from then on for bulk transfer
  // (reads of up to 128 KiB at once).
  void release_buffers();

  // The DER of the peer's end-entity certificate; empty when it sent none.
  std::vector<std::uint8_t> peer_leaf_der() const;
  // Input held above the socket: decrypted bytes, or (counted as 1) received
  // bytes not yet decrypted, which may be only part of a record. A read that
  // ends in ErrorKind::timeout has used up everything the held input could
  // give, so a poll-driven relay reads until then before it waits.
  std::size_t pending() const;
  // The name sent (client) or asked for (server, once the handshake is done).
  std::string server_name() const;
  // "TLSv1.3", "TLSv1.2".
  std::string_view protocol_version() const;
  int fd() const { return fd_; }

 private:
  Connection(std::unique_ptr<SocketIo> io, SslPtr ssl, int fd);
  // Lets the sessions of a connection that ends without a closure alert stay
  // resumable (the library would otherwise mark them spent).
  void keep_sessions_resumable();
  TlsStatus flush_out();
  Error failure(int ret) const;
  Error ssl_error(int ret) const;

  // Declared before the SSL, which refers to them until it is freed.
  std::unique_ptr<SocketIo> io_;
  std::unique_ptr<SessionSink> sink_;
  SslPtr ssl_;
  int fd_ = -1;
  std::string host_;
  std::string sent_name_;
};

}  // namespace quorlane::proxy::tls
