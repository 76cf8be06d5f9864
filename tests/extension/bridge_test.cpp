// End to end: quorlane-bridge with pipes standing in for the browser, the real
// listener, and the page's answers through resolve_ext_request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "ext_support.h"
#include "support/child.h"
#include "util/write_all.h"

namespace quorlane {
namespace {
using testing::Json;

// The browser's side of a running bridge.
class Browser {
 public:
  // The bridge reads from in[0] and writes to out[1]; the test keeps in[1] as to_ and out[0] as
  // from_. bridge_in and bridge_out are locals, so once the child is started the parent's copies
  // of the bridge's ends go when the constructor returns. A read on from_ can then reach end of
  // file after the bridge exits, which stdout_is_empty_at_exit depends on.
  explicit Browser(const std::filesystem::path& home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd bridge_in(in[0]);
    to_.reset(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    from_.reset(out[0]);
    UniqueFd bridge_out(out[1]);
    testing::ChildOptions options;
    // Only HOME and PATH are passed, so the bridge looks for the wallet's socket under the
    // temporary home, the same folder FakeWallet binds in.
    options.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    options.in = testing::Stdio::of(bridge_in.get());
    options.out = testing::Stdio::of(bridge_out.get());
    options.err = testing::Stdio::inherit();
    options.end_signal = SIGKILL;
    // Chrome passes the extension's origin as the first argument.
    bridge_ = std::make_unique<testing::Child>(
        std::vector<std::string>{(testing::bin_dir() / "quorlane-bridge").string(),
                                 "chrome-extension://kgmhbjdoapmecfnlplgkdlfoeeidknph/"},
        options);
  }

  // The header always states the body's true length.
  void send(const std::string& body) { send_sized(static_cast<std::uint32_t>(body.size()), body); }
  // The header is 4 bytes in host byte order, as native messaging uses; on a little-endian host a
  // 15-byte body gets 0F 00 00 00.
  void send_sized(std::uint32_t n, const std::string& body) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &n, 4);  // native byte order
    bytes += body;
    write_all(bytes);
  }
  // Header and body each get their own full timeout, so a slow reply may take up to twice timeout.
  // A nullopt result makes the EXPECT_EQ against the expected string fail.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    char h[4];
    if (!read_exact(h, 4, timeout)) return std::nullopt;
    std::uint32_t n;
    std::memcpy(&n, h, 4);
    std::string body(n, '\0');
    if (!read_exact(body.data(), n, timeout)) return std::nullopt;
    return body;
  }
  // Closes the bridge's stdin and waits for it to exit; its exit status.
  int finish() {
    to_.reset();
    std::optional<int> status = bridge_->wait(std::chrono::seconds(5));
    if (!status) return -2;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // True when the bridge wrote nothing beyond what was read.
  bool stdout_is_empty_at_exit() {
    char c;
    return ::read(from_.get(), &c, 1) == 0;
  }

 private:
  // Write errors are ignored; they surface as a missing reply in receive.
  void write_all(const std::string& bytes) { (void)quorlane::write_all(to_.get(), bytes); }
  // The remaining time is recomputed on each pass, so the deadline covers all n bytes: with 10 s
  // and a first chunk after 3 s, about 7 s remain for the rest. False on time-up, poll error, end
  // of file or read error.
  bool read_exact(char* buf, std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    while (got < n) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t r = ::read(from_.get(), buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  UniqueFd to_, from_;
  std::unique_ptr<testing::Child> bridge_;
};

// The connect reply echoes this origin back.
constexpr const char* kSite = "https://dapp.example";

TEST(Bridge, EndToEnd) {
  testing::TempDir home;
  testing::Wallet w(home.path());
  // The node answers every POST with this address, which the connect reply carries.
  testing::FixtureNode node(w.app().ctx.ports.node_rpc);
  node.reply_with(R"({"result":{"address":"qln1wallet"},"error":null})");
  w.app().state.active_wallet.set("primary");
  w.start_listener();

  // The page: answers every event that appears, as the approval dialogs would.
  std::atomic<bool> done{false};
  // Polls the shell every 5 ms; answered indexes the next unresolved event, so each event gets
  // exactly one resolve call. A tx-request gets a txid, a sign-request gets a 1,100,000-character
  // value that makes the reply too big for the browser, and any other event is approved with a
  // null result.
  std::thread page([&] {
    std::size_t answered = 0;
    while (!done) {
      auto events = w.shell().events();
      for (; answered < events.size(); ++answered) {
        const auto& e = events[answered];
        Json args{{"id", e.payload["id"]}, {"approve", true}, {"result", nullptr}, {"error", nullptr}};
        if (e.event == "ext://tx-request") args["result"] = {{"txid", "ff00"}};
        if (e.event == "ext://sign-request") args["result"] = {{"big", std::string(1100000, 's')}};
        (void)testing::invoke(w.app(), "resolve_ext_request", args);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  Browser browser(home.path());
  browser.send(Json{{"type", "info"}, {"origin", kSite}}.dump());
  // Before connect the origin is not connected; after it, the same request reports true.
  EXPECT_EQ(browser.receive(), testing::info_reply(false));
  browser.send(Json{{"type", "connect"}, {"origin", kSite}}.dump());
  EXPECT_EQ(browser.receive(), R"({"address":"qln1wallet","origin":"https://dapp.example"})");
  browser.send(Json{{"type", "info"}, {"origin", kSite}}.dump());
  EXPECT_EQ(browser.receive(), testing::info_reply(true));
  browser.send(Json{{"type", "sendTx"}, {"origin", kSite}, {"to", "qln1to"}, {"amount", 2}}.dump());
  EXPECT_EQ(browser.receive(), R"({"txid":"ff00"})");

  // Answered by the bridge itself, and the stream stays in step afterwards.
  browser.send("");
  EXPECT_EQ(browser.receive(), R"({"error":"empty message"})");
  // One byte over 1048576. The whole oversized body is still sent, so the bridge must read past it
  // to keep the frames in step, as the replies that follow show.
  browser.send(std::string(1048577, ' '));
  EXPECT_EQ(browser.receive(), R"j({"error":"message too large (max 1 MiB)"})j");
  browser.send(Json{{"type", "signMessage"}, {"origin", kSite}, {"message", "m"}}.dump());
  // The wallet's reply carrying the 1,100,000-character value is replaced by this error rather
  // than passed to the browser.
  EXPECT_EQ(browser.receive(), R"j({"error":"reply too large for the browser (max 1 MB)"})j");
  browser.send(R"({"type":"nope"})");
  EXPECT_EQ(browser.receive(), R"({"error":"unknown request type: nope"})");

  // Closing stdin is the bridge's cue to stop; 0 means it took end of input as a normal end.
  EXPECT_EQ(browser.finish(), 0);
  EXPECT_TRUE(browser.stdout_is_empty_at_exit());
  done = true;
  page.join();
  // Three events are expected, one for each request that needed the page's answer (connect,
  // sendTx, signMessage); the other requests raised none.
  EXPECT_EQ(w.shell().events().size(), 3u);
}

// With no listener in this home the bridge answers each request with an error and keeps serving
// instead of exiting.
TEST(Bridge, WalletNotRunning) {
  testing::TempDir home;
  Browser browser(home.path());
  browser.send(R"({"type":"info"})");
  EXPECT_EQ(browser.receive(), R"({"error":"wallet not running"})");
  browser.send(R"({"type":"info"})");
  EXPECT_EQ(browser.receive(), R"({"error":"wallet not running"})");
  EXPECT_EQ(browser.finish(), 0);
}

// A wallet's socket for one connection at a time: answers each frame with
// {"wallet":N,"seen":"<body>"}, or closes at once on a frame when told to.
class FakeWallet {
 public:
  // The old path is unlinked first because quit leaves the socket file behind and bind fails on an
  // existing path; a second FakeWallet in the same home depends on this.
  FakeWallet(const std::filesystem::path& home, int number) : number_(number) {
    const auto path = home / ".quorlane" / "extension.sock";
    std::filesystem::create_directories(path.parent_path());
    ::unlink(path.c_str());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0)
      throw std::runtime_error("fake wallet socket");
    // Started only once the socket is bound and listening, so a bridge that connects any time
    // after construction finds it.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWallet() { quit(); }
  // The wallet quits: its connection and its listener close.
  void quit() {
    if (!thread_.joinable()) return;
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    conn_.reset();
    listener_.reset();
  }
  // The next frame is still read and recorded, then the connection is closed without a reply.
  void hang_up_on_next_frame() { hang_up_ = true; }
  std::vector<std::string> frames() {
    std::lock_guard g(m_);
    return frames_;
  }

 private:
  // Serves one connection at a time. Each poll waits at most 50 ms, so stop_ is seen within that
  // time. Any short read or failed send drops the connection and goes back to accept.
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conn_.reset(c);
      while (!stop_) {
        pollfd q{conn_.get(), POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        unsigned char h[4];
        if (::recv(conn_.get(), h, 4, MSG_WAITALL) != 4) break;
        // The header is decoded little-endian: bytes 07 00 00 00 give a body of 7 bytes. h[3] is
        // widened so a high byte of 0x80 or more cannot overflow int.
        std::string body(h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::uint32_t>(h[3]) << 24, '\0');
        if (::recv(conn_.get(), body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
          break;
        {
          std::lock_guard g(m_);
          frames_.push_back(body);
        }
        // exchange clears the flag, so only one frame is hung up on.
        if (hang_up_.exchange(false)) break;
        // nlohmann orders object keys, so "seen" comes before "wallet" in the expected strings.
        std::string reply = Json{{"wallet", number_}, {"seen", body}}.dump();
        std::uint32_t n = static_cast<std::uint32_t>(reply.size());
        unsigned char rh[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
        reply.insert(0, reinterpret_cast<const char*>(rh), 4);
        if (::send(conn_.get(), reply.data(), reply.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(reply.size()))
          break;
      }
      conn_.reset();
    }
  }
  int number_;
  UniqueFd listener_, conn_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, hang_up_{false};
  std::mutex m_;
  std::vector<std::string> frames_;
};

// The wallet restarts between two messages: the bridge's connection is dead,
// and the next message reaches the new wallet rather than failing. A wallet
// that goes away after it has read a message gets it only once.
TEST(Bridge, AWalletRestartBetweenMessagesIsFollowed) {
  testing::TempDir home;
  auto first = std::make_unique<FakeWallet>(home.path(), 1);
  Browser browser(home.path());
  browser.send(R"({"m":1})");
  EXPECT_EQ(browser.receive(), R"({"seen":"{\"m\":1}","wallet":1})");

  // The bridge's connection to the first wallet is now dead.
  first->quit();
  // Binds the same path that the first wallet left behind.
  FakeWallet second(home.path(), 2);
  browser.send(R"({"m":2})");
  EXPECT_EQ(browser.receive(), R"({"seen":"{\"m\":2}","wallet":2})");
  browser.send(R"({"m":3})");
  EXPECT_EQ(browser.receive(), R"({"seen":"{\"m\":3}","wallet":2})");

  // Read, then the connection closed before the reply: not resent anywhere.
  second.hang_up_on_next_frame();
  browser.send(R"({"m":4})");
  // The second wallet has read m:4 and closed the connection; the bridge reports an error rather
  // than resending, so m:4 appears once in frames().
  EXPECT_EQ(browser.receive(), R"({"error":"wallet not running"})");
  browser.send(R"({"m":5})");
  EXPECT_EQ(browser.receive(), R"({"seen":"{\"m\":5}","wallet":2})");
  EXPECT_EQ(second.frames(),
            (std::vector<std::string>{R"({"m":2})", R"({"m":3})", R"({"m":4})", R"({"m":5})"}));
  // m:2 never reached the wallet that had quit.
  EXPECT_EQ(first->frames(), (std::vector<std::string>{R"({"m":1})"}));
  EXPECT_EQ(browser.finish(), 0);
}

}  // namespace
}  // namespace quorlane
