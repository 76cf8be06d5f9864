#include "proxy/net/routing.h"

#include <string>

#include "proxy/net/connect.h"
#include "proxy/net/dane_bypass.h"
#include "proxy/net/http_forward.h"
#include "proxy/net/net_io.h"
#include "proxy/net/pac_file.h"
#include "proxy/net/proxy_env.h"
#include "proxy/net/request_head.h"

namespace quorlane::proxy {

Status handle_connection(int client, const ProxyEnv& env) {
  const ProxyTimings& t = env.timings;
  if (auto s = net::set_timeouts(client, t.head_io, t.head_io); !s) return s;
  net::LineReader reader(client);
  // However slowly it trickles in, a head that is not whole by the deadline
  // ends the connection: otherwise each slow client holds a thread for hours.
  reader.set_deadline(net::Deadline(t.head_deadline));
  auto head = net::read_request_head(reader);
  reader.set_deadline(std::nullopt);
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
  return handle_http(client, env, head->method, target, head->headers, reader);
}

}  // namespace quorlane::proxy
