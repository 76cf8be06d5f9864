#include "extension/ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "bridge/protocol.h"
#include "core/application.h"
#include "core/settings.h"
#include "extension/identity.h"
#include "extension/messages.h"
#include "util/log.h"
#include "util/write_all.h"

namespace quorlane::extension {
namespace fs = std::filesystem;

namespace {

// Deep, so a burst of extension connections waits in the kernel, not refused.
constexpr int kBacklog = SOMAXCONN;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::string describe(int code) {
  if (code == IpcError::kUnexpectedEof) return "unexpected end of file";
  return std::strerror(code);
}

IpcError io_error(int code) { return IpcError{code, describe(code)}; }

enum class ReadOutcome { full, eof_at_start, eof_partway, error };

// Reads exactly `n` bytes. `got` tells how many arrived before an end of file.
ReadOutcome read_exact(int fd, char* buf, std::size_t n, int& error) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return got == 0 ? ReadOutcome::eof_at_start : ReadOutcome::eof_partway;
    if (errno == EINTR) continue;
    error = errno;
    return ReadOutcome::error;
  }
  return ReadOutcome::full;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void serve_client(UniqueFd conn, Application& app) {
  // An exception must not leave a detached thread: that would end the wallet.
  try {
    if (auto e = handle_ipc_connection(std::move(conn), app); e && !e->quiet())
      say("extension IPC client error: " + e->text);
  } catch (const std::exception& e) {
    say(std::string("extension IPC client error: ") + e.what());
  }
}

void accept_loop(UniqueFd listener, Application& app) {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      say(std::string("extension IPC accept error: ") + std::strerror(e));
      // Out of descriptors or memory: retrying at once would only spin.
      if (e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS)
        std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    UniqueFd conn(fd);
    if (!peer_is_us(conn.get())) continue;
    try {
      std::thread(serve_client, std::move(conn), std::ref(app)).detach();
    } catch (const std::exception& e) {
      // This connection goes unserved (and is closed); the others go on.
      say(std::string("extension IPC client error: ") + e.what());
    }
  }
}

std::string temporary_name() {
  std::random_device rd;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".ext-%08x", static_cast<unsigned>(rd()));
  return buf;
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

bool IpcError::quiet() const { return code == EPIPE || code == kUnexpectedEof; }

fs::path socket_path(const Application& app) { return app.ctx.base_dir / std::string(bridge::kSocketName); }

fs::path legacy_socket_path() { return fs::path("/tmp") / (std::string(APP_IDENTIFIER) + ".extension"); }

std::string encode_reply(const nlohmann::json& reply) {
  // nlohmann::json keeps object keys in a std::map, so dump() already writes
  // them in ascending byte order at every depth.
  return reply.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::optional<IpcError> handle_ipc_connection(UniqueFd conn, Application& app) {
  const int fd = conn.get();
  for (;;) {
    unsigned char header[4];
    int error = 0;
    switch (read_exact(fd, reinterpret_cast<char*>(header), sizeof header, error)) {
      case ReadOutcome::full:
        break;
      case ReadOutcome::eof_at_start:
      case ReadOutcome::eof_partway:
        return std::nullopt;
      case ReadOutcome::error:
        return io_error(error);
    }
    const std::uint32_t length =
        static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
        (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    // Checked before anything is allocated: a bad header costs nothing.
    if (length == 0 || length > bridge::kMaxFrameSize) return std::nullopt;

    std::string body(length, '\0');
    switch (read_exact(fd, body.data(), body.size(), error)) {
      case ReadOutcome::full:
        break;
      case ReadOutcome::eof_at_start:
      case ReadOutcome::eof_partway:
        return io_error(IpcError::kUnexpectedEof);
      case ReadOutcome::error:
        return io_error(error);
    }

    const std::string reply = encode_reply(process_ipc_message(body, app));
    if (reply.size() > 0xFFFFFFFFu) return io_error(EMSGSIZE);
    const auto n = static_cast<std::uint32_t>(reply.size());
    const char out[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                         static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    if (int e = write_all(fd, std::string_view(out, sizeof out))) return io_error(e);
    if (int e = write_all(fd, reply)) return io_error(e);
  }
}

void start_ipc_listener(Application& app) {
  const fs::path path = socket_path(app);
  // The settings directory is private (0700): nobody else can reach the socket
  // while it is being set up below.
  ensure_base_dir(path.parent_path());
  ::unlink(path.c_str());
  ::unlink(legacy_socket_path().c_str());

  const fs::path temp = path.parent_path() / temporary_name();
  sockaddr_un final_addr{}, temp_addr{};
  if (!fill_address(path, final_addr) || !fill_address(temp, temp_addr)) {
    say(std::string("extension IPC name build failed: ") + std::strerror(ENAMETOOLONG));
    return;
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    say(std::string("extension IPC bind failed: ") + std::strerror(errno));
    return;
  }
  ::unlink(temp.c_str());
  // Bound under a temporary name and renamed only once its mode is 0600, so the
  // socket is never reachable with looser bits.
  bool bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&temp_addr), sizeof temp_addr) == 0;
  if (bound) {
    (void)::chmod(temp.c_str(), 0600);  // the private directory still guards it if this fails
    bound = ::listen(listener.get(), kBacklog) == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
  }
  if (!bound) {
    const int e = errno;
    ::unlink(temp.c_str());
    say(std::string("extension IPC bind failed: ") + std::strerror(e));
    return;
  }
  say("extension IPC listening on " + path.string());

  try {
    std::thread(accept_loop, std::move(listener), std::ref(app)).detach();
  } catch (const std::exception& e) {
    say(std::string("extension IPC accept error: ") + e.what());
  }
}

}  // namespace quorlane::extension
