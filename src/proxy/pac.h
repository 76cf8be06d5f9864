#pragma once
// Puts the proxy's PAC URL into the desktop's proxy settings and the local root
// into the browsers' trust stores, checks both, and puts the user's own proxy
// settings back on the way out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_proxy.h"
#include "platform/nss_trust.h"

namespace quorlane {
struct Application;
struct RuntimeContext;
}  // namespace quorlane

namespace quorlane::proxy::pac {

struct Environment {
  std::filesystem::path home;
  std::filesystem::path base_dir;  // where the replaced proxy settings are remembered
  std::uint16_t http_port = 17350;
  // The desktop's proxy settings present now (tests inject their own).
  std::function<std::vector<std::unique_ptr<platform::ProxyTarget>>()> targets;
};

Environment environment_for(const RuntimeContext& ctx);

// "http://127.0.0.1:<port>/.quorlane/proxy.pac"
std::string pac_url(std::uint16_t http_port);

std::vector<std::string> network_services(const Environment& env);
void install_pac(const Environment& env);
void remove_pac(const Environment& env);
bool is_pac_installed(const Environment& env);
void install_ca_cert(const Environment& env, const std::filesystem::path& cert_file);
bool is_ca_installed(const Environment& env, const std::filesystem::path& cert_file);

// The start-up and exit steps, on the application's own context.
bool is_ca_installed(Application& app);
bool is_pac_installed(Application& app);
void install_pac(Application& app);
void remove_pac(Application& app);

}  // namespace quorlane::proxy::pac
