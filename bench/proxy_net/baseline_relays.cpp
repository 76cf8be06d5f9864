#include "baseline_relays.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/listen.h"

namespace quorlane::bench {
namespace {

// Returns an empty UniqueFd when the socket call fails, when `ip` is not dotted IPv4 text, or when
// connect fails; a socket already opened is closed by UniqueFd on those paths.
UniqueFd connect_plain(const std::string& ip, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!fd || ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return UniqueFd();
  return fd;
}

// Handles partial writes by advancing past what was written. A zero or negative return, EINTR
// included, gives false at once.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Stops on end of stream, on a read error, or on a failed write; the caller then half-closes the
// other socket.
void copy_until_end(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(from, buf, sizeof buf);
    if (got <= 0 || !write_all(to, buf, static_cast<std::size_t>(got))) return;
  }
}

// Runs `serve` for each accepted connection in turn, on a thread that lasts
// as long as the process (as the sinks' threads do).
template <class Serve>
void accept_each(int sock, Serve serve) {
  // A failed accept4 is retried at once. serve runs on this thread, so connections are handled one
  // after another.
  std::thread([sock, serve] {
    for (;;) {
      const int fd = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(UniqueFd(fd));
    }
  }).detach();
}

}  // namespace

CopyRelay::CopyRelay(std::string upstream_ip, std::uint16_t upstream_port)
    : upstream_ip_(std::move(upstream_ip)), upstream_port_(upstream_port) {
  sock_ = testing::listen_on("127.0.0.1", port_);
  if (!sock_) throw std::runtime_error("copy relay: cannot listen");
  accept_each(sock_.get(), [this](UniqueFd client) { serve(std::move(client)); });
}

// Each direction half-closes its destination when its source ends, so the peer sees end of stream
// while the other direction can still flow. join comes before the UniqueFds close at return, so
// `back` never uses a closed descriptor.
void CopyRelay::serve(UniqueFd client) {
  UniqueFd up = connect_plain(upstream_ip_, upstream_port_);
  if (!up) return;
  const int c = client.get(), u = up.get();
  std::thread back([c, u] {
    copy_until_end(u, c);
    ::shutdown(c, SHUT_WR);
  });
  copy_until_end(c, u);
  ::shutdown(u, SHUT_WR);
  back.join();
}

TlsRelay::TlsRelay(const proxy::CertAuthority& authority, const std::string& host, std::string upstream_ip,
                   std::uint16_t upstream_port, std::string upstream_name)
    : upstream_ip_(std::move(upstream_ip)),
      upstream_name_(std::move(upstream_name)),
      upstream_port_(upstream_port),
      server_ctx_(SSL_CTX_new(TLS_server_method())),
      client_ctx_(SSL_CTX_new(TLS_client_method())) {
  // The key arrives as DER and is parsed by d2i_AutoPrivateKey. chain[0] becomes the served
  // certificate and each later entry is added as a chain certificate; `ok` short-circuits at the
  // first failure.
  auto leaf = authority.mint_cert(host);
  if (!leaf) throw std::runtime_error("TLS relay: " + leaf.error());
  const unsigned char* k = leaf->key.data();
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(leaf->key.size())));
  bool ok = server_ctx_ && client_ctx_ && key && SSL_CTX_use_PrivateKey(server_ctx_.get(), key.get()) == 1;
  for (std::size_t i = 0; ok && i < leaf->chain.size(); ++i) {
    const unsigned char* p = leaf->chain[i].data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(leaf->chain[i].size())));
    ok = cert && (i == 0 ? SSL_CTX_use_certificate(server_ctx_.get(), cert.get())
                         : SSL_CTX_add1_chain_cert(server_ctx_.get(), cert.get())) == 1;
  }
  if (!ok) throw std::runtime_error("TLS relay: " + drain_ssl_errors());
  // The upstream's certificate is the proxy's to judge, not this yardstick's.
  SSL_CTX_set_verify(client_ctx_.get(), SSL_VERIFY_NONE, nullptr);
  // Sessions are cached on the client side but kept out of OpenSSL's internal store, so each new
  // session reaches only the callback below. Returning 1 there tells OpenSSL that last_ now owns
  // its reference.
  SSL_CTX_set_session_cache_mode(client_ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // The static callback finds this relay through the context's app data.
  SSL_CTX_set_app_data(client_ctx_.get(), this);
  SSL_CTX_sess_set_new_cb(client_ctx_.get(), [](SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TlsRelay*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    // The callback runs on whichever thread holds the connection: the caller's for prime, the
    // accept thread's for serve.
    std::lock_guard g(self->m_);
    self->last_.reset(session);
    return 1;
  });
  sock_ = testing::listen_on("127.0.0.1", port_);
  if (!sock_) throw std::runtime_error("TLS relay: cannot listen");
  accept_each(sock_.get(), [this](UniqueFd client) { serve(std::move(client)); });
}

