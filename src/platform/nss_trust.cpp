#include "platform/nss_trust.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>

#include "util/ssl_ptr.h"
#include "util/subprocess.h"

namespace quorlane::platform {
namespace fs = std::filesystem;

namespace {
std::string sql_dir(const NssDatabase& db) { return "sql:" + db.dir.string(); }

bool database_exists(const NssDatabase& db) {
  std::error_code ec;
  return fs::exists(db.dir / "cert9.db", ec);
}

std::string tool_text(const ToolOutput& o) {
  std::string t = o.err.empty() ? o.out : o.err;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t.empty() ? "certutil exited with status " + std::to_string(o.exit_code) : t;
}

Result<std::string> pem_to_der(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return err("not a PEM certificate");
  unsigned char* out = nullptr;
  int len = i2d_X509(cert.get(), &out);
  if (len <= 0) return err("certificate cannot be encoded");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

}  // namespace

std::optional<std::string> listed_trust(const std::string& listing, const std::string& nickname) {
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(nickname, 0) != 0) continue;
    std::string rest = line.substr(nickname.size());
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) continue;
    auto b = rest.find_first_not_of(" \t");
    auto e = rest.find_last_not_of(" \t\r");
    // A column of blanks and a CRLF's CR is an empty one.
    if (b == std::string::npos || e == std::string::npos || e < b) return std::string();
    return rest.substr(b, e - b + 1);
  }
  return std::nullopt;
}

std::vector<NssDatabase> user_nss_databases(const fs::path& home) {
  std::vector<NssDatabase> dbs{{home / ".pki" / "nssdb", true}};
  fs::path ff = home / ".mozilla" / "firefox";
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_file(kf, (ff / "profiles.ini").c_str(), G_KEY_FILE_NONE, nullptr)) {
    gsize n = 0;
    gchar** groups = g_key_file_get_groups(kf, &n);
    for (gsize i = 0; i < n; ++i) {
      gchar* path = g_key_file_get_string(kf, groups[i], "Path", nullptr);
      if (!path) continue;
      GError* e = nullptr;
      gint relative = g_key_file_get_integer(kf, groups[i], "IsRelative", &e);
      if (e) {
        relative = 1;
        g_clear_error(&e);
      }
      fs::path dir = relative ? ff / path : fs::path(path);
      g_free(path);
      std::error_code ec;
      if (fs::is_directory(dir, ec)) dbs.push_back({dir, false});
    }
    g_strfreev(groups);
  }
  g_key_file_free(kf);
  return dbs;
}

std::string trust_nickname(const std::string& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string fp;
  for (unsigned i = 0; i < 8 && i < len; ++i) {
    fp += hex[md[i] >> 4];
    fp += hex[md[i] & 15];
  }
  return "Quorlane Local CA " + fp;
}

Result<std::string> read_certificate_der(const fs::path& pem_file) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(pem_file.c_str(), "rbe"), std::fclose);
  if (!f) return err("cannot read " + pem_file.string());
  std::string pem;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) pem.append(buf, n);
  return pem_to_der(pem);
}

NssResult nss_lookup(const NssDatabase& db, const std::string& nickname, const std::string& der) {
  NssResult r;
  if (!database_exists(db)) return r;
  auto shown = run_tool({"certutil", "-L", "-d", sql_dir(db), "-n", nickname, "-a"});
  if (!shown) {
    r.error = NssError{true, shown.error()};
    return r;
  }
  if (shown->exit_code != 0) return r;  // no such nickname
  auto stored = pem_to_der(shown->out);
  if (!stored || *stored != der) {
    r.lookup = NssLookup::different;
    return r;
  }
  auto listing = run_tool({"certutil", "-L", "-d", sql_dir(db)});
  if (!listing) {
    r.error = NssError{true, listing.error()};
    return r;
  }
  auto trust = listed_trust(listing->out, nickname);
  r.lookup = trust && *trust == "C,," ? NssLookup::present : NssLookup::different;
  return r;
}

std::optional<NssError> nss_add_root(const NssDatabase& db, const std::string& nickname,
                                     const fs::path& cert_file) {
  if (!database_exists(db)) {
    if (!db.create_if_missing) return NssError{false, "no certificate database in " + db.dir.string()};
    std::error_code ec;
    fs::create_directories(db.dir, ec);
    ::chmod(db.dir.c_str(), 0700);
    auto made = run_tool({"certutil", "-N", "-d", sql_dir(db), "--empty-password"});
    if (!made) return NssError{true, made.error()};
    if (made->exit_code != 0) return NssError{false, tool_text(*made)};
  }
  // A nickname already taken by another certificate would make -A fail; that is
  // reported as certutil says.
  auto added =
      run_tool({"certutil", "-A", "-d", sql_dir(db), "-t", "C,,", "-n", nickname, "-i", cert_file.string()});
  if (!added) return NssError{true, added.error()};
  if (added->exit_code != 0) return NssError{false, tool_text(*added)};
  return std::nullopt;
}

}  // namespace quorlane::platform
