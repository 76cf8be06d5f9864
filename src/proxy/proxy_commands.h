#pragma once
// The page's commands for the proxy's system integration: setup_proxy,
// toggle_proxy, get_proxy_status and renew_ca.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.h"
#include "proxy/pac.h"

namespace quorlane::proxy {

using PacEnvironmentFn = std::function<pac::Environment(const RuntimeContext&)>;

void register_proxy_commands(CommandTable& table, PacEnvironmentFn environment = pac::environment_for);

// The root's notAfter as "Mon DD HH:MM:SS YYYY +00:00" read from a PEM file,
// decoding its Base64 body strictly; nullopt when anything is off.
std::optional<std::string> certificate_expiry(std::string_view pem_text);

}  // namespace quorlane::proxy
