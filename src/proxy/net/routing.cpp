#include "proxy/net/routing.h"

#include <string>

#include "proxy/net/connect.h"
#include "proxy/net/dane_bypass.h"
#include "proxy/net/http_forward.h"
#include "proxy/net/listener.h"
#include "proxy/net/net_io.h"
#include "proxy/net/pac_file.h"
#include "proxy/net/request_head.h"

namespace quorlane::proxy {

using net::Millis;

Status handle_connection(int client, const ProxyEnv& env) {
  if (auto s = net::set_timeouts(client, Millis(10000), Millis(10000)); !s) return s;
  net::LineReader reader(client);
  auto head = net::read_request_head(reader);
  if (!head) return err(head.error());
  if (head->method.empty()) return {};
  const std::string& target = head->target;
  const std::string origin = "http://127.0.0.1:" + std::to_string(env.http_port);

  if (target == "/.quorlane/proxy.pac" || target == origin + "/.quorlane/proxy.pac") {
    return serve_pac(client, env.http_port);
  }
  if (auto bypass = serve_dane_bypass(client, target, origin)) return *bypass;
  if (net::ascii_lower(head->method) == "connect") {
    return handle_connect(client, target, env, reader.take_buffered());
  }
  return handle_http(client, head->method, target, head->headers, reader);
}

}  // namespace quorlane::proxy
