/*
 * Builds a proxy auto-configuration script and sends it as one complete HTTP response that tells
 * the client the connection closes afterwards.
 */
#include "proxy/net/pac_file.h"

#include "proxy/net/net_io.h"

namespace quorlane::proxy {

std::string pac_body(std::uint16_t http_port) {
  // Local names, loopback addresses and any dotted-quad IPv4 host go direct; every other host goes
  // through the HTTP proxy port, falling back to a direct connection when the proxy cannot be
  // reached.
  return "function FindProxyForURL(url, host) {\n"
         "    if (host === 'localhost' || host === '127.0.0.1' || host === '::1') {\n"
         "        return 'DIRECT';\n"
         "    }\n"
         "    if (/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(host)) {\n"
         "        return 'DIRECT';\n"
         "    }\n"
         "    return 'PROXY 127.0.0.1:" +
         std::to_string(http_port) +
         "; DIRECT';\n"
         "}";
}

Status serve_pac(int client, std::uint16_t http_port) {
  std::string body = pac_body(http_port);
  return net::send_all(client,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                       "Cache-Control: max-age=3600\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace quorlane::proxy
