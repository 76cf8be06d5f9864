#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/write_all.h"

namespace quorlane::fuzz {
namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path path;
  Scratch() {
    // Memory-backed where there is one: the code under test syncs what it writes.
    for (const char* dir : {"/dev/shm", "/tmp"}) {
      std::string tmpl = std::string(dir) + "/quorlane-fuzz-XXXXXX";
      if (::mkdtemp(tmpl.data())) {
        path = tmpl;
        return;
      }
    }
    std::perror("mkdtemp");
    std::abort();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A reader that has gone leaves the rest of no interest.
void send_bytes(int fd, std::span<const std::uint8_t> bytes) {
  (void)quorlane::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends what `fd` gives until its end of stream (or an error).
void read_to_end(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

}  // namespace

const fs::path& scratch_dir() {
  static Scratch s;
  return s.path;
}

void silence_stdout() {
  std::fflush(stdout);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

std::string feed_connection(std::span<const std::uint8_t> bytes, const std::function<bool(int fd)>& serve) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  const int ours = fds[0], theirs = fds[1];
  std::string back;

  // Threads cost more than the parsing on a busy machine. When the answer side
  // can buffer everything (root may raise the limit) and the input fits in one
  // write, it all runs on this thread.
  const int big = 64 << 20;
  if (bytes.size() <= 32768 && ::setsockopt(theirs, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) == 0) {
    send_bytes(ours, bytes);
    ::shutdown(ours, SHUT_WR);
    if (!serve(theirs)) ::close(theirs);
    read_to_end(ours, back);
    ::close(ours);
    return back;
  }

  // Writing and reading on separate threads: code that answers before it has
  // read everything must never wait on us.
  std::thread writer([&] {
    send_bytes(ours, bytes);
    ::shutdown(ours, SHUT_WR);
  });
  std::thread reader([&] { read_to_end(ours, back); });
  const bool closed = serve(theirs);
  if (!closed) ::close(theirs);
  writer.join();
  reader.join();
  ::close(ours);
  return back;
}

}  // namespace quorlane::fuzz
