// The relay between a browser-side and an upstream TLS connection, over
// socket pairs: a download large enough to fill the relay's buffers again and
// again, with the browser talking meanwhile, and a browser that goes away in
// the middle of one.
#include "proxy/net/tls_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "proxy/ca.h"
#include "proxy/net/net_io.h"
#include "proxy/tls.h"
#include "support/proxy_test_util.h"
#include "support/test_support.h"
#include "util/fd.h"

namespace quorlane::proxy::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t pattern(std::size_t at) { return static_cast<std::uint8_t>((at * 7 + at / 4093) & 0xFF); }

// Both TLS connections of a relay, each with the peer the test plays: a
// browser (client) and an upstream (server).
class RelayPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto authority = testing::quiet_authority(dir.path());
    ASSERT_TRUE(authority);
    auto minted = ca::cached_mint(certs, *authority, "relay.qln");
    ASSERT_TRUE(minted);
    leaf = *minted;
    int b[2], u[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, u), 0);
    relay_browser_fd = UniqueFd(b[0]);
    browser_fd = UniqueFd(b[1]);
    relay_upstream_fd = UniqueFd(u[0]);
    upstream_fd = UniqueFd(u[1]);
    for (int fd : {browser_fd.get(), upstream_fd.get()}) {
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    const auto& client_config = accept_all_config();
    ASSERT_TRUE(client_config);
    // Both handshakes at once: each side of each pair on its own thread.
    auto relay_browser_hs = std::async(std::launch::async, [&] {
      auto c = tls::Connection::server(leaf->server, relay_browser_fd.get());
      if (c && c->handshake()) relay_browser.emplace(std::move(*c));
    });
    auto upstream_hs = std::async(std::launch::async, [&] {
      auto c = tls::Connection::server(leaf->server, upstream_fd.get());
      if (c && c->handshake()) upstream.emplace(std::move(*c));
    });
    auto browser_hs = std::async(std::launch::async, [&] {
      auto c = tls::Connection::client(*client_config, browser_fd.get(), "relay.qln");
      if (c && c->handshake()) browser.emplace(std::move(*c));
    });
    auto c = tls::Connection::client(*client_config, relay_upstream_fd.get(), "relay.qln");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->handshake());
    relay_upstream.emplace(std::move(*c));
    relay_browser_hs.get();
    upstream_hs.get();
    browser_hs.get();
    ASSERT_TRUE(relay_browser && upstream && browser);
  }

  // Runs the relay on a thread of its own; the future is ready once it returned.
  std::future<void> start_relay() {
    return std::async(std::launch::async, [&] { tls_relay(*relay_browser, *relay_upstream); });
  }

  // The relay's ends, for a relay that owns them.
  std::unique_ptr<RelayEnds> take_ends(std::atomic<int>& ended) {
    auto ends = std::make_unique<RelayEnds>();
    ends->browser_fd = std::move(relay_browser_fd);
    ends->upstream_fd = std::move(relay_upstream_fd);
    ends->browser = std::make_unique<tls::Connection>(std::move(*relay_browser));
    ends->upstream = std::make_unique<tls::Connection>(std::move(*relay_upstream));
    relay_browser.reset();
    relay_upstream.reset();
    ends->ended = [&ended] { ++ended; };
    return ends;
  }
  std::string read_some(tls::Connection& c) {
    Bytes buf(256);
    auto n = c.read(buf);
    if (!n || *n == 0) return "<nothing>";
    return std::string(reinterpret_cast<char*>(buf.data()), *n);
  }

  testing::TempDir dir;
  ca::CertCache certs;
  std::shared_ptr<const ca::LeafCert> leaf;
  UniqueFd relay_browser_fd, browser_fd, relay_upstream_fd, upstream_fd;
  std::optional<tls::Connection> relay_browser, relay_upstream, browser, upstream;
};

