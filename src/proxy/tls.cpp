#include "proxy/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quorlane::proxy::tls {
namespace data {
// Generated at build time from Debian's ca-certificates (Mozilla roots).
extern const std::string_view MOZILLA_ROOTS_PEM;
}  // namespace data

namespace {

constexpr const char* kSigalgs =
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ed25519";
// How long a write on a non-blocking socket waits for room unless told otherwise.
constexpr int kNonBlockingWriteWaitMs = 10000;
// With read-ahead the library reads up to this much from the socket at once,
// so a burst of records costs one receive instead of one or two per record.
constexpr std::size_t kReadAhead = 128 * 1024 + 512;
// Records collected past this are sent before more are added, so one large
// write cannot hold an unbounded amount in memory.
constexpr std::size_t kOutFlushAt = 256 * 1024;
// A record this large is sent without being gathered first.
constexpr std::size_t kSendDirectFrom = 8 * 1024;
// The most plaintext one record carries.
constexpr std::size_t kRecordPlaintext = 16 * 1024;

std::string errno_text(int e) {
  // Lower-case forms of the two a closing peer causes, so callers can tell
  // them from real faults.
  if (e == ECONNRESET) return "connection reset by peer";
  if (e == EPIPE) return "broken pipe";
  return std::strerror(e);
}

Err lib_err(std::string_view what) {
  std::string text = drain_ssl_errors();
  return err(std::string(what) + (text.empty() ? "" : ": " + text));
}

bool is_ip_literal(std::string_view host) {
  std::string h(host);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  std::string_view last;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    start = dot + 1;
  }
  // An all-numeric last label reads as an address, not a name.
  bool numeric = true;
  for (char c : last) numeric = numeric && c >= '0' && c <= '9';
  return !numeric;
}

// The DER of `cert`; empty when there is none or it cannot be encoded.
std::vector<std::uint8_t> der_of(X509* cert) {
  if (!cert) return {};
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// Where the sessions a client connection receives go: the SSL's slot for
// its SessionSink (empty for a connection that keeps none).
int sink_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session);

Result<SslCtxPtr> client_ctx() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return lib_err("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return lib_err("min version");
  if (SSL_CTX_set1_sigalgs_list(ctx.get(), kSigalgs) != 1) return lib_err("signature schemes");
  if (sink_index() < 0) return lib_err("SSL_get_ex_new_index");
  // The library keeps no sessions itself; each connection's go to the cache
  // it was given, if any (Connection::resume_through).
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);
  return ctx;
}

// The whole chain decision of the accept-all client: yes. The handshake
// signature is checked by libssl itself with the leaf's key after this.
int accept_any_chain(X509_STORE_CTX*, void*) { return 1; }

}  // namespace

// ---------------------------------------------------------------- RootStore

Result<RootStore> RootStore::from_pem(std::string_view pem) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return lib_err("X509_STORE_new");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return lib_err("BIO_new_mem_buf");
  std::size_t count = 0;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++count;
  }
  ERR_clear_error();  // the end of the text shows up as a "no start line" error
  if (count == 0) return err("no certificates in the root set");
  RootStore rs;
  rs.store_ = std::shared_ptr<X509_STORE>(store.release(), SslDeleter<&X509_STORE_free>{});
  rs.count_ = count;
  return rs;
}

const RootStore& RootStore::builtin() {
  static const RootStore roots = [] {
    auto r = from_pem(data::MOZILLA_ROOTS_PEM);
    return r ? std::move(r).value() : RootStore{};
  }();
  return roots;
}

// ------------------------------------------------------------- ClientConfig

Result<ClientConfig> ClientConfig::danger_accept_all() {
  auto ctx = client_ctx();
  if (!ctx) return err(ctx.error());
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx->get(), accept_any_chain, nullptr);
  ClientConfig c;
  c.ctx_ = share_ctx(std::move(*ctx));
  c.verify_ = false;
  return c;
}

Result<ClientConfig> ClientConfig::verified(const RootStore& roots) {
  if (!roots.store_) return err("no root certificates");
  auto ctx = client_ctx();
  if (!ctx) return err(ctx.error());
  SSL_CTX_set1_cert_store(ctx->get(), roots.store_.get());
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  ClientConfig c;
  c.ctx_ = share_ctx(std::move(*ctx));
  c.verify_ = true;
  return c;
}

