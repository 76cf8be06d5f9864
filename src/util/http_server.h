#pragma once
// Every cpp-httplib server of ours (the loopback web host, the development node, test fixtures)
// includes the library through this header, so they all listen alike:
// - a deep accept queue: the library's default backlog of 5 makes a burst of new connections
//   (the page fires several calls at once) wait on SYN retries of one and three seconds
//   (servers bind through bind_to_port / bind_to_any_port below for it);
// - no SO_REUSEPORT: with it, a second process binds the same port and the kernel splits the
//   connections between the two, so a stale node would silently take half the calls.
#include <sys/socket.h>

#ifndef CPPHTTPLIB_LISTEN_BACKLOG
#define CPPHTTPLIB_LISTEN_BACKLOG SOMAXCONN
#endif
#include <httplib.h>

namespace quorlane::http {

// The listening socket last given its options on this thread: the library binds
// it right after, on the same thread.
inline thread_local socket_t last_listening_socket = INVALID_SOCKET;

// SO_REUSEADDR only (a restart may bind while old connections sit in TIME_WAIT); never SO_REUSEPORT.
inline void exclusive_port_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  last_listening_socket = sock;
}

// Call on every server before it binds.
inline void listen_exclusively(httplib::Server& server) { server.set_socket_options(exclusive_port_options); }

// Debian ships the library compiled, so the backlog defined above does not reach
// its listen(); listening again on the bound socket deepens the queue.
inline void deepen_accept_queue() {
  if (last_listening_socket != INVALID_SOCKET) ::listen(last_listening_socket, SOMAXCONN);
  last_listening_socket = INVALID_SOCKET;
}

// Bind through these (after listen_exclusively) rather than the server's own calls.
inline bool bind_to_port(httplib::Server& server, const char* host, int port) {
  last_listening_socket = INVALID_SOCKET;
  const bool ok = server.bind_to_port(host, port);
  if (ok) deepen_accept_queue();
  return ok;
}
inline int bind_to_any_port(httplib::Server& server, const char* host) {
  last_listening_socket = INVALID_SOCKET;
  const int port = server.bind_to_any_port(host);
  if (port > 0) deepen_accept_queue();
  return port;
}

}  // namespace quorlane::http
