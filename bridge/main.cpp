// quorlane-bridge: started by the browser for the companion extension. Reads
// the browser's messages (a native-order u32 length, then UTF-8 JSON) on stdin,
// forwards each unchanged as one frame over the wallet's socket, and writes the
// wallet's reply back to stdout in the browser's framing. Only frames go to
// stdout; diagnostics go to stderr. Exits at the end of stdin.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bridge/protocol.h"

namespace {

using quorlane::bridge::kMaxBrowserMessage;
using quorlane::bridge::kMaxFrameSize;

constexpr std::string_view kNotRunning = R"j({"error":"wallet not running"})j";
constexpr std::string_view kEmptyMessage = R"j({"error":"empty message"})j";
constexpr std::string_view kMessageTooLarge = R"j({"error":"message too large (max 1 MiB)"})j";
constexpr std::string_view kReplyTooLarge = R"j({"error":"reply too large for the browser (max 1 MB)"})j";

void diag(const std::string& line) { std::fprintf(stderr, "quorlane-bridge: %s\n", line.c_str()); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

enum class Read { full, eof, error };

Read read_exact(int fd, char* buf, std::size_t n, bool is_socket) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = is_socket ? ::recv(fd, buf + got, n - got, 0) : ::read(fd, buf + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return got == 0 ? Read::eof : Read::error;
    } else if (errno != EINTR) {
      return Read::error;
    }
  }
  return Read::full;
}

// Reads and drops `n` bytes, a chunk at a time, so an oversized message costs no memory.
bool skip(int fd, std::uint64_t n, bool is_socket) {
  char chunk[64 * 1024];
  while (n > 0) {
    std::size_t step = n < sizeof chunk ? static_cast<std::size_t>(n) : sizeof chunk;
    if (read_exact(fd, chunk, step, is_socket) != Read::full) return false;
    n -= step;
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t n, bool is_socket) {
  while (n > 0) {
    ssize_t w = is_socket ? ::send(fd, data, n, MSG_NOSIGNAL) : ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The browser's framing: a 32-bit length in native byte order.
bool write_browser_message(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  char header[4];
  std::memcpy(header, &n, sizeof header);
  return write_all(STDOUT_FILENO, header, sizeof header, false) &&
         write_all(STDOUT_FILENO, body.data(), body.size(), false);
}

std::string socket_path() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  std::string dir = std::string(quorlane::bridge::kSettingsDirName);
  if (!home.empty()) dir = home + "/" + dir;
  return dir + "/" + std::string(quorlane::bridge::kSocketName);
}

bool connect_wallet(Fd& conn) {
  const std::string path = socket_path();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    diag("socket path too long: " + path);
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    diag(std::string("socket: ") + std::strerror(errno));
    return false;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    diag("connect " + path + ": " + std::strerror(errno));
    return false;
  }
  conn.reset(fd.release());
  return true;
}

// True when the wallet has closed this connection since the last reply (it quit
// or restarted). A reply is always read whole, so nothing is pending: the socket
// can only be readable here because of its end.
bool closed_by_wallet(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool send_frame(int fd, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return write_all(fd, header, sizeof header, true) && write_all(fd, body.data(), body.size(), true);
}

// Sends one request frame and reads its reply; what goes back to the browser.
std::string exchange(Fd& conn, const std::string& body) {
  // The connection of a wallet that has since restarted is dead; the message has
  // not gone out, so it goes to the wallet listening now.
  if (conn.valid() && closed_by_wallet(conn.get())) conn.reset();
  const bool fresh = !conn.valid();
  if (fresh && !connect_wallet(conn)) return std::string(kNotRunning);
  if (!send_frame(conn.get(), body)) {
    // A send fails only once the other end has gone, so no wallet has read any of
    // it: a connection closed under us gets one new connection and one resend.
    conn.reset();
    if (fresh || !connect_wallet(conn) || !send_frame(conn.get(), body)) {
      diag("the wallet closed the connection");
      conn.reset();
      return std::string(kNotRunning);
    }
  }
  // From here the wallet may have acted on the request: it is never sent twice.
  unsigned char reply_header[4];
  if (read_exact(conn.get(), reinterpret_cast<char*>(reply_header), sizeof reply_header, true) !=
      Read::full) {
    diag("the wallet closed the connection");
    conn.reset();
    return std::string(kNotRunning);
  }
  const std::uint32_t length = static_cast<std::uint32_t>(reply_header[0]) |
                               (static_cast<std::uint32_t>(reply_header[1]) << 8) |
                               (static_cast<std::uint32_t>(reply_header[2]) << 16) |
                               (static_cast<std::uint32_t>(reply_header[3]) << 24);
  if (length > kMaxBrowserMessage) {
    diag("reply of " + std::to_string(length) + " bytes replaced: the browser takes at most 1 MB");
    if (!skip(conn.get(), length, true)) conn.reset();
    return std::string(kReplyTooLarge);
  }
  std::string reply(length, '\0');
  if (read_exact(conn.get(), reply.data(), reply.size(), true) != Read::full) {
    diag("the wallet closed the connection mid-reply");
    conn.reset();
    return std::string(kNotRunning);
  }
  return reply;
}

}  // namespace

int main() {
  // A browser that has gone away must end us through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  Fd conn;
  for (;;) {
    char header[4];
    switch (read_exact(STDIN_FILENO, header, sizeof header, false)) {
      case Read::full:
        break;
      case Read::eof:
        return 0;
      case Read::error:
        diag("standard input ended mid-message");
        return 1;
    }
    std::uint32_t length;
    std::memcpy(&length, header, sizeof length);

    std::string answer;
    if (length == 0) {
      answer = kEmptyMessage;
    } else if (length > kMaxFrameSize) {
      if (!skip(STDIN_FILENO, length, false)) {
        diag("standard input ended mid-message");
        return 1;
      }
      answer = kMessageTooLarge;
    } else {
      std::string body(length, '\0');
      if (read_exact(STDIN_FILENO, body.data(), body.size(), false) != Read::full) {
        diag("standard input ended mid-message");
        return 1;
      }
      answer = exchange(conn, body);
    }
    if (!write_browser_message(answer)) {
      diag(std::string("writing to the browser failed: ") + std::strerror(errno));
      return 1;
    }
  }
}
