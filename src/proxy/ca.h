#pragma once
// The local root certificate authority and its leaf cache. Where the proxy
// ends a browser's TLS itself it needs, for each host, a certificate the
// browser trusts: the authority (trusted by the system, see the trust
// integration) mints short-lived leaves, and the cache keeps each for an hour.
//
// Files in the base directory: proxy-ca.crt (the root, PEM) and proxy-ca.key
// (its PKCS#8 key, PEM, mode 0600 from creation).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proxy/tls.h"
#include "util/result.h"
#include "util/ssl_ptr.h"

namespace quorlane {
struct Application;
}

namespace quorlane::proxy {

namespace ca {

// A minted leaf: the chain in DER (the leaf, then the authority's root) and
// the leaf's PKCS#8 DER key, with the parsed objects and a ready server
// configuration so a cache hit costs no parsing.
struct LeafCert {
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> key;
  X509Ptr leaf;
  EvpPkeyPtr leaf_key;
  tls::ServerConfig server;
};

inline constexpr char kCertFile[] = "proxy-ca.crt";
inline constexpr char kKeyFile[] = "proxy-ca.key";

}  // namespace ca

class CertAuthority {
 public:
  // Loads the root from `dir`, or creates it there when its files are missing
  // or unusable (reported as "corrupt CA files, regenerating: ..."). An error
  // only when a new root cannot be made or written.
  static Result<std::shared_ptr<CertAuthority>> load_or_create(const std::filesystem::path& dir);

  // A fresh leaf for the host: CN = the host, one dNSName when the host is
  // ASCII, ECDSA P-256, valid from a day ago for seven days, serverAuth.
  Result<ca::LeafCert> mint_cert(std::string_view host) const;

  // The root's DER exactly as stored in proxy-ca.crt.
  const std::vector<std::uint8_t>& cert_der() const { return cert_der_; }
  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key_pair() const { return key_.get(); }
  const std::filesystem::path& cert_path() const { return cert_path_; }

 private:
  CertAuthority() = default;
  X509Ptr cert_;
  std::vector<std::uint8_t> cert_der_;
  EvpPkeyPtr key_;
  std::filesystem::path cert_path_;
};

namespace ca {

// Leaves are served from the cache for this long after minting.
inline constexpr std::chrono::seconds kLeafFresh{3600};
inline constexpr std::size_t kCacheCapacity = 1024;

// Minted leaves by host, least recently used dropped first once full, so
// clients asking for endless new names cannot grow it without bound. Guarded
// by one mutex, never held while minting.
class CertCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CertCache(std::size_t capacity = kCacheCapacity, Clock now = &std::chrono::steady_clock::now);

  // A fresh entry for the host minted by this authority, or null.
  std::shared_ptr<const LeafCert> lookup(const CertAuthority& authority, std::string_view host);
  // Inserts (or replaces) the host's entry, minted now.
  void insert(std::string_view host, std::shared_ptr<const LeafCert> leaf);
  std::size_t size();
  void clear();
  std::chrono::steady_clock::time_point now() const { return now_(); }

 private:
  struct Entry {
    std::string host;
    std::shared_ptr<const LeafCert> leaf;
    std::chrono::steady_clock::time_point created;
  };
  std::mutex m_;
  std::size_t capacity_;
  Clock now_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The process-wide cache, created on first use.
CertCache& CERT_CACHE();

// The host's leaf from the cache when fresh, else newly minted (outside the
// lock) and cached. A minting error carries the minting error's text.
Result<std::shared_ptr<const LeafCert>> cached_mint(const CertAuthority& authority, std::string_view host);
Result<std::shared_ptr<const LeafCert>> cached_mint(CertCache& cache, const CertAuthority& authority,
                                                    std::string_view host);

}  // namespace ca

// What the proxy keeps from its start-up step to its start: the authority the
// step loads and the listeners mint with. The shell owns it and hands it to both.
struct ProxyState {
  std::shared_ptr<CertAuthority> authority;
};

// The start-up step: load or create the authority in the base directory and
// keep it, shared, in the proxy's state. The caller prints the fatal line.
Status load_authority(const Application& app, ProxyState& state);

}  // namespace quorlane::proxy