SslPtr TlsRelay::connect_upstream(UniqueFd& fd) {
  // The socket goes to the caller's `fd`, so it stays open for as long as the caller keeps the
  // SSL.
  fd = connect_plain(upstream_ip_, upstream_port_);
  SslPtr ssl(fd ? SSL_new(client_ctx_.get()) : nullptr);
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return nullptr;
  SSL_set_tlsext_host_name(ssl.get(), upstream_name_.c_str());
  {
    // A TLS 1.3 ticket serves one connection.
    std::lock_guard g(m_);
    // The ticket is taken and cleared together, so each ticket is offered once; if no new one
    // arrives, the next connection does a full handshake.
    if (last_) SSL_set_session(ssl.get(), last_.get());
    last_.reset();
  }
  if (SSL_connect(ssl.get()) != 1) return nullptr;
  // Adds 1 for each handshake that resumed, 0 otherwise.
  resumed_ += SSL_session_reused(ssl.get());
  return ssl;
}

bool TlsRelay::prime() {
  UniqueFd fd;
  SslPtr ssl = connect_upstream(fd);
  const std::string_view request = "GET / HTTP/1.1\r\nHost: qbench\r\n\r\n";
  char b[1];
  const bool ok = ssl && SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0 &&
                  SSL_read(ssl.get(), b, 1) > 0;
  // A connection freed before it was shut down takes its sessions with it.
  if (ssl) SSL_set_shutdown(ssl.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  return ok;
}

void TlsRelay::serve(UniqueFd client) {
  UniqueFd up_fd;
  SslPtr up = connect_upstream(up_fd);
  // The relay ends without closure alerts, as the proxy's does, but the
  // session the upstream sent stays good for the next connection.
  struct KeepSession {
    SSL* ssl;
    ~KeepSession() {
      if (ssl) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
  } keep{up.get()};
  SslPtr down(SSL_new(server_ctx_.get()));
  // Both handshakes run on blocking sockets; any failure ends serve, and the client is closed
  // without a reply.
  if (!up || !down || SSL_set_fd(down.get(), client.get()) != 1 || SSL_accept(down.get()) != 1) return;
  // Non-blocking mode is set only after the handshakes, so inside the loop SSL_read and SSL_write
  // return WANT_READ/WANT_WRITE instead of blocking.
  for (int fd : {client.get(), up_fd.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // Each direction reads a record's plaintext and writes it on before it
  // reads again; a side that cannot go on says what it waits for.
  struct Way {
    SSL* from;
    SSL* to;
    pollfd* from_poll;
    pollfd* to_poll;
    char buf[16384];
    int len = 0;
  };
  pollfd polls[2] = {{client.get(), 0, 0}, {up_fd.get(), 0, 0}};
  Way ways[2] = {{down.get(), up.get(), &polls[0], &polls[1], {}, 0},
                 {up.get(), down.get(), &polls[1], &polls[0], {}, 0}};
  // Adds the event OpenSSL asked for to that side's pollfd. An SSL_read can ask for POLLOUT and an
  // SSL_write for POLLIN, so both pollfds can collect events from either direction.
  auto wait_on = [](SSL* ssl, int r, pollfd* p) {
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        p->events |= POLLIN;
        return true;
      case SSL_ERROR_WANT_WRITE:
        p->events |= POLLOUT;
        return true;
      default:
        return false;  // the end of the stream or a failure
    }
  };
  // Each pass clears the events and drives both directions until each one must wait, then sleeps
  // in poll(). Example: 20000 plaintext bytes from the client are read as records, such as 16384
  // then 3616, each written upstream, and then WANT_READ sets POLLIN on polls[0].
  for (;;) {
    polls[0].events = polls[1].events = 0;
    for (Way& w : ways) {
      for (;;) {
        if (w.len == 0) {
          const int got = SSL_read(w.from, w.buf, sizeof w.buf);
          if (got <= 0) {
            if (!wait_on(w.from, got, w.from_poll)) return;
            break;
          }
          w.len = got;
        }
        // An SSL_write that must wait is repeated with the same bytes.
        const int put = SSL_write(w.to, w.buf, w.len);
        if (put <= 0) {
          if (!wait_on(w.to, put, w.to_poll)) return;
          break;
        }
        w.len = 0;
      }
    }
    // With no timeout the loop waits until a socket is ready; EINTR just starts another pass.
    if (::poll(polls, 2, -1) < 0 && errno != EINTR) return;
  }
}

}  // namespace quorlane::bench
