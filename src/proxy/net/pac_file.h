#pragma once
// The proxy auto-configuration file served on the HTTP proxy port.
#include <cstdint>
#include <string>

#include "util/result.h"

namespace quorlane::proxy {

// The PAC body for the HTTP proxy port.
std::string pac_body(std::uint16_t http_port);

Status serve_pac(int client, std::uint16_t http_port);

}  // namespace quorlane::proxy