TEST_F(RelayPair, ALargeDownloadArrivesWholeAndInOrderWhileTheBrowserTalks) {
  constexpr std::size_t kSize = 24u << 20;
  auto relay = start_relay();
  // The upstream sends the download in uneven writes, then reads what the
  // browser sent meanwhile until the browser's last word.
  std::string upstream_got;
  std::thread server([&] {
    Bytes chunk(100000);
    for (std::size_t at = 0; at < kSize;) {
      const std::size_t n = std::min(chunk.size() - (at % 3) * 1000, kSize - at);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(at + i);
      if (!upstream->write_all(std::span<const std::uint8_t>(chunk.data(), n))) return;
      at += n;
    }
    Bytes buf(4096);
    while (upstream_got.find("done") == std::string::npos) {
      auto n = upstream->read(buf);
      if (!n || *n == 0) return;
      upstream_got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  });
  std::size_t got = 0, wrong_at = kSize;
  Bytes buf(65536);
  int said = 0;
  while (got < kSize) {
    auto n = browser->read(buf);
    ASSERT_TRUE(n && *n > 0) << "after " << got << " bytes";
    for (std::size_t i = 0; i < *n && wrong_at == kSize; ++i)
      if (buf[i] != pattern(got + i)) wrong_at = got + i;
    got += *n;
    // The browser speaks up now and then during the download.
    if (got > static_cast<std::size_t>(said + 1) * (4u << 20) && said < 4) {
      ASSERT_TRUE(browser->write_all("word" + std::to_string(said++) + ";"));
    }
  }
  EXPECT_EQ(got, kSize);
  EXPECT_EQ(wrong_at, kSize) << "first wrong byte";
  ASSERT_TRUE(browser->write_all(std::string_view("done")));
  server.join();
  EXPECT_EQ(upstream_got, "word0;word1;word2;word3;done");
  // The upstream ending its stream ends the relay.
  upstream_fd.reset();
  EXPECT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(RelayPair, ABrowserThatGoesAwayMidDownloadEndsTheRelay) {
  auto relay = start_relay();
  std::atomic<bool> stop{false};
  std::thread server([&] {
    Bytes chunk(1 << 20, 'x');
    while (!stop && upstream->write_all(chunk)) {
    }
  });
  Bytes buf(65536);
  std::size_t got = 0;
  while (got < (4u << 20)) {
    auto n = browser->read(buf);
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  browser.reset();
  browser_fd.reset();
  // At once, not after a write time-out.
  EXPECT_EQ(relay.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  stop = true;
  ::shutdown(upstream_fd.get(), SHUT_RDWR);  // ends the upstream's last write
  server.join();
}

// Once a download has filled whole buffers, most reads of the upstream may
// find only part of a record: a slow network hands records over in pieces.
// Every such read, which gives nothing to send, must leave what goes to the
// browser as it found it.
TEST_F(RelayPair, ADownloadWhoseRecordsArriveInPiecesArrivesWhole) {
  constexpr std::size_t kBulk = 2u << 20, kSize = 6u << 20;
  // From here on the upstream's records reach the relay through `feeder`,
  // which passes the first kBulk bytes on in large writes (so the relay's
  // buffers fill whole) and the rest in pieces of 700 bytes.
  UniqueFd to_relay(::dup(upstream_fd.get()));
  int x[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, x), 0);
  UniqueFd feeder_in(x[1]);
  ASSERT_GE(::dup2(x[0], upstream_fd.get()), 0);
  ::close(x[0]);
  std::thread feeder([&] {
    Bytes buf(65536);
    std::size_t passed = 0;
    for (;;) {
      const std::size_t want = passed < kBulk ? buf.size() : 700;
      const ssize_t n = ::read(feeder_in.get(), buf.data(), want);
      if (n <= 0) break;
      if (!send_all(to_relay.get(),
                    std::string_view(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n))))
        break;
      passed += static_cast<std::size_t>(n);
    }
    ::shutdown(to_relay.get(), SHUT_RDWR);
  });
  auto relay = start_relay();
  std::thread server([&] {
    Bytes chunk(1 << 20);
    for (std::size_t at = 0; at < kSize; at += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(at + i);
      if (!upstream->write_all(chunk)) return;
    }
  });
  std::size_t got = 0, wrong_at = kSize;
  Bytes buf(65536);
  while (got < kSize) {
    auto n = browser->read(buf);  // fails after 10 s without a byte
    if (!n || *n == 0) break;
    for (std::size_t i = 0; i < *n && wrong_at == kSize; ++i)
      if (buf[i] != pattern(got + i)) wrong_at = got + i;
    got += *n;
  }
  EXPECT_EQ(got, kSize) << "the download stalled";
  EXPECT_EQ(wrong_at, kSize) << "first wrong byte";
  // Ends every side, also after a stall: the feeder passes the upstream's end on.
  ::shutdown(upstream_fd.get(), SHUT_RDWR);
  server.join();
  feeder.join();
  EXPECT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A quiet connection waits without a thread of its own and wakes for whichever
// side speaks first, as often as it goes quiet; it ends when either side does.
TEST_F(RelayPair, AQuietConnectionWaitsWithoutItsThreadAndWakesForEitherSide) {
  auto parking = std::make_shared<RelayParking>();
  std::atomic<int> ended{0};
  // The calling thread is given back once the connection is quiet.
  auto first = std::async(std::launch::async, [&] { parking->relay(take_ends(ended)); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(parking->parked(), 1u);
  EXPECT_EQ(ended.load(), 0);

  // The browser speaks first, then the upstream answers.
  ASSERT_TRUE(browser->write_all(std::string_view("ping")));
  EXPECT_EQ(read_some(*upstream), "ping");
  ASSERT_TRUE(upstream->write_all(std::string_view("pong")));
  EXPECT_EQ(read_some(*browser), "pong");
  // Quiet again: back to waiting. This time the upstream speaks first.
  ASSERT_TRUE(testing::wait_until([&] { return parking->parked() == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(upstream->write_all(std::string_view("later")));
  EXPECT_EQ(read_some(*browser), "later");
  ASSERT_TRUE(browser->write_all(std::string_view("bye")));
  EXPECT_EQ(read_some(*upstream), "bye");

  // The browser going away ends the relay and closes the upstream's side.
  ASSERT_TRUE(testing::wait_until([&] { return parking->parked() == 1; }, std::chrono::seconds(20)));
  browser.reset();
  browser_fd.reset();
  ASSERT_TRUE(testing::wait_until([&] { return ended.load() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(parking->parked(), 0u);
  EXPECT_EQ(read_some(*upstream), "<nothing>");
  EXPECT_EQ(ended.load(), 1);
}

TEST_F(RelayPair, ConnectionsStillWaitingAreClosedWithTheirParking) {
  auto parking = std::make_shared<RelayParking>();
  std::atomic<int> ended{0};
  parking->relay(take_ends(ended));
  ASSERT_EQ(parking->parked(), 1u);
  parking.reset();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(read_some(*browser), "<nothing>");
  EXPECT_EQ(read_some(*upstream), "<nothing>");
}

}  // namespace
}  // namespace quorlane::proxy::net
