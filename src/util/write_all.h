#pragma once
// The one loop that writes a whole buffer to a descriptor.
#include <string_view>

namespace quorlane {

// Writes all of `data` to `fd`, resuming after short writes and signals. A socket
// is sent to with MSG_NOSIGNAL, so a peer that has gone is an error (EPIPE), never
// a SIGPIPE that ends the process. 0 once everything is written, else the errno.
int write_all(int fd, std::string_view data);

}  // namespace quorlane
