#pragma once
// Reading one HTTP request head from a proxy client, with hard caps so that a
// client cannot make the proxy hold an unbounded head in memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proxy/net/net_io.h"
#include "util/result.h"

namespace quorlane::proxy::net {

inline constexpr std::size_t kLineReaderBuffer = 8192;
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;  // request line and headers together
inline constexpr std::size_t kMaxHeaderLines = 100;

// A buffered reader over a client socket.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // One line including its ending; "" at the end of the stream. Lines are cut
  // by the caller's limit: past `limit` bytes without a line feed it fails.
  Result<std::string> read_line(std::size_t limit);
  // Up to `n` bytes: what is buffered first, then one read of the socket; 0 at end.
  Result<std::size_t> read_some(char* out, std::size_t n);
  Status read_exact(char* out, std::size_t n);
  // Reads of the socket from now on must be done by `by` (none: no deadline).
  void set_deadline(std::optional<Deadline> by) { deadline_ = by; }
  // The bytes read from the socket but not yet consumed.
  std::string take_buffered();
  int fd() const { return fd_; }

 private:
  Status fill();
  int fd_;
  std::optional<Deadline> deadline_;
  std::string buf_;
  std::size_t pos_ = 0;
};

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::string> headers;  // each exactly as read, line ending included
};

// Reads the request line and header lines. Returns an empty method when the
// request line has fewer than three parts (the caller then closes silently).
Result<RequestHead> read_request_head(LineReader& reader);

}  // namespace quorlane::proxy::net
