#include "fuzz_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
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

bool isolate_network() {
  static const bool done = [] {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("fuzz: unshare(CLONE_NEWNET), inputs reach the real network");
      return false;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) ::close(s);
    if (!up) {
      std::perror("fuzz: loopback up");
      std::abort();
    }
    return true;
  }();
  return done;
}

namespace {

// A socket bound to 127.0.0.1 on a free port, with a pipe that ends its thread.
int loopback_socket(int type, std::uint16_t& port, int (&stop)[2]) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
    std::perror("fuzz: stand-in socket");
    std::abort();
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Waits for `fd` to be readable; false once the stop pipe is.
bool wait_readable(int fd, int stop) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents != 0)) return false;
    if (p[0].revents != 0) return true;
  }
}

void stop_thread(int (&stop)[2], std::thread& t, int fd) {
  char c = 0;
  if (::write(stop[1], &c, 1) != 1) std::abort();
  if (t.joinable()) t.join();
  ::close(stop[0]);
  ::close(stop[1]);
  ::close(fd);
}

}  // namespace

DnsStandIn::DnsStandIn(Answer answer) : answer_(std::move(answer)) {
  fd_ = loopback_socket(SOCK_DGRAM, port_, stop_);
  thread_ = std::thread([this] {
    std::uint8_t buf[4096];
    while (wait_readable(fd_, stop_[0])) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto reply = answer_({buf, static_cast<std::size_t>(n)});
      if (reply)
        (void)::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

DnsStandIn::~DnsStandIn() { stop_thread(stop_, thread_, fd_); }

TcpStandIn::TcpStandIn(std::string reply, std::uint16_t port) : reply_(std::move(reply)) {
  // A fixed port is ours alone only in a network of our own.
  port_ = isolate_network() ? port : 0;
  fd_ = loopback_socket(SOCK_STREAM, port_, stop_);
  // Accepting never blocks: it happens under the lock that take() waits with.
  ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  thread_ = std::thread([this] {
    while (wait_readable(fd_, stop_[0])) {
      int c;
      {
        // Accepted under the lock, so that take() never sees a connection
        // that is neither waiting nor being served.
        std::lock_guard g(m_);
        c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serving_ = true;
      }
      // Written at once and read to the end on one thread: the connection
      // buffers the whole reply, so neither side waits on the other.
      const int big = 4 << 20;
      (void)::setsockopt(c, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
      std::string reply;
      {
        std::lock_guard g(m_);
        reply = reply_;
      }
      (void)quorlane::write_all(c, reply);
      ::shutdown(c, SHUT_WR);
      std::string got;
      read_to_end(c, got);
      ::close(c);
      std::lock_guard g(m_);
      received_ += got;
      ++connections_;
      serving_ = false;
      served_.notify_all();
    }
  });
}

TcpStandIn::~TcpStandIn() { stop_thread(stop_, thread_, fd_); }

void TcpStandIn::set_reply(std::string reply) {
  std::lock_guard g(m_);
  reply_ = std::move(reply);
}

std::pair<std::string, int> TcpStandIn::take() {
  std::unique_lock lk(m_);
  // A connection still waiting to be accepted makes the listening socket readable.
  auto pending = [this] {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  while (serving_ || pending()) served_.wait_for(lk, std::chrono::milliseconds(1));
  return {std::exchange(received_, {}), std::exchange(connections_, 0)};
}

std::span<const std::uint8_t> dns_question(std::span<const std::uint8_t> msg) {
  std::size_t pos = 12;
  while (pos < msg.size() && msg[pos] != 0) {
    if ((msg[pos] & 0xC0) != 0) return {};
    pos += 1 + msg[pos];
  }
  pos += 1 + 4;  // the root label, type and class
  if (pos > msg.size()) return {};
  return msg.subspan(12, pos - 12);
}

}  // namespace quorlane::fuzz