std::string_view ClientConfig::description() const {
  return verify_ ? "RootStoreVerifier" : "DangerAcceptAll";
}

// ------------------------------------------------------------- SessionCache

struct SessionCache::Impl {
  mutable std::mutex m;
  std::unordered_map<std::string, std::deque<SslSessionPtr>> by_key;  // newest last
  std::deque<std::string> keys;                                       // oldest first
  std::size_t count = 0;
};

SessionCache::SessionCache() : impl_(std::make_unique<Impl>()) {}
SessionCache::~SessionCache() = default;

std::size_t SessionCache::size() const {
  std::lock_guard lock(impl_->m);
  return impl_->count;
}

void SessionCache::put(const std::string& key, SslSessionPtr session) {
  std::lock_guard lock(impl_->m);
  auto& d = *impl_;
  auto at = d.by_key.find(key);
  if (at == d.by_key.end()) {
    if (d.keys.size() >= kKeys) {
      auto oldest = d.by_key.find(d.keys.front());
      d.count -= oldest->second.size();
      d.by_key.erase(oldest);
      d.keys.pop_front();
    }
    at = d.by_key.emplace(key, std::deque<SslSessionPtr>{}).first;
    d.keys.push_back(key);
  }
  auto& held = at->second;
  if (held.size() >= kPerKey) {
    held.pop_front();
    --d.count;
  }
  held.push_back(std::move(session));
  ++d.count;
}

SslSessionPtr SessionCache::take(const std::string& key,
                                 const std::function<bool(std::span<const std::uint8_t>)>& usable) {
  for (;;) {
    SslSessionPtr s;
    {
      std::lock_guard lock(impl_->m);
      auto at = impl_->by_key.find(key);
      if (at == impl_->by_key.end() || at->second.empty()) return {};
      s = std::move(at->second.back());
      at->second.pop_back();
      --impl_->count;
    }
    // Judged outside the lock: the check may hash the certificate.
    const auto now = static_cast<long>(std::time(nullptr));
    if (SSL_SESSION_is_resumable(s.get()) != 1 ||
        now >= SSL_SESSION_get_time(s.get()) + SSL_SESSION_get_timeout(s.get()))
      continue;
    if (usable(der_of(SSL_SESSION_get0_peer(s.get())))) return s;
  }
}

struct SessionSink {
  std::shared_ptr<SessionCache> cache;
  std::string key;
  void store(SslSessionPtr session) { cache->put(key, std::move(session)); }
};

namespace {

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* sink = static_cast<SessionSink*>(SSL_get_ex_data(ssl, sink_index()));
  if (!sink || SSL_SESSION_is_resumable(session) != 1) return 0;  // the library frees it
  sink->store(SslSessionPtr(session));                            // the reference the library handed over
  return 1;
}

}  // namespace

// ------------------------------------------------------------- ServerConfig

namespace {

Result<SharedSslCtx> base_server_ctx() {
  static std::mutex m;
  static SharedSslCtx shared;
  std::lock_guard lock(m);
  if (shared) return shared;
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return lib_err("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return lib_err("min version");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  shared = share_ctx(std::move(ctx));
  return shared;
}

std::shared_ptr<X509> share_ref(X509* x) {
  X509_up_ref(x);
  return std::shared_ptr<X509>(x, SslDeleter<&X509_free>{});
}

}  // namespace

Result<ServerConfig> ServerConfig::from_parsed(X509* leaf, std::span<X509* const> rest, EVP_PKEY* key) {
  if (!leaf || !key) return err("no certificate or key");
  ERR_clear_error();
  if (X509_check_private_key(leaf, key) != 1) return lib_err("key does not match the certificate");
  auto base = base_server_ctx();
  if (!base) return err(base.error());
  ServerConfig s;
  s.ctx_ = *base;
  s.leaf_ = share_ref(leaf);
  for (X509* c : rest) {
    if (!c) return err("no chain certificate");
    s.rest_.push_back(share_ref(c));
  }
  EVP_PKEY_up_ref(key);
  s.key_ = std::shared_ptr<EVP_PKEY>(key, SslDeleter<&EVP_PKEY_free>{});
  return s;
}

Result<ServerConfig> ServerConfig::from_der(const std::vector<std::vector<std::uint8_t>>& chain,
                                            std::span<const std::uint8_t> pkcs8_key) {
  if (chain.empty()) return err("empty certificate chain");
  std::vector<X509Ptr> certs;
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!c) return lib_err("certificate DER");
    certs.push_back(std::move(c));
  }
  const unsigned char* kp = pkcs8_key.data();
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(pkcs8_key.size())));
  if (!key) return lib_err("private key DER");
  std::vector<X509*> rest;
  for (std::size_t i = 1; i < certs.size(); ++i) rest.push_back(certs[i].get());
  return from_parsed(certs[0].get(), rest, key.get());
}

