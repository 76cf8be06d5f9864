#include "proxy/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace quorlane::proxy::tls {
namespace data {
// Generated at build time from Debian's ca-certificates (Mozilla roots).
extern const std::string_view MOZILLA_ROOTS_PEM;
}  // namespace data

namespace {

constexpr const char* kSigalgs =
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ed25519";
constexpr std::size_t kChunk = 16384 + 512;
constexpr int kNonBlockingWriteWaitMs = 10000;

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

Result<SslCtxPtr> client_ctx() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return lib_err("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return lib_err("min version");
  if (SSL_CTX_set1_sigalgs_list(ctx.get(), kSigalgs) != 1) return lib_err("signature schemes");
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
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
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return Error{ErrorKind::init, "BIO_new: " + drain_ssl_errors()};
  }
  SSL_set_bio(ssl.get(), rbio, wbio);  // the SSL owns both from here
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
  Connection c(std::move(ssl), fd);
  c.sent_name_ = std::move(name);
  return c;
}

Outcome<Connection> Connection::server(const ServerConfig& config, int fd) {
  ERR_clear_error();
  if (!config.ctx_ || !config.leaf_ || !config.key_) return Error{ErrorKind::init, "no server configuration"};
  SslPtr ssl(SSL_new(config.ctx_.get()));
  if (!ssl) return Error{ErrorKind::init, "SSL_new: " + drain_ssl_errors()};
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return Error{ErrorKind::init, "BIO_new: " + drain_ssl_errors()};
  }
  SSL_set_bio(ssl.get(), rbio, wbio);
  if (SSL_use_certificate(ssl.get(), config.leaf_.get()) != 1)
    return Error{ErrorKind::init, "certificate: " + drain_ssl_errors()};
  for (const auto& c : config.rest_)
    if (SSL_add1_chain_cert(ssl.get(), c.get()) != 1)
      return Error{ErrorKind::init, "chain certificate: " + drain_ssl_errors()};
  if (SSL_use_PrivateKey(ssl.get(), config.key_.get()) != 1)
    return Error{ErrorKind::init, "private key: " + drain_ssl_errors()};
  SSL_set_accept_state(ssl.get());
  return Connection(std::move(ssl), fd);
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

TlsStatus Connection::flush_out() {
  BIO* wbio = SSL_get_wbio(ssl_.get());
  std::array<char, kChunk> buf;
  while (BIO_ctrl_pending(wbio) > 0) {
    int n = BIO_read(wbio, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::send(fd_, buf.data() + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A non-blocking socket that is full: wait for room. On a blocking
        // socket this is the send time-out expiring.
        if (::fcntl(fd_, F_GETFL) & O_NONBLOCK) {
          pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, kNonBlockingWriteWaitMs) > 0) continue;
        }
        return Error{ErrorKind::write, "write timed out"};
      }
      return Error{ErrorKind::write, w == 0 ? std::string("write returned zero") : errno_text(errno)};
    }
  }
  return Done{};
}

TlsStatus Connection::fill_in() {
  std::array<char, kChunk> buf;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      BIO_write(SSL_get_rbio(ssl_.get()), buf.data(), static_cast<int>(n));
      return Done{};
    }
    if (n == 0) return Error{ErrorKind::closed, "unexpected eof"};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error{ErrorKind::timeout, "read timed out"};
    return Error{ErrorKind::read, errno_text(errno)};
  }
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
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    // Send what the step produced, alerts included, before judging it.
    auto sent = flush_out();
    if (r == 1) return sent;
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!sent) return sent;
      if (auto got = fill_in(); !got) return got;
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      if (!sent) return sent;
      continue;
    }
    return ssl_error(r);
  }
}

bool Connection::handshake_done() const { return SSL_is_init_finished(ssl_.get()) == 1; }

Outcome<std::size_t> Connection::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    // Reading may produce records of its own (key updates, alerts, the end of
    // a handshake); a failure to send them shows on the next write.
    auto sent = flush_out();
    if (r == 1) return n;
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (e == SSL_ERROR_WANT_READ) {
      auto got = fill_in();
      if (!got) {
        if (got.error().kind == ErrorKind::closed) return std::size_t{0};
        return got.error();
      }
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      if (!sent) return sent.error();
      continue;
    }
    return ssl_error(r);
  }
}

TlsStatus Connection::write_all(std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_write_ex(ssl_.get(), data.data() + off, data.size() - off, &n);
    auto sent = flush_out();
    if (!sent) return sent;
    if (r == 1) {
      off += n;
      continue;
    }
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ) {  // still in the handshake
      if (auto got = fill_in(); !got) return got;
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) continue;
    return ssl_error(r);
  }
  return Done{};
}

void Connection::shutdown() {
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  (void)flush_out();
  ERR_clear_error();
}

std::vector<std::uint8_t> Connection::peer_leaf_der() const {
  X509* leaf = SSL_get0_peer_certificate(ssl_.get());
  if (!leaf) return {};
  int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(leaf, &p);
  return out;
}

std::size_t Connection::pending() const {
  std::size_t n = static_cast<std::size_t>(SSL_pending(ssl_.get()));
  // Raw bytes count only when they hold a complete record: a partial one
  // needs the socket, and reading for it would only wait.
  BIO* rbio = SSL_get_rbio(ssl_.get());
  char* raw = nullptr;
  long have = BIO_get_mem_data(rbio, &raw);
  if (have >= 5 && raw) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw);
    long need = 5 + ((static_cast<long>(b[3]) << 8) | b[4]);
    if (have >= need) n += static_cast<std::size_t>(have);
  }
  return n;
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
