/*
 * Registers the page's four proxy commands on a CommandTable, each building its pac::Environment
 * through the injected function so the desktop targets can be swapped out. setup_proxy and
 * toggle_proxy install the root and the PAC setting only where a check finds them missing, because
 * the install calls return nothing and report only through messages. The settings flags are
 * changed under the settings lock and written straight to disk. get_proxy_status reports the live
 * desktop state next to the stored flags, with the root's expiry taken from its PEM by
 * certificate_expiry.
 */
#include "proxy/proxy_commands.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "core/application.h"
#include "proxy/ca.h"
#include "util/files.h"
#include "util/ssl_ptr.h"

namespace quorlane::proxy {
namespace fs = std::filesystem;

namespace {

fs::path root_file(const Application& app) { return app.ctx.base_dir / "proxy-ca.crt"; }

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// RFC 4648 standard alphabet; line breaks and padding are skipped, anything else fails.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '\n' || c == '\r' || c == '=')
      continue;
    else
      return std::nullopt;
    // acc keeps growing, but only the low `bits + 8` bits matter and the 0xff mask picks them;
    // e.g. "TWE=" gives T=19, W=22, so 12 bits become 'M', a=26 completes 'a', and '=' is skipped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits under eight (padding) are dropped, not reported.
  return out;
}

// Called with the settings lock held; a failed save is ignored.
void save_locked(Application& app, Settings& s) { (void)save_settings(app.ctx.base_dir, s); }

}  // namespace

std::optional<std::string> certificate_expiry(std::string_view pem) {
  std::string body;
  std::size_t pos = 0;
  // Armour lines starting with "-----" are dropped and the rest joined; a '\r' left by CRLF
  // endings is skipped by the decoder.
  while (pos <= pem.size()) {
    std::size_t end = pem.find('\n', pos);
    std::string_view line =
        pem.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.substr(0, 5) != "-----") body.append(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  auto der = decode_base64(body);
  if (!der) return std::nullopt;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return std::nullopt;
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Guards the months index against a malformed time.
  if (tm.tm_mon < 0 || tm.tm_mon > 11) return std::nullopt;
  char buf[64];
  // E.g. tm_mon 0, tm_mday 5, tm_year 125 prints "Jan  5 ... 2025 +00:00"; %2d pads the day with a
  // space.
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d %d +00:00", months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return std::string(buf);
}

void register_proxy_commands(CommandTable& table, PacEnvironmentFn environment) {
  table.add_sync("setup_proxy", [environment](Application& app, const Json&) -> CommandResult {
    const fs::path cert = root_file(app);
    if (!file_exists(cert)) return err("Root CA not generated yet");
    pac::Environment env = environment(app.ctx);
    if (!pac::is_ca_installed(env, cert)) pac::install_ca_cert(env, cert);
    if (!pac::is_pac_installed(env)) pac::install_pac(env);
    // Checked again after installing, since either install may have failed without saying so here.
    bool trusted = pac::is_ca_installed(env, cert);
    bool pac_on = pac::is_pac_installed(env);
    // Setup is marked done only when both hold; a partial result leaves the flags as they were.
    if (trusted && pac_on) {
      auto s = app.state.settings.lock();
      s->proxySetupDone = true;
      s->proxyEnabled = true;
      save_locked(app, *s);
    }
    // Keys come out sorted, which is the order the page expects.
    Json o = Json::object();
    o["caTrusted"] = trusted;
    o["pacInstalled"] = pac_on;
    o["setupComplete"] = trusted && pac_on;
    return o;
  });

  table.add_sync("toggle_proxy", [environment](Application& app, const Json& a) -> CommandResult {
    auto enabled = args::boolean(a, "enabled", "toggle_proxy");
    if (!enabled) return err(enabled.error());
    {
      auto s = app.state.settings.lock();
      // Saved before the desktop is touched, so the request is recorded even if installing or
      // removing fails.
      s->proxyEnabled = *enabled;
      save_locked(app, *s);
    }
    pac::Environment env = environment(app.ctx);
    if (*enabled) {
      const fs::path cert = root_file(app);
      // A missing root skips only the trust step; the PAC setting is still installed.
      if (file_exists(cert) && !pac::is_ca_installed(env, cert)) pac::install_ca_cert(env, cert);
      if (!pac::is_pac_installed(env)) pac::install_pac(env);
    } else {
      pac::remove_pac(env);
    }
    return Json(nullptr);
  });

  table.add_sync("get_proxy_status", [environment](Application& app, const Json&) -> CommandResult {
    // Read from disk rather than from the in-memory settings.
    Settings s = load_settings(app.ctx.base_dir);
    pac::Environment env = environment(app.ctx);
    const fs::path cert = root_file(app);
    bool exists = file_exists(cert);
    bool trusted = exists && pac::is_ca_installed(env, cert);
    bool pac_on = pac::is_pac_installed(env);
    std::optional<std::string> expires;
    if (exists) {
      if (auto text = read_file(cert)) expires = certificate_expiry(*text);
    }
    Json o = Json::object();
    o["caExists"] = exists;
    // Null when the file cannot be read or its certificate cannot be parsed.
    o["caExpires"] = expires ? Json(*expires) : Json(nullptr);
    o["caTrusted"] = trusted;
    o["pacInstalled"] = pac_on;
    o["proxyEnabled"] = s.proxyEnabled;
    o["setupComplete"] = trusted && pac_on;
    o["setupDone"] = s.proxySetupDone;
    return o;
  });

  table.add_sync("renew_ca", [environment](Application& app, const Json&) -> CommandResult {
    std::error_code ec;
    fs::remove(app.ctx.base_dir / "proxy-ca.crt", ec);
    fs::remove(app.ctx.base_dir / "proxy-ca.key", ec);
    // The running proxy keeps the authority it started with until the next start.
    auto fresh = CertAuthority::load_or_create(app.ctx.base_dir);
    if (!fresh) return err("Failed to create CA: " + fresh.error());
    // Installs the new root into the trust stores; the PAC setting is left as it is.
    pac::install_ca_cert(environment(app.ctx), root_file(app));
    return Json("CA certificate renewed");
  });
}

}  // namespace quorlane::proxy
