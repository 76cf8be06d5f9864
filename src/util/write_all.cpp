/*
 * Writes a whole buffer to any descriptor, trying send first and falling back to write for good
 * once the descriptor proves not to be a socket.
 */
#include "util/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorlane {

int write_all(int fd, std::string_view data) {
  bool socket = true;  // until the descriptor says otherwise
  while (!data.empty()) {
    ssize_t n =
        socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && socket) {
        socket = false;
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace quorlane
