#pragma once
// Helpers for the proxy core tests: the local authority, and certificate
// fixtures made by the openssl tool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/listen.h"
namespace quorlane::proxy {
class CertAuthority;
}

namespace quorlane::testing {

// The proxy's local authority in `dir`, loaded or created without the lines
// it prints; empty (with a test failure) when that fails.
std::shared_ptr<proxy::CertAuthority> quiet_authority(const std::filesystem::path& dir);

// DER of the first certificate in a PEM file.
std::vector<std::uint8_t> pem_file_to_der(const std::filesystem::path& pem);

// A self-signed certificate from `openssl req` into dir/<stem>.crt and
// dir/<stem>.key. `key` is "ec" (P-256) or "rsa" (2048).
struct CertFiles {
  std::filesystem::path cert, key;
};
CertFiles self_signed(const std::filesystem::path& dir, const std::string& stem, const std::string& key,
                      const std::string& subject_cn, const std::string& dns_san = "");

}  // namespace quorlane::testing
