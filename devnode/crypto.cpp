/*
 * Wraps OpenSSL for the node's encoding, hashing, key stretching, randomness, Ed25519 signing and
 * passphrase-sealed boxes. Functions that make material (random_bytes, pbkdf2_sha256,
 * keypair_from_seed, sign, seal) throw std::runtime_error when OpenSSL fails. Those that read
 * outside input (unhex, unbase64, verify, open_box) return nothing or false instead. seal and
 * open_box share the box layout fixed by the three length constants. Both stretch the passphrase
 * with pbkdf2_sha256 into a 32-byte AES-256 key, so a box opens only with the passphrase and
 * iteration count it was sealed with.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

#include "util/ssl_ptr.h"

namespace qnd {
namespace {

using PkeyPtr = quorlane::EvpPkeyPtr;
using MdCtxPtr = quorlane::EvpMdCtxPtr;
using CipherCtxPtr = quorlane::EvpCipherCtxPtr;

// Box layout sizes: a 16-byte PBKDF2 salt, the 12-byte GCM nonce and the 16-byte GCM tag, in that
// order before the ciphertext.
constexpr std::size_t kSaltLen = 16, kNonceLen = 12, kTagLen = 16;

}  // namespace

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first, lowercase; the byte 0xa7 becomes "a7".
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

std::optional<Bytes> unhex(std::string_view s) {
  // An odd length cannot split into byte pairs, and any character outside 0-9, a-f, A-F also
  // yields nothing; an empty string yields an empty vector.
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64(const Bytes& b) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL; 5 bytes need 4*2+1 =
  // 9, and the resize keeps the 8 characters it reports.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> unbase64(std::string_view s) {
  // Only padded input whose length is a multiple of 4 is taken; an empty string yields nothing
  // rather than empty bytes.
  if (s.empty() || s.size() % 4) return std::nullopt;
  Bytes out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts every 4 characters as 3 bytes, padding included, so each trailing '='
  // removes one byte here; "QQ==" decodes to 3 bytes and keeps 1.
  std::size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Bytes sha256(const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}
Bytes sha256(std::string_view data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

static Bytes hmac(const EVP_MD* md, const Bytes& key, std::string_view data) {
  // Sized for the largest digest, then cut to what HMAC wrote: 32 bytes for SHA-256, 64 for
  // SHA-512.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  out.resize(len);
  return out;
}
Bytes hmac_sha256(const Bytes& key, std::string_view data) { return hmac(EVP_sha256(), key, data); }
Bytes hmac_sha512(const Bytes& key, std::string_view data) { return hmac(EVP_sha512(), key, data); }

Bytes pbkdf2_sha256(std::string_view pass, const Bytes& salt, int iterations, std::size_t len) {
  Bytes out(len);
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(len),
                        out.data()) != 1)
    throw std::runtime_error("key stretching failed");
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
  return out;
}

KeyPair keypair_from_seed(const Bytes& seed32) {
  // OpenSSL takes only a 32-byte Ed25519 seed, so any other length ends in the "bad key seed"
  // exception; the public key is derived from the seed.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
  if (!key) throw std::runtime_error("bad key seed");
  Bytes pub(32);
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len);
  return {seed32, pub};
}

Bytes sign(const Bytes& seed32, const Bytes& message) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestSign over
  // the whole message.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw std::runtime_error("signing failed");
  Bytes sig(64);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    throw std::runtime_error("signing failed");
  return sig;
}

bool verify(const Bytes& pubkey32, const Bytes& message, const Bytes& signature) {
  // Wrong sizes are turned away before OpenSSL sees them; every failure here reads as an invalid
  // signature.
  if (pubkey32.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pubkey32.data(), pubkey32.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string seal(std::string_view passphrase, std::string_view plaintext, int iterations) {
  // Fresh salt and nonce on each call, so sealing the same text twice gives different boxes.
  Bytes salt = random_bytes(kSaltLen), nonce = random_bytes(kNonceLen);
  Bytes key = pbkdf2_sha256(passphrase, salt, iterations, 32);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // GCM output is as long as its input; the extra 16 bytes are only room, and the resize below
  // keeps what was written.
  Bytes ct(plaintext.size() + 16), tag(kTagLen);
  int len = 0, total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1)
    throw std::runtime_error("encryption failed");
  total = len;
  // The tag exists only after EncryptFinal, so it is read afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), ct.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1)
    throw std::runtime_error("encryption failed");
  ct.resize(static_cast<std::size_t>(total + len));
  // A 5-byte text gives 16+12+16+5 = 49 box bytes, or 98 hex characters.
  Bytes box = salt;
  box.insert(box.end(), nonce.begin(), nonce.end());
  box.insert(box.end(), tag.begin(), tag.end());
  box.insert(box.end(), ct.begin(), ct.end());
  return hex(box);
}

std::optional<std::string> open_box(std::string_view passphrase, std::string_view box_hex, int iterations) {
  auto box = unhex(box_hex);
  // Anything shorter than the 44-byte header is refused; exactly 44 bytes is an empty plaintext.
  if (!box || box->size() < kSaltLen + kNonceLen + kTagLen) return std::nullopt;
  Bytes salt(box->begin(), box->begin() + kSaltLen);
  const std::uint8_t* nonce = box->data() + kSaltLen;
  Bytes tag(box->begin() + kSaltLen + kNonceLen, box->begin() + kSaltLen + kNonceLen + kTagLen);
  const std::uint8_t* ct = box->data() + kSaltLen + kNonceLen + kTagLen;
  int ct_len = static_cast<int>(box->size() - kSaltLen - kNonceLen - kTagLen);
  Bytes key = pbkdf2_sha256(passphrase, salt, iterations, 32);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(static_cast<std::size_t>(ct_len) + 16, '\0');
  int len = 0, total = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, ct, ct_len) != 1)
    return std::nullopt;
  total = len;
  // The expected tag must be set before DecryptFinal, which is where GCM checks it; a wrong
  // passphrase, wrong iteration count or altered box fails there and yields nothing, never partial
  // plaintext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

}  // namespace qnd
