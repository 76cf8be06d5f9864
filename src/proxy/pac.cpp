#include "proxy/pac.h"

#include <nlohmann/json.hpp>

#include "core/application.h"
#include "util/files.h"
#include "util/json_read.h"
#include "util/log.h"

namespace quorlane::proxy::pac {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The settings install_pac replaced, per desktop target, so remove_pac can put
// them back. Our own URL is never remembered as "previous".
fs::path previous_file(const Environment& env) { return env.base_dir / "proxy-previous.json"; }

// A file that does not read is treated as nothing remembered, and said so; it
// is replaced (or removed) by the next store, never written back as it was.
Json load_previous(const Environment& env) {
  auto text = read_file(previous_file(env));
  if (!text) return Json::object();
  Result<Json> parsed = parse_json_bounded(*text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  say("proxy-previous.json not read, nothing remembered from it: " +
      (parsed ? std::string("not an object") : parsed.error()));
  return Json::object();
}

void store_previous(const Environment& env, const Json& j) {
  std::error_code ec;
  if (j.empty()) {
    fs::remove(previous_file(env), ec);
    return;
  }
  fs::create_directories(env.base_dir, ec);
  // Values come from the desktop's files, which need not be UTF-8; dump()
  // would throw on those.
  (void)write_file_atomically(previous_file(env), j.dump(2, ' ', false, Json::error_handler_t::replace));
}

bool is_ours(const platform::ProxySetting& s, const std::string& url) {
  return s.url.find(url) != std::string::npos;
}

}  // namespace

std::string pac_url(std::uint16_t http_port) {
  return "http://127.0.0.1:" + std::to_string(http_port) + "/.quorlane/proxy.pac";
}

Environment environment_for(const RuntimeContext& ctx) {
  Environment env;
  env.home = ctx.home_dir;
  env.base_dir = ctx.base_dir;
  env.http_port = ctx.ports.proxy_http;
  fs::path config_home = platform::config_home_for(ctx.home_dir);
  env.targets = [config_home] { return platform::desktop_proxy_targets(config_home); };
  return env;
}

std::vector<std::string> network_services(const Environment& env) {
  std::vector<std::string> names;
  if (!env.targets) return names;
  for (const auto& t : env.targets()) names.push_back(t->name());
  return names;
}

void install_pac(const Environment& env) {
  const std::string url = pac_url(env.http_port);
  Json previous = load_previous(env);
  if (env.targets) {
    for (const auto& t : env.targets()) {
      auto current = t->read();
      if (!current) continue;
      if (!is_ours(*current, url)) previous[t->name()] = {{"mode", current->mode}, {"url", current->url}};
      (void)t->write({t->pac_mode(), url});
    }
  }
  store_previous(env, previous);
  say("installed PAC proxy for all network services");
}

void remove_pac(const Environment& env) {
  const std::string url = pac_url(env.http_port);
  Json previous = load_previous(env);
  if (env.targets) {
    for (const auto& t : env.targets()) {
      auto current = t->read();
      // Only our own setting is taken back; a proxy the user configured stays.
      if (!current || !is_ours(*current, url)) continue;
      platform::ProxySetting restore{t->off_mode(), ""};
      if (auto it = previous.find(t->name()); it != previous.end() && it->is_object()) {
        // The file is only ever written by us, but a value of another type (a
        // hand edit, another version) is treated as nothing remembered rather
        // than allowed to stop the removal half-way.
        if (auto m = it->find("mode"); m != it->end() && m->is_string()) restore.mode = m->get<std::string>();
        if (auto u = it->find("url"); u != it->end() && u->is_string()) restore.url = u->get<std::string>();
        // Our own URL is never remembered, so it is not the user's to restore.
        if (is_ours(restore, url)) restore = {t->off_mode(), ""};
      }
      // A remembered setting the desktop refuses must not leave our PAC in force.
      const bool restored = t->write(restore) || t->write({t->off_mode(), ""});
      if (restored) previous.erase(t->name());
    }
  }
  store_previous(env, previous);
  say("removed PAC proxy settings");
}

bool is_pac_installed(const Environment& env) {
  const std::string url = pac_url(env.http_port);
  if (!env.targets) return false;
  for (const auto& t : env.targets()) {
    auto current = t->read();
    if (current && current->mode == t->pac_mode() && is_ours(*current, url)) return true;
  }
  return false;
}

void install_ca_cert(const Environment& env, const fs::path& cert_file) {
  auto der = platform::read_certificate_der(cert_file);
  if (!der) {
    say("failed to install CA: " + der.error());
    return;
  }
  const std::string nick = platform::trust_nickname(*der);
  int added = 0, held = 0;
  std::string failure;
  auto dbs = platform::user_nss_databases(env.home);
  for (const auto& db : dbs) {
    auto found = platform::nss_lookup(db, nick, *der);
    if (found.error && found.error->not_started) {
      say("failed to run security command: " + found.error->text);
      return;
    }
    if (found.lookup == platform::NssLookup::present) {
      ++held;
      continue;
    }
    if (auto e = platform::nss_add_root(db, nick, cert_file)) {
      if (e->not_started) {
        say("failed to run security command: " + e->text);
        return;
      }
      if (failure.empty()) failure = e->text;
      continue;
    }
    ++added;
  }
  if (added > 0) {
    say("installed root CA to login keychain");
  } else if (held == static_cast<int>(dbs.size())) {
    say("root CA already in keychain");
  } else {
    say("failed to install CA: " + failure);
  }
}

bool is_ca_installed(const Environment& env, const fs::path& cert_file) {
  auto der = platform::read_certificate_der(cert_file);
  if (!der) return false;
  auto dbs = platform::user_nss_databases(env.home);
  // The Chromium database is the one every Chromium-family browser reads.
  auto found = platform::nss_lookup(dbs.front(), platform::trust_nickname(*der), *der);
  return found.lookup == platform::NssLookup::present;
}

bool is_ca_installed(Application& app) {
  return is_ca_installed(environment_for(app.ctx), app.ctx.base_dir / "proxy-ca.crt");
}
bool is_pac_installed(Application& app) { return is_pac_installed(environment_for(app.ctx)); }
void install_pac(Application& app) { install_pac(environment_for(app.ctx)); }
void remove_pac(Application& app) { remove_pac(environment_for(app.ctx)); }

}  // namespace quorlane::proxy::pac
