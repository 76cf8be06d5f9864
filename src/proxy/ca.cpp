#include "proxy/ca.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/application.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/log.h"
#include "util/utf8.h"

namespace quorlane::proxy {
namespace fs = std::filesystem;
namespace {

constexpr long kBackdate = 86400;          // one day
constexpr long kRootLifetime = 315360000;  // 3,650 days
constexpr long kLeafLifetime = 604800;     // 7 days

Err fail(std::string_view what) {
  std::string detail = drain_ssl_errors();
  return err(std::string(what) + (detail.empty() ? "" : ": " + detail));
}

Result<EvpPkeyPtr> new_p256_key() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail("key generation failed");
  return key;
}

Status random_serial(X509* x) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("no random serial");
  bytes[0] &= 0x7F;  // positive
  bytes[0] |= 0x01;  // and never shorter than it looks
  BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return fail("serial number");
  return {};
}

Status set_validity(X509* x, std::time_t now, long lifetime) {
  if (!ASN1_TIME_adj(X509_getm_notBefore(x), now, 0, -kBackdate) ||
      !ASN1_TIME_adj(X509_getm_notAfter(x), now, 0, lifetime))
    return fail("validity");
  return {};
}

// Extensions with fixed values only: host names never go through the
// configuration-string parser (a comma there would add entries).
Status add_fixed_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return fail(std::string("extension ") + OBJ_nid2sn(nid));
  return {};
}

Status add_name_entry(X509_NAME* name, int nid, std::string_view text) {
  // UTF8String directly: the library's string table caps a common name at 64
  // bytes, and a long host name must still get its leaf.
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()), -1, 0) != 1)
    return fail("subject name");
  return {};
}

