#pragma once
// CONNECT: a plain byte tunnel for ICANN names and address literals, and for
// blockchain names a TLS interception whose upstream is trusted through DANE.
#include <string>

#include "util/result.h"

namespace quorlane::proxy {

struct ProxyEnv;

// `buffered` holds the bytes the head reader read beyond the request head.
Status handle_connect(int client, const std::string& target, const ProxyEnv& env, std::string buffered);

namespace net {

// Copies both ways between two sockets, the upstream-to-client direction on a
// thread of its own; the end of either direction shuts the other socket down.
// Copy errors end a direction quietly.
void relay_plain(int client, int upstream);

// The same, but the end of one direction ends only that direction: it is
// passed on as a half-close (the other socket's writing side is shut down)
// while the other direction keeps flowing, so a client that half-closes
// after its request still gets the whole answer. Returns when both
// directions have ended.
void relay_plain_each_way(int client, int upstream);

}  // namespace net
}  // namespace quorlane::proxy