// --------------------------------------------------------------- Connection

// The socket end of a connection as the library sees it. Reads go from the
// socket straight into the library's own buffer (after any bytes handed in
// early); the records of one call are collected and sent together at its end,
// and always before the library waits for input, so a flight of handshake
// messages or a large write leaves in one send instead of one per record.
// What the socket saw during a call is kept so the caller can tell a time-out
// from a closed peer from a failed send.
// Bytes appended without being zeroed first, with the room kept between uses.
class OutBuffer {
 public:
  void append(const char* p, std::size_t n) {
    if (size_ + n > cap_) {
      std::size_t cap = std::max({cap_ * 2, size_ + n, std::size_t{16384}});
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      if (size_) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      cap_ = cap;
    }
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void release() {
    data_.reset();
    size_ = cap_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0, cap_ = 0;
};

struct SocketIo {
  int fd = -1;
  std::vector<std::uint8_t> early;
  std::size_t early_pos = 0;
  OutBuffer out;
  bool would_block = false;
  int read_errno = 0;
  int write_wait_ms = kNonBlockingWriteWaitMs;
  std::string write_error;
  bool eof = false;  // stays set: a peer that ended its stream does not come back
  // More records of the same write follow: the kernel may hold what it has
  // until it can fill whole segments.
  bool more = false;

  void begin_call() {
    would_block = false;
    read_errno = 0;
    write_error.clear();
  }

  bool send_out() { return send_with(nullptr, 0); }

  // Sends what is held, then `n` bytes at `data`, handing both to the kernel
  // together: a record this large goes out from the library's own buffer
  // rather than being copied into `out` first.
  bool send_with(const std::uint8_t* data, std::size_t n) {
    iovec iov[2] = {{const_cast<std::uint8_t*>(out.data()), out.size()},
                    {const_cast<std::uint8_t*>(data), n}};
    int at = out.empty() ? 1 : 0;
    const int count = n > 0 ? 2 : 1;
    while (at < count) {
      if (iov[at].iov_len == 0) {
        ++at;
        continue;
      }
      msghdr msg{};
      msg.msg_iov = iov + at;
      msg.msg_iovlen = static_cast<std::size_t>(count - at);
      ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more && n > 0 ? MSG_MORE : 0));
      if (w > 0) {
        for (auto left = static_cast<std::size_t>(w); left > 0 && at < count;) {
          const std::size_t step = std::min(left, iov[at].iov_len);
          iov[at].iov_base = static_cast<std::uint8_t*>(iov[at].iov_base) + step;
          iov[at].iov_len -= step;
          left -= step;
          if (iov[at].iov_len == 0) ++at;
        }
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A non-blocking socket that is full: wait for room. On a blocking
        // socket this is the send time-out expiring.
        if (::fcntl(fd, F_GETFL) & O_NONBLOCK) {
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, write_wait_ms) > 0) continue;
        }
        write_error = "write timed out";
      } else {
        write_error = w == 0 ? std::string("write returned zero") : errno_text(errno);
      }
      out.clear();
      return false;
    }
    out.clear();
    return true;
  }

  int read_into(char* buf, int len) {
    if (early_pos < early.size()) {
      const std::size_t n = std::min(static_cast<std::size_t>(len), early.size() - early_pos);
      std::memcpy(buf, early.data() + early_pos, n);
      early_pos += n;
      if (early_pos == early.size()) {
        std::vector<std::uint8_t>().swap(early);
        early_pos = 0;
      }
      return static_cast<int>(n);
    }
    if (!out.empty() && !send_out()) return -1;
    for (;;) {
      ssize_t n = ::recv(fd, buf, static_cast<std::size_t>(len), 0);
      if (n > 0) return static_cast<int>(n);
      if (n == 0) {
        eof = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        would_block = true;
        return -2;
      }
      read_errno = errno;
      return -1;
    }
  }
};

