#pragma once
// Every cpp-httplib server of ours (the loopback web host, the development node, test fixtures)
// includes the library through this header, so they all listen alike:
// - a deep accept queue: the library's default backlog of 5 makes a burst of new connections
//   (the page fires several calls at once) wait on SYN retries of one and three seconds;
// - no SO_REUSEPORT: with it, a second process binds the same port and the kernel splits the
//   connections between the two, so a stale node would silently take half the calls.
#include <sys/socket.h>

#ifndef CPPHTTPLIB_LISTEN_BACKLOG
#define CPPHTTPLIB_LISTEN_BACKLOG SOMAXCONN
#endif
#include <httplib.h>

namespace quorlane::http {

// SO_REUSEADDR only (a restart may bind while old connections sit in TIME_WAIT); never SO_REUSEPORT.
inline void exclusive_port_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Call on every server before it binds.
inline void listen_exclusively(httplib::Server& server) { server.set_socket_options(exclusive_port_options); }

}  // namespace quorlane::http
