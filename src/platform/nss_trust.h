#pragma once
// The user's browser trust stores on Linux: NSS certificate databases, changed
// through NSS's certutil (run by name, each value its own argument, no shell).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorlane::platform {

struct NssDatabase {
  std::filesystem::path dir;
  bool create_if_missing = false;  // Chromium's is made when absent; Firefox makes its own
};

// ~/.pki/nssdb (Chromium) first, then every Firefox profile of ~/.mozilla/firefox/profiles.ini
// whose directory exists.
std::vector<NssDatabase> user_nss_databases(const std::filesystem::path& home);

// The nickname a root is stored under: it carries the certificate's fingerprint, so
// a renewed root never collides with the one before it.
std::string trust_nickname(const std::string& der);

// Reads a PEM certificate file and gives its DER bytes.
Result<std::string> read_certificate_der(const std::filesystem::path& pem_file);

enum class NssLookup { absent, present, different };

// What `db` holds under `nickname`: nothing, exactly `der` trusted as a TLS root
// ("C,,"), or something else. Errors are certutil's text, or its start failure.
struct NssError {
  bool not_started = false;
  std::string text;
};
struct NssResult {
  NssLookup lookup = NssLookup::absent;
  std::optional<NssError> error;
};
NssResult nss_lookup(const NssDatabase& db, const std::string& nickname, const std::string& der);

// The trust flags a listing of certutil -L shows for `nickname` (the last
// column of its line), none when no line names it.
std::optional<std::string> listed_trust(const std::string& listing, const std::string& nickname);

// Adds the certificate file to `db` as a trusted TLS root under `nickname`,
// creating the database first when it may be created.
std::optional<NssError> nss_add_root(const NssDatabase& db, const std::string& nickname,
                                     const std::filesystem::path& cert_file);

}  // namespace quorlane::platform