namespace {

int socket_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  // Whole records of bulk data go out at once from where the library wrote
  // them; handshake messages and small records are gathered into one send.
  if (static_cast<std::size_t>(len) >= kSendDirectFrom)
    return io->send_with(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)) ? len
                                                                                                     : -1;
  if (io->out.size() + static_cast<std::size_t>(len) > kOutFlushAt && !io->send_out()) return -1;
  io->out.append(data, static_cast<std::size_t>(len));
  return len;
}

int socket_read(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  int n = static_cast<SocketIo*>(BIO_get_data(b))->read_into(buf, len);
  if (n == -2) {
    BIO_set_retry_read(b);
    return -1;
  }
  return n;
}

long socket_ctrl(BIO* b, int cmd, long, void*) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return io->send_out() ? 1 : -1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(io->out.size());
    case BIO_CTRL_PENDING:
      return static_cast<long>(io->early.size() - io->early_pos);
    default:
      // Not even BIO_CTRL_EOF: an end of stream is judged here, and the
      // library is not to answer it with an alert of its own.
      return 0;
  }
}

int socket_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int socket_destroy(BIO*) { return 1; }  // the Connection owns the SocketIo

const BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorlane socket");
    if (!m) return m;
    BIO_meth_set_write(m, socket_write);
    BIO_meth_set_read(m, socket_read);
    BIO_meth_set_ctrl(m, socket_ctrl);
    BIO_meth_set_create(m, socket_create);
    BIO_meth_set_destroy(m, socket_destroy);
    return m;
  }();
  return method;
}

// Puts `ssl` on the socket `fd`; nothing when the library cannot make the BIO.
std::unique_ptr<SocketIo> attach_socket(SSL* ssl, int fd) {
  const BIO_METHOD* method = socket_method();
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  auto io = std::make_unique<SocketIo>();
  io->fd = fd;
  BIO_set_data(bio, io.get());
  SSL_set_bio(ssl, bio, bio);  // one reference, for both directions
  SSL_set_read_ahead(ssl, 1);
  return io;
}

}  // namespace

std::string server_name_for(std::string_view host) {
  if (is_ip_literal(host)) return "";
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return valid_dns_name(h) ? std::string(h) : "localhost";
}

Outcome<Connection> Connection::client(const ClientConfig& config, int fd, std::string_view host) {
  ERR_clear_error();
  if (!config.ctx_) return Error{ErrorKind::init, "no client configuration"};
  SslPtr ssl(SSL_new(config.ctx_.get()));
  if (!ssl) return Error{ErrorKind::init, "SSL_new: " + drain_ssl_errors()};
  auto io = attach_socket(ssl.get(), fd);
  if (!io) return Error{ErrorKind::init, "BIO_new: " + drain_ssl_errors()};
  SSL_set_connect_state(ssl.get());

  std::string name = server_name_for(host);
  if (!name.empty() && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1)
    return Error{ErrorKind::init, "server name: " + drain_ssl_errors()};
  if (config.verify_) {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = name.empty()
                 ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), std::string(host).c_str())
                 : SSL_set1_host(ssl.get(), name.c_str());
    if (ok != 1) return Error{ErrorKind::init, "host check: " + drain_ssl_errors()};
  }
  Connection c(std::move(io), std::move(ssl), fd);
  c.host_ = std::string(host);
  c.sent_name_ = std::move(name);
  return c;
}

