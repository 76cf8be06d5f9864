#pragma once
// Blocking-socket helpers shared by the HTTP, CONNECT and SOCKS5 paths.
//
// Error texts name the three "expected" endings of a proxy connection in lower
// case ("connection reset", "broken pipe", "eof") so that the connection
// threads' filter (see is_quiet_error) keeps them off the console.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/result.h"

namespace quorlane::proxy::net {

using Millis = std::chrono::milliseconds;

// Text for an errno value as the proxy reports it.
std::string os_error_text(int error_number);

// True when a connection error is one of the ordinary ways a peer goes away,
// which the connection threads do not report (case-sensitive on purpose).
bool is_quiet_error(std::string_view text);

// Read and write timeouts of a socket; a zero duration means "wait forever".
Status set_timeouts(int fd, Millis read, Millis write);
Status set_read_timeout(int fd, Millis read);

// Writes all of `data`, never raising SIGPIPE.
Status send_all(int fd, std::string_view data);
// Reads at most `n` bytes; 0 means the peer ended its stream.
Result<std::size_t> recv_some(int fd, char* buf, std::size_t n);
// Reads exactly `n` bytes; an early end is the error "unexpected eof".
Status recv_exact(int fd, char* buf, std::size_t n);

// A point by which a whole request head must have arrived, however slowly a
// client trickles it in. A read through it waits no longer than the deadline,
// nor longer than the socket's own read timeout.
inline constexpr std::string_view kHeadDeadlinePassed = "request head not received in time";
class Deadline {
 public:
  explicit Deadline(Millis within) : at_(std::chrono::steady_clock::now() + within) {}
  Result<std::size_t> recv_some(int fd, char* buf, std::size_t n) const;
  Status recv_exact(int fd, char* buf, std::size_t n) const;

 private:
  std::chrono::steady_clock::time_point at_;
};

// Ends our side of a connection whose peer may still be sending (a request
// we answered without reading it): half-closes, then reads and discards until
// the peer closes or `wait` passes. Closing with unread input would make the
// kernel reset the connection, and a reset can destroy the answer before the
// peer has read it.
void drain_and_close_write(int fd, Millis wait);

// Opens a TCP connection to host:port, trying every address the system's
// resolver gives (or the literal itself) in turn. Without a timeout the
// connect waits as long as the system lets it. When the name cannot be
// resolved at all, the error text begins with kLookupFailed.
inline constexpr std::string_view kLookupFailed = "failed to look up address information: ";
Result<UniqueFd> connect_tcp(const std::string& host, std::uint16_t port, std::optional<Millis> timeout);

// A listening socket on 127.0.0.1:port.
Result<UniqueFd> listen_loopback(std::uint16_t port);

// Text helpers used by the request parsers (trim is util/text.h's).
std::string ascii_lower(std::string_view text);
// An unsigned decimal with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// "[::1]" -> "::1"; anything else unchanged.
std::string_view strip_brackets(std::string_view host);
// IPv4 dotted quad or IPv6 text, bracketed or not.
bool is_ip_literal(std::string_view host);

// host[:port] split at the last ':' (an IPv6 literal without a port stays whole).
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
HostPort split_host_port(std::string_view authority, std::uint16_t default_port);

}  // namespace quorlane::proxy::net
