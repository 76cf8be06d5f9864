/*
 * Wraps blocking socket calls into Status and Result values whose error texts come from
 * os_error_text, so is_quiet_error can spot ordinary peer endings by substring. Reads block under
 * the socket's read timeout or, through Deadline, poll toward a fixed point in time; recv_all_of
 * builds exact-length reads from either. connect_tcp skips the resolver for dotted quads and
 * otherwise tries each resolved address in turn.
 */
#include "proxy/net/net_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/write_all.h"

namespace quorlane::proxy::net {

std::string os_error_text(int e) {
  switch (e) {
    case ECONNRESET:
      return "connection reset by peer";
    case EPIPE:
      return "broken pipe";
    case EAGAIN:
      return "timed out";
    case ETIMEDOUT:
      return "connection timed out";
    case ECONNREFUSED:
      return "connection refused";
    default:
      break;
  }
  char buf[256];
  const char* text = strerror_r(e, buf, sizeof buf);  // GNU variant
  std::string out = text ? text : "unknown error";
  // Only the first letter is lowered, matching the fixed texts above, e.g. "No route to host"
  // becomes "no route to host (os error N)".
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out + " (os error " + std::to_string(e) + ")";
}

bool is_quiet_error(std::string_view text) {
  // Matches substrings, so "unexpected eof" from recv_exact also counts as quiet, while a
  // capitalised "Connection reset" would not.
  return text.find("connection reset") != std::string_view::npos ||
         text.find("broken pipe") != std::string_view::npos || text.find("eof") != std::string_view::npos;
}

namespace {
timeval to_timeval(Millis d) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 us; zero
  // gives an all-zero timeval, which the socket options treat as no timeout.
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}
}  // namespace

Status set_read_timeout(int fd, Millis read) {
  timeval r = to_timeval(read);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return err(os_error_text(errno));
  return {};
}

Status set_timeouts(int fd, Millis read, Millis write) {
  if (auto s = set_read_timeout(fd, read); !s) return s;
  timeval w = to_timeval(write);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return err(os_error_text(errno));
  return {};
}

Status send_all(int fd, std::string_view data) {
  if (int e = write_all(fd, data)) return err(os_error_text(e));
  return {};
}

Result<std::size_t> recv_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // A read timeout ends recv with EAGAIN or EWOULDBLOCK; both are reported as "timed out".
    return err(os_error_text(errno == EWOULDBLOCK ? EAGAIN : errno));
  }
}

namespace {
// Reads exactly `n` bytes through `recv_some`; an early end is "unexpected eof".
template <class RecvSome>
Status recv_all_of(RecvSome recv_some, char* buf, std::size_t n) {
  // Stops at the first failure or zero-byte read, leaving what was already read in buf; with n of
  // 0 it reads nothing and succeeds.
  std::size_t have = 0;
  while (have < n) {
    auto got = recv_some(buf + have, n - have);
    if (!got) return err(got.error());
    if (*got == 0) return err("unexpected eof");
    have += *got;
  }
  return {};
}
}  // namespace

Status recv_exact(int fd, char* buf, std::size_t n) {
  return recv_all_of([fd](char* b, std::size_t k) { return recv_some(fd, b, k); }, buf, n);
}

Result<std::size_t> Deadline::recv_some(int fd, char* buf, std::size_t n) const {
  using Clock = std::chrono::steady_clock;
  timeval tv{};
  socklen_t len = sizeof tv;
  // A zero timeout or a failed query leaves the idle bound out, so only at_ limits the wait; the
  // idle bound is measured from this call, not from the last byte received.
  const bool idle_bounded =
      ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && (tv.tv_sec > 0 || tv.tv_usec > 0);
  const Clock::time_point idle_end =
      Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= at_) return err(std::string(kHeadDeadlinePassed));
    // The socket's own timeout, when it comes first, fails the read as a
    // timed-out recv would.
    if (idle_bounded && now >= idle_end) return err(os_error_text(EAGAIN));
    const Clock::time_point until = idle_bounded ? std::min(at_, idle_end) : at_;
    // Rounding up keeps a wait under one millisecond from becoming a zero-timeout poll that spins;
    // each poll waits at most 60 s, after which the loop rechecks both bounds.
    const auto wait = std::chrono::ceil<Millis>(until - now).count();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait, 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return err(os_error_text(errno));
    // Readable means data or end of stream, so the plain recv_some returns at once; r of 0 loops
    // to recheck the bounds.
    if (r > 0) return net::recv_some(fd, buf, n);
  }
}