Outcome<Connection> Connection::server(const ServerConfig& config, int fd) {
  ERR_clear_error();
  if (!config.ctx_ || !config.leaf_ || !config.key_) return Error{ErrorKind::init, "no server configuration"};
  SslPtr ssl(SSL_new(config.ctx_.get()));
  if (!ssl) return Error{ErrorKind::init, "SSL_new: " + drain_ssl_errors()};
  auto io = attach_socket(ssl.get(), fd);
  if (!io) return Error{ErrorKind::init, "BIO_new: " + drain_ssl_errors()};
  if (SSL_use_certificate(ssl.get(), config.leaf_.get()) != 1)
    return Error{ErrorKind::init, "certificate: " + drain_ssl_errors()};
  for (const auto& c : config.rest_)
    if (SSL_add1_chain_cert(ssl.get(), c.get()) != 1)
      return Error{ErrorKind::init, "chain certificate: " + drain_ssl_errors()};
  if (SSL_use_PrivateKey(ssl.get(), config.key_.get()) != 1)
    return Error{ErrorKind::init, "private key: " + drain_ssl_errors()};
  SSL_set_accept_state(ssl.get());
  return Connection(std::move(io), std::move(ssl), fd);
}

Connection::Connection(std::unique_ptr<SocketIo> io, SslPtr ssl, int fd)
    : io_(std::move(io)), ssl_(std::move(ssl)), fd_(fd) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    keep_sessions_resumable();
    ssl_.reset();  // before the sink and the socket end it refers to
    io_ = std::move(other.io_);
    sink_ = std::move(other.sink_);
    ssl_ = std::move(other.ssl_);
    fd_ = other.fd_;
    host_ = std::move(other.host_);
    sent_name_ = std::move(other.sent_name_);
  }
  return *this;
}

Connection::~Connection() { keep_sessions_resumable(); }

void Connection::keep_sessions_resumable() {
  // Freed without a closure alert sent, the library would take the
  // connection for a failed one and mark its session spent. The relays end
  // connections without one on purpose; a session the library ended over a
  // fatal alert stays spent.
  if (ssl_ && sink_) SSL_set_shutdown(ssl_.get(), SSL_get_shutdown(ssl_.get()) | SSL_SENT_SHUTDOWN);
}

namespace {

// "address:port" of the peer of `fd`; empty when it has none.
std::string peer_text(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
    port = ntohs(v6->sin6_port);
  } else {
    return "";
  }
  return "[" + std::string(ip) + "]:" + std::to_string(port);
}

}  // namespace

void Connection::resume_through(std::shared_ptr<SessionCache> cache,
                                const std::function<bool(std::span<const std::uint8_t>)>& usable) {
  if (!cache || !ssl_ || SSL_is_server(ssl_.get()) || SSL_in_before(ssl_.get()) != 1) return;
  const std::string peer = peer_text(fd_);
  if (peer.empty()) return;
  std::string key = host_ + "\n" + peer;
  // The connection takes a reference of its own to the session it offers.
  if (SslSessionPtr offered = cache->take(key, usable);
      offered && SSL_set_session(ssl_.get(), offered.get()) != 1)
    ERR_clear_error();
  sink_ = std::make_unique<SessionSink>(SessionSink{std::move(cache), std::move(key)});
  SSL_set_ex_data(ssl_.get(), sink_index(), sink_.get());
}

bool Connection::resumed() const { return ssl_ && SSL_session_reused(ssl_.get()) == 1; }

TlsStatus Connection::flush_out() {
  if (io_->send_out()) return Done{};
  return Error{ErrorKind::write, io_->write_error};
}

// What a failed library call means, judged by what the socket saw during it.
Error Connection::failure(int ret) const {
  if (!io_->write_error.empty()) return Error{ErrorKind::write, io_->write_error};
  if (io_->read_errno != 0) return Error{ErrorKind::read, errno_text(io_->read_errno)};
  if (io_->eof) return Error{ErrorKind::closed, "unexpected eof"};
  if (SSL_get_error(ssl_.get(), ret) == SSL_ERROR_WANT_READ && io_->would_block)
    return Error{ErrorKind::timeout, "read timed out"};
  return ssl_error(ret);
}