Result<std::vector<std::uint8_t>> to_der(X509* x) {
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return fail("certificate encoding");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

Result<std::string> to_pem(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return fail("certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> key_to_pem(EVP_PKEY* k) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::vector<std::uint8_t>> key_to_pkcs8_der(EVP_PKEY* k) {
  PkcsPrivKeyInfoPtr info(EVP_PKEY2PKCS8(k));
  if (!info) return fail("PKCS#8 key");
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (len <= 0) return fail("PKCS#8 key");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
  return out;
}

Result<std::string> read_whole(const fs::path& p) {
  if (auto text = read_file(p)) return std::move(*text);
  return err("cannot read " + p.filename().string() + ": " + std::strerror(errno));
}

// The file is never seen half written and a key file is never, even for a
// moment, readable by others.
Status write_file(const fs::path& p, std::string_view data, mode_t mode) {
  if (auto st = write_file_atomically(p, data, mode); !st)
    return err("cannot write " + p.string() + ": " + st.error());
  return {};
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ------------------------------------------------------------ CertAuthority

namespace {

struct Loaded {
  X509Ptr cert;
  std::vector<std::uint8_t> der;
  EvpPkeyPtr key;
};

Result<Loaded> load_files(const fs::path& cert_path, const fs::path& key_path) {
  auto cert_text = read_whole(cert_path);
  if (!cert_text) return err(cert_text.error());
  auto key_text = read_whole(key_path);
  if (!key_text) return err(key_text.error());
  ERR_clear_error();

  BioPtr kb(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  EvpPkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail("cannot parse proxy-ca.key");

  // The DER exactly as the file holds it: the chain must carry the very root
  // the system was told to trust.
  BioPtr cb(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!cb || PEM_read_bio(cb.get(), &name, &header, &data, &len) != 1)
    return fail("cannot parse proxy-ca.crt");
  std::string pem_name = name;
  std::vector<std::uint8_t> der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (pem_name != "CERTIFICATE") return err("cannot parse proxy-ca.crt: not a certificate");
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return fail("cannot parse proxy-ca.crt");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return err("proxy-ca.key does not belong to proxy-ca.crt");
  }
  return Loaded{std::move(cert), std::move(der), std::move(key)};
}

Result<Loaded> create_root() {
  auto key = new_p256_key();
  if (!key) return err(key.error());
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail("certificate");
  if (auto s = random_serial(x.get()); !s) return err(s.error());
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (auto s = add_name_entry(subject, NID_commonName, "Quorlane Local CA"); !s) return err(s.error());
  if (auto s = add_name_entry(subject, NID_organizationName, "Quorlane"); !s) return err(s.error());
  if (X509_set_issuer_name(x.get(), subject) != 1) return fail("issuer");
  if (auto s = set_validity(x.get(), std::time(nullptr), kRootLifetime); !s) return err(s.error());
  if (X509_set_pubkey(x.get(), key->get()) != 1) return fail("public key");
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto s = add_fixed_ext(x.get(), x.get(), nid, value); !s) return err(s.error());
  }
  if (X509_sign(x.get(), key->get(), EVP_sha256()) <= 0) return fail("signing the root failed");
  auto der = to_der(x.get());
  if (!der) return err(der.error());
  return Loaded{std::move(x), std::move(*der), std::move(*key)};
}

}  // namespace

Result<std::shared_ptr<CertAuthority>> CertAuthority::load_or_create(const fs::path& dir) {
  const fs::path cert_path = dir / ca::kCertFile;
  const fs::path key_path = dir / ca::kKeyFile;
  std::error_code ec;
  fs::create_directories(dir, ec);

  auto make = [&](Loaded l) {
    std::shared_ptr<CertAuthority> a(new CertAuthority());
    a->cert_ = std::move(l.cert);
    a->cert_der_ = std::move(l.der);
    a->key_ = std::move(l.key);
    a->cert_path_ = cert_path;
    return a;
  };

  if (fs::exists(cert_path, ec) && fs::exists(key_path, ec)) {
    auto loaded = load_files(cert_path, key_path);
    std::string why = loaded ? "" : loaded.error();
    if (loaded) {
      // A root whose key and certificate belong together may still be one no
      // leaf can be signed or served with (a key the signing digest does not
      // suit, say): one leaf minted now tells, rather than every connection later.
      auto authority = make(std::move(*loaded));
      auto probe = authority->mint_cert("localhost");
      if (probe) return authority;
      why = "cannot mint with proxy-ca.crt: " + probe.error();
    }
    say("corrupt CA files, regenerating: " + why);
    fs::remove(cert_path, ec);
    fs::remove(key_path, ec);
  }

  auto root = create_root();
  if (!root) return err(root.error());
  auto cert_pem = to_pem(root->cert.get());
  if (!cert_pem) return err(cert_pem.error());
  auto key_pem = key_to_pem(root->key.get());
  if (!key_pem) return err(key_pem.error());
  if (auto s = write_file(cert_path, *cert_pem, 0644); !s) return err(s.error());
  if (auto s = write_file(key_path, *key_pem, 0600); !s) return err(s.error());
  say("generated new root CA: " + quorlane::quoted(cert_path.string()));
  return make(std::move(*root));
}

Result<ca::LeafCert> CertAuthority::mint_cert(std::string_view host) const {
  ERR_clear_error();
  auto key = new_p256_key();
  if (!key) return err(key.error());
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail("certificate");
  if (auto s = random_serial(x.get()); !s) return err(s.error());
  // Host bytes that are not UTF-8 would make the subject ill-formed.
  if (auto s = add_name_entry(X509_get_subject_name(x.get()), NID_commonName, utf8::lossy(host)); !s)
    return err(s.error());
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(cert_.get())) != 1) return fail("issuer");
  if (auto s = set_validity(x.get(), std::time(nullptr), kLeafLifetime); !s) return err(s.error());
  if (X509_set_pubkey(x.get(), key->get()) != 1) return fail("public key");

  if (is_ascii(host)) {
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!names || !gn || !ia5 || ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(ia5);
      return fail("subject alternative name");
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);  // gn owns ia5
    if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return fail("subject alternative name");
    }
    if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
      return fail("subject alternative name");
  }
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature"}, std::pair{NID_ext_key_usage, "serverAuth"}}) {
    if (auto s = add_fixed_ext(x.get(), cert_.get(), nid, value); !s) return err(s.error());
  }
  // The leaf names its root's key identifier when the root has one. A root made
  // elsewhere may have none; browsers find the issuer by its name all the same,
  // so such a root, trusted as it is, keeps minting rather than being replaced.
  if (X509_get0_subject_key_id(cert_.get()) != nullptr) {
    if (auto s = add_fixed_ext(x.get(), cert_.get(), NID_authority_key_identifier, "keyid:always"); !s)
      return err(s.error());
  }
  if (X509_sign(x.get(), key_.get(), EVP_sha256()) <= 0) return fail("signing the leaf failed");

  auto leaf_der = to_der(x.get());
  if (!leaf_der) return err(leaf_der.error());
  auto key_der = key_to_pkcs8_der(key->get());
  if (!key_der) return err(key_der.error());
  X509* rest[] = {cert_.get()};
  auto server = tls::ServerConfig::from_parsed(x.get(), rest, key->get());
  if (!server) return err(server.error());

  ca::LeafCert out;
  out.chain = {std::move(*leaf_der), cert_der_};
  out.key = std::move(*key_der);
  out.leaf = std::move(x);
  out.leaf_key = std::move(*key);
  out.server = std::move(*server);
  return out;
}

