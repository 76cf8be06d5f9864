/*
 * Parses the web host's command line into WebHostOptions and copies the chosen ports onto a
 * RuntimeContext. Every option takes the following argument as its value. --port is required. The
 * four other options are optional and override the context's ports only when they are given.
 */
#include "shell/web_host_options.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorlane::shell {
namespace {

Result<std::uint16_t> port_value(std::string_view name, const char* text) {
  if (!text) return err(std::string(name) + " needs a port number");
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Rejects overflow (errno), empty text, trailing characters and values outside 0..65535. For
  // example, '8080x' stops at 'x' and fails, while '0' passes.
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535)
    return err(std::string(name) + ": not a port number: " + text);
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<WebHostOptions> parse_webhost_args(int argc, const char* const* argv) {
  WebHostOptions o;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A missing value arrives as null, and port_value reports it as needing a port number.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    std::optional<std::uint16_t>* slot = nullptr;
    if (a == "--port") {
      auto p = port_value(a, next);
      if (!p) return err(p.error());
      o.port = *p;
      have_port = true;
      ++i;
      continue;
    }
    if (a == "--node-rpc-port")
      slot = &o.node_rpc;
    else if (a == "--node-dns-port")
      slot = &o.node_dns;
    else if (a == "--proxy-http-port")
      slot = &o.proxy_http;
    else if (a == "--proxy-socks-port")
      slot = &o.proxy_socks;
    else
      return err("unknown option " + std::string(a));
    auto p = port_value(a, next);
    if (!p) return err(p.error());
    *slot = *p;
    ++i;
  }
  if (!have_port) return err("--port is required");
  return o;
}

void apply_ports(const WebHostOptions& o, RuntimeContext& ctx) {
  if (o.node_rpc) ctx.ports.node_rpc = *o.node_rpc;
  if (o.node_dns) ctx.ports.node_dns = *o.node_dns;
  // Giving either node port marks the node ports as moved, while the proxy ports set no such flag.
  if (o.node_rpc || o.node_dns) ctx.ports.node_ports_moved = true;
  if (o.proxy_http) ctx.ports.proxy_http = *o.proxy_http;
  if (o.proxy_socks) ctx.ports.proxy_socks = *o.proxy_socks;
}

}  // namespace quorlane::shell
