#pragma once
// Hashes, keys, signatures and secret boxes of the development node, all over OpenSSL.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qnd {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view s);
std::string hex(const Bytes& b);
std::string hex(const std::uint8_t* p, std::size_t n);
std::optional<Bytes> unhex(std::string_view s);
std::string base64(const Bytes& b);
std::optional<Bytes> unbase64(std::string_view s);

Bytes sha256(const Bytes& data);
Bytes sha256(std::string_view data);
Bytes hmac_sha256(const Bytes& key, std::string_view data);
Bytes hmac_sha512(const Bytes& key, std::string_view data);
Bytes pbkdf2_sha256(std::string_view pass, const Bytes& salt, int iterations, std::size_t len);
Bytes random_bytes(std::size_t n);

// Ed25519: signatures are deterministic by construction, which the node promises.
struct KeyPair {
  Bytes seed;    // 32 bytes, the private key
  Bytes pubkey;  // 32 bytes
};
KeyPair keypair_from_seed(const Bytes& seed32);
Bytes sign(const Bytes& seed32, const Bytes& message);
bool verify(const Bytes& pubkey32, const Bytes& message, const Bytes& signature);

// AES-256-GCM with a key stretched from a passphrase; the box is salt|nonce|tag|ciphertext, hex.
std::string seal(std::string_view passphrase, std::string_view plaintext, int iterations);
std::optional<std::string> open_box(std::string_view passphrase, std::string_view box, int iterations);

}  // namespace qnd