Status Deadline::recv_exact(int fd, char* buf, std::size_t n) const {
  return recv_all_of([this, fd](char* b, std::size_t k) { return recv_some(fd, b, k); }, buf, n);
}

void drain_and_close_write(int fd, Millis wait) {
  ::shutdown(fd, SHUT_WR);
  (void)set_read_timeout(fd, wait);
  // Stops at the first end of stream, error or read timeout, or once wait has passed; each single
  // read is also bounded by wait through the timeout set above.
  auto end = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
  }
}

namespace {
// Non-blocking connect bounded by `timeout`, then back to blocking mode.
Status connect_one(int fd, const sockaddr* addr, socklen_t len, std::optional<Millis> timeout) {
  if (!timeout) {
    while (::connect(fd, addr, len) != 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    return {};
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) != 0) {
    // EINPROGRESS means the connect goes on in the background; the socket turns writable once it
    // completes or fails, and SO_ERROR then tells which.
    if (errno != EINPROGRESS) return err(os_error_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout->count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return err("connection timed out");
    if (r < 0) return err(os_error_text(errno));
    int so_error = 0;
    socklen_t sl = sizeof so_error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl);
    if (so_error != 0) return err(os_error_text(so_error));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

// One address: a socket, the connect, no Nagle delay.
Result<UniqueFd> connect_address(int family, const sockaddr* addr, socklen_t len,
                                 std::optional<Millis> timeout) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return err(os_error_text(errno));
  if (auto s = connect_one(fd.get(), addr, len, timeout); !s) return err(s.error());
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Result<UniqueFd> connect_tcp(const std::string& host, std::uint16_t port, std::optional<Millis> timeout) {
  std::string name(strip_brackets(host));
  // A dotted quad (what a resolved name gives) needs no lookup.
  if (sockaddr_in v4{}; ::inet_pton(AF_INET, name.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return connect_address(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, timeout);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // A literal reaching here (IPv6 text, since dotted quads returned above) is parsed without any
  // name query.
  if (is_ip_literal(name)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return err(std::string(kLookupFailed) + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  // Each failed address overwrites last, so the error returned is that of the final address tried;
  // this initial text remains only when the list is empty.
  std::string last = "could not resolve to any addresses";
  for (addrinfo* a = list; a; a = a->ai_next) {
    auto fd = connect_address(a->ai_family, a->ai_addr, a->ai_addrlen, timeout);
    if (fd) return fd;
    last = fd.error();
  }
  return err(last);
}

Result<UniqueFd> listen_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return err(os_error_text(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return err(os_error_text(errno));
  // A deep accept queue: a burst of browser connections waits in the kernel
  // instead of on SYN retries of one and three seconds.
  if (::listen(fd.get(), SOMAXCONN) != 0) return err(os_error_text(errno));
  return fd;
}

std::string ascii_lower(std::string_view t) {
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view t, std::uint64_t max) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying: with max 65535, after 6553 a digit 5 passes (6553 <=
    // 6553) but 6 fails (6553 > 6552), so "65536" is rejected.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(std::string_view host) {
  std::string h(strip_brackets(host));
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

HostPort split_host_port(std::string_view authority, std::uint16_t default_port) {
  HostPort out;
  out.port = default_port;
  // A bare IPv6 literal has colons but no port.
  if (!authority.empty() && authority.find(':') != authority.rfind(':') && authority.front() != '[' &&
      is_ip_literal(authority)) {
    out.host = std::string(authority);
    return out;
  }
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    return out;
  }
  out.host = std::string(authority.substr(0, colon));
  // A port that is empty, non-numeric or above 65535 is ignored and the default stays, though the
  // host is still cut at the colon, e.g. "example:abc" gives host "example".
  if (auto p = parse_unsigned(authority.substr(colon + 1), 65535)) out.port = static_cast<std::uint16_t>(*p);
  return out;
}

}  // namespace quorlane::proxy::net