// ---------------------------------------------------------------- the cache

namespace ca {

CertCache::CertCache(std::size_t capacity, Clock now)
    : capacity_(std::max<std::size_t>(capacity, 1)), now_(std::move(now)) {}

std::shared_ptr<const LeafCert> CertCache::lookup(const CertAuthority& authority, std::string_view host) {
  const auto t = now_();
  std::lock_guard lock(m_);
  auto it = index_.find(std::string(host));
  if (it == index_.end()) return nullptr;
  const Entry& e = *it->second;
  if (std::chrono::duration_cast<std::chrono::seconds>(t - e.created) >= kLeafFresh) return nullptr;
  // A leaf of another authority (the root was renewed) is a miss.
  if (e.leaf->chain.size() < 2 || e.leaf->chain[1] != authority.cert_der()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return e.leaf;
}

void CertCache::insert(std::string_view host, std::shared_ptr<const LeafCert> leaf) {
  const auto t = now_();
  std::lock_guard lock(m_);
  std::string key(host);
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(Entry{key, std::move(leaf), t});
  index_.emplace(std::move(key), lru_.begin());
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().host);
    lru_.pop_back();
  }
}

std::size_t CertCache::size() {
  std::lock_guard lock(m_);
  return lru_.size();
}

void CertCache::clear() {
  std::lock_guard lock(m_);
  index_.clear();
  lru_.clear();
}

CertCache& CERT_CACHE() {
  static CertCache cache;
  return cache;
}

Result<std::shared_ptr<const LeafCert>> cached_mint(CertCache& cache, const CertAuthority& authority,
                                                    std::string_view host) {
  if (auto hit = cache.lookup(authority, host)) return hit;
  auto minted = authority.mint_cert(host);
  if (!minted) return err(minted.error());
  auto leaf = std::make_shared<const LeafCert>(std::move(*minted));
  cache.insert(host, leaf);
  return leaf;
}

Result<std::shared_ptr<const LeafCert>> cached_mint(const CertAuthority& authority, std::string_view host) {
  return cached_mint(CERT_CACHE(), authority, host);
}

}  // namespace ca

Status load_authority(const Application& app, ProxyState& state) {
  auto authority = CertAuthority::load_or_create(app.ctx.base_dir);
  if (!authority) return err(authority.error());
  state.authority = std::move(*authority);
  return {};
}

}  // namespace quorlane::proxy
