#pragma once
// The web host's command line.
#include <cstdint>
#include <optional>

#include "core/runtime_context.h"
#include "util/result.h"

namespace quorlane::shell {

struct WebHostOptions {
  std::uint16_t port = 0;
  std::optional<std::uint16_t> node_rpc, node_dns, proxy_http, proxy_socks;
};

// Reads --port N (required), --node-rpc-port, --node-dns-port, --proxy-http-port, --proxy-socks-port.
Result<WebHostOptions> parse_webhost_args(int argc, const char* const* argv);
// Moves the context's ports to the given ones.
void apply_ports(const WebHostOptions& o, RuntimeContext& ctx);

}  // namespace quorlane::shell
