#pragma once
// Plain HTTP requests on the HTTP proxy port, forwarded to their server with
// blockchain names resolved through the node.
#include <string>
#include <vector>

#include "proxy/net/request_head.h"
#include "util/result.h"

namespace quorlane::proxy {

struct ProxyEnv;

Status handle_http(int client, const ProxyEnv& env, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, net::LineReader& reader);

}  // namespace quorlane::proxy
