#pragma once
// Owning handles for the OpenSSL objects we use (the proxy, the passphrase store,
// the trust stores, the development node). Every object is put in one of these
// the moment it is created, so no return path can leak it.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace quorlane {

template <auto Free>
struct SslDeleter {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, SslDeleter<&X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, SslDeleter<&X509_STORE_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, SslDeleter<&X509_EXTENSION_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, SslDeleter<&EVP_PKEY_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, SslDeleter<&EVP_MD_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, SslDeleter<&EVP_CIPHER_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, SslDeleter<&BIO_free_all>>;
using SslPtr = std::unique_ptr<SSL, SslDeleter<&SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslDeleter<&SSL_CTX_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslDeleter<&SSL_SESSION_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, SslDeleter<&BN_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, SslDeleter<&GENERAL_NAMES_free>>;
using PkcsPrivKeyInfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, SslDeleter<&PKCS8_PRIV_KEY_INFO_free>>;

// SSL_CTX is shared between the connections made from one configuration.
using SharedSslCtx = std::shared_ptr<SSL_CTX>;
inline SharedSslCtx share_ctx(SslCtxPtr ctx) {
  return SharedSslCtx(ctx.release(), SslDeleter<&SSL_CTX_free>{});
}

// The library's error queue as one line; the queue is emptied.
inline std::string drain_ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace quorlane
