#pragma once
// What the fuzz targets share: a private scratch directory per process, a
// socket pair that feeds a target's bytes to code that reads a connection, and
// the check that turns a broken promise into a crash the fuzzer keeps.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quorlane::fuzz {

// A directory of this process's own under /tmp, removed when the process ends.
const std::filesystem::path& scratch_dir();

// Sends standard output to /dev/null: the code under test prints its diagnostic
// lines there, and at fuzzing speed they are only noise.
void silence_stdout();

// Runs `serve(fd)` on one end of a connected stream socket pair while the bytes
// are written into the other end, which is then half-closed. Returns what
// `serve` wrote back. `serve` must not close `fd` unless it says so by
// returning true (then the descriptor is no longer ours).
std::string feed_connection(std::span<const std::uint8_t> bytes, const std::function<bool(int fd)>& serve);

// Moves the calling thread (and every thread it starts from now on) into a
// network namespace of its own with only the loopback interface up, so that
// whatever host or address an input names, nothing leaves the machine and an
// address outside it fails at once. Call it first, before any thread exists.
// False where the process may not (not root): then inputs reach the real network.
bool isolate_network();

// A stand-in for the node's DNS server on 127.0.0.1: every query datagram is
// given to `answer`, and what it returns (if anything) goes back.
class DnsStandIn {
 public:
  using Answer = std::function<std::optional<std::string>(std::span<const std::uint8_t> query)>;
  explicit DnsStandIn(Answer answer);
  ~DnsStandIn();
  DnsStandIn(const DnsStandIn&) = delete;
  DnsStandIn& operator=(const DnsStandIn&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  Answer answer_;
  std::thread thread_;
};

// A loopback TCP server that answers each connection with `reply` (then ends
// its side of the stream) and keeps what the connection sent; one connection
// at a time. On `port` (a free one when 0, or when that port cannot be had
// outside an isolated network).
class TcpStandIn {
 public:
  explicit TcpStandIn(std::string reply, std::uint16_t port = 0);
  ~TcpStandIn();
  TcpStandIn(const TcpStandIn&) = delete;
  TcpStandIn& operator=(const TcpStandIn&) = delete;
  std::uint16_t port() const { return port_; }
  // What the connections since the last call sent, and their number, once
  // every connection made so far has been served to its end.
  std::pair<std::string, int> take();
  // What the next connections are answered.
  void set_reply(std::string reply);

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string reply_;
  std::mutex m_;
  std::condition_variable served_;
  std::string received_;
  int connections_ = 0;
  bool serving_ = false;
  std::thread thread_;
};

// The question section of a DNS message (the name, type and class after the
// 12-byte header); empty when it runs past the end.
std::span<const std::uint8_t> dns_question(std::span<const std::uint8_t> msg);

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorlane::fuzz

// A property the code promises for every input; aborting makes a crash report.
#define FUZZ_CHECK(cond)                                              \
  do {                                                                \
    if (!(cond)) ::quorlane::fuzz::broken(#cond, __FILE__, __LINE__); \
  } while (0)
