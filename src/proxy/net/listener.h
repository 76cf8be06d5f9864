#pragma once
// The naming proxy's two local listeners: HTTP with CONNECT, and SOCKS5.
#include <memory>

#include "core/application.h"
#include "proxy/net/proxy_env.h"

namespace quorlane::proxy {

struct ProxyState;

// Starts both listeners on the context's ports, minting with the state's
// authority, and returns at once.
void start_proxy(const Application& app, const ProxyState& state);
// The same with an explicit environment (start_proxy uses it; so do tests).
void start_listeners(std::shared_ptr<const ProxyEnv> env);

}  // namespace quorlane::proxy
