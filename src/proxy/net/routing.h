#pragma once
// The HTTP proxy port: one request head read and routed to the PAC file, the
// DANE bypass, CONNECT or plain forwarding.
#include "util/result.h"

namespace quorlane::proxy {

struct ProxyEnv;

Status handle_connection(int client, const ProxyEnv& env);

}  // namespace quorlane::proxy