Error Connection::ssl_error(int ret) const {
  int e = SSL_get_error(ssl_.get(), ret);
  std::string text = drain_ssl_errors();
  long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    std::string why = X509_verify_cert_error_string(verify);
    text = text.empty() ? "certificate verify failed: " + why : text + " (" + why + ")";
  }
  if (text.empty()) text = "TLS error " + std::to_string(e);
  return Error{ErrorKind::protocol, text};
}

TlsStatus Connection::handshake() {
  io_->begin_call();
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    // A TLS 1.2 session may be resumed again; TLS 1.3 sends new tickets.
    if (sink_ && resumed() && SSL_version(ssl_.get()) < TLS1_3_VERSION)
      if (SslSessionPtr again{SSL_get1_session(ssl_.get())}) sink_->store(std::move(again));
    return flush_out();
  }
  // Judged before the rest is sent, so that an alert the peer no longer
  // takes does not hide why the handshake failed.
  Error e = failure(r);
  auto sent = flush_out();
  if (e.kind == ErrorKind::timeout && !sent) return sent;
  return e;
}

Outcome<std::size_t> Connection::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  io_->begin_call();
  ERR_clear_error();
  std::size_t n = 0;
  int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
  const bool closed = r != 1 && SSL_get_error(ssl_.get(), r) == SSL_ERROR_ZERO_RETURN;
  std::optional<Error> e;
  if (r != 1 && !closed) e = failure(r);
  // Reading may produce records of its own (key updates, alerts, the end of
  // a handshake); a failure to send them shows on the next write.
  (void)flush_out();
  if (r == 1) return n;
  // The peer ending its TCP stream is the end of the stream here, whether or
  // not it said goodbye in TLS first.
  if (closed || e->kind == ErrorKind::closed) return std::size_t{0};
  return *e;
}

TlsStatus Connection::write_all(std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    io_->begin_call();
    ERR_clear_error();
    // Every record but the last is handed over as "more to come", so a large
    // write reaches the peer in full-sized segments rather than one per
    // record; the last record's send pushes them all out.
    const std::size_t left = data.size() - off;
    const std::size_t take =
        left > kRecordPlaintext ? (left - 1) / kRecordPlaintext * kRecordPlaintext : left;
    io_->more = take < left;
    std::size_t n = 0;
    int r = SSL_write_ex(ssl_.get(), data.data() + off, take, &n);
    io_->more = false;
    if (r != 1) {
      auto sent = flush_out();
      if (!sent) return sent;
      return failure(r);
    }
    off += n;
  }
  // One send for all the records of this write.
  return flush_out();
}

void Connection::shutdown() {
  io_->begin_call();
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  (void)flush_out();
  ERR_clear_error();
}

void Connection::feed_early(std::span<const std::uint8_t> bytes) {
  io_->early.insert(io_->early.end(), bytes.begin(), bytes.end());
}

void Connection::set_write_wait(std::chrono::milliseconds wait) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT_MAX);
  io_->write_wait_ms = static_cast<int>(ms);
}

void Connection::release_buffers() {
  // The library keeps its buffers when it still holds input; ours is empty
  // after every call.
  SSL_free_buffers(ssl_.get());
  io_->out.release();
  // Handshakes and short exchanges get by with the library's record-sized
  // buffer; a connection that lives on to relay reads in larger bursts.
  SSL_set_default_read_buffer_len(ssl_.get(), kReadAhead);
}

std::vector<std::uint8_t> Connection::peer_leaf_der() const {
  return der_of(SSL_get0_peer_certificate(ssl_.get()));
}

std::size_t Connection::pending() const {
  const std::size_t early = io_->early.size() - io_->early_pos;
  const int decrypted = SSL_pending(ssl_.get());
  if (decrypted > 0) return static_cast<std::size_t>(decrypted) + early;
  // Received bytes the library has not decrypted yet (a record or part of one).
  return (SSL_has_pending(ssl_.get()) == 1 ? 1 : 0) + early;
}

std::string Connection::server_name() const {
  if (SSL_is_server(ssl_.get())) {
    const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }
  return sent_name_;
}

std::string_view Connection::protocol_version() const { return SSL_get_version(ssl_.get()); }

}  // namespace quorlane::proxy::tls
