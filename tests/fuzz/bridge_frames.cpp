// quorlane-bridge's two frame streams: the browser's messages on standard
// input and the wallet's replies on its socket, through the bridge's own main
// (compiled in here under another name). A stand-in wallet listens where the
// bridge looks for it and writes the reply stream on the first connection of
// each run; later connections are closed at once.
//
// Input: a four-byte little-endian length, that many bytes of standard input,
// then the wallet's reply stream.

// First, so that its unqualified calls see only what it includes itself.
#define main quorlane_bridge_main
#include "bridge/main.cpp"
#undef main

#include <fcntl.h>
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
#include <fstream>
#include <string>
#include <string_view>

#include "bridge/protocol.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
namespace fuzz = quorlane::fuzz;

class WalletStandIn {
 public:
  explicit WalletStandIn(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      std::perror("wallet stand-in");
      std::abort();
    }
    thread_ = std::thread([this] { run(); });
  }

  void script(std::string replies) {
    std::lock_guard g(m_);
    replies_ = std::move(replies);
    served_ = false;
  }

 private:
  void run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string out;
      {
        std::lock_guard g(m_);
        if (!served_) out = replies_;
        served_ = true;
      }
      serve(c, out);
      ::close(c);
    }
  }

  // Writes `out` while reading whatever the bridge sends, until the bridge
  // closes: neither side waits on the other's buffer.
  static void serve(int c, const std::string& out) {
    ::fcntl(c, F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    if (out.empty()) ::shutdown(c, SHUT_WR);
    char buf[65536];
    for (;;) {
      pollfd p{c, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((p.revents & POLLOUT) && sent < out.size()) {
        ssize_t w = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w > 0) sent += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) return;
        if (sent == out.size()) ::shutdown(c, SHUT_WR);
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
      }
    }
  }

  int fd_ = -1;
  std::mutex m_;
  std::string replies_;
  bool served_ = true;
  std::thread thread_;
};

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t le32(std::string_view s) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return n;
}

// How many messages of the browser's stream the bridge can answer: those that
// arrive whole (an oversized one too, once it has been read past); and
// whether the stream ends between messages.
std::pair<std::size_t, bool> whole_messages(std::string_view in) {
  std::size_t n = 0;
  while (in.size() >= 4) {
    std::uint32_t len;
    std::memcpy(&len, in.data(), 4);
    if (in.size() - 4 < len) return {n, false};
    in.remove_prefix(4 + len);
    ++n;
  }
  return {n, in.empty()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path home = fuzz::scratch_dir() / "home";
  static WalletStandIn* wallet = [] {
    ::setenv("HOME", home.c_str(), 1);
    return new WalletStandIn(home / std::string(quorlane::bridge::kSettingsDirName) /
                             std::string(quorlane::bridge::kSocketName));
  }();
  std::string_view text = fuzz::as_text(data, size);
  if (text.size() < 4) return 0;
  const std::size_t n = std::min<std::size_t>(le32(text), text.size() - 4);
  const std::string_view browser = text.substr(4, n), replies = text.substr(4 + n);
  wallet->script(std::string(replies));
  const fs::path in_file = fuzz::scratch_dir() / "stdin", out_file = fuzz::scratch_dir() / "stdout";
  put(in_file, browser);
  put(out_file, "");

  // Standard input, output and error become the files (and /dev/null) for the run.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  const int files[3] = {::open(in_file.c_str(), O_RDONLY | O_CLOEXEC),
                        ::open(out_file.c_str(), O_WRONLY | O_CLOEXEC),
                        ::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  for (int i = 0; i < 3; ++i) {
    if (saved[i] < 0 || files[i] < 0 || ::dup2(files[i], i) < 0) std::abort();
    ::close(files[i]);
  }
  const int rc = quorlane_bridge_main();
  for (int i = 0; i < 3; ++i) {
    ::dup2(saved[i], i);
    ::close(saved[i]);
  }

  std::ifstream got(out_file, std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  std::string_view rest = out;
  std::size_t answers = 0;
  while (!rest.empty()) {
    FUZZ_CHECK(rest.size() >= 4);
    std::uint32_t len;
    std::memcpy(&len, rest.data(), 4);
    FUZZ_CHECK(len <= quorlane::bridge::kMaxBrowserMessage && rest.size() - 4 >= len);
    const std::string_view body = rest.substr(4, len);
    // The bridge's own texts, or a reply exactly as the wallet sent it.
    FUZZ_CHECK(body.rfind("{\"error\":", 0) == 0 || replies.find(body) != std::string_view::npos);
    rest.remove_prefix(4 + len);
    ++answers;
  }
  // One answer for every whole message; a clean end only between messages.
  const auto [whole, clean] = whole_messages(browser);
  FUZZ_CHECK(answers == whole);
  FUZZ_CHECK((rc == 0) == clean);
  return 0;
}
