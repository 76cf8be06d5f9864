// The listener under descriptor exhaustion: a burst of connections that uses
// up every descriptor makes accept fail, and the listener waits and carries on
// on the same socket instead of giving its port up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "proxy/net/net_io.h"
#include "support/net_fixtures.h"
#include "support/test_support.h"

namespace quorlane::testing::net {
namespace {

// Sends this process's standard output to a file for as long as it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& file) : path_(file) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  std::string text() const { return read_text(path_); }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(ProxyListener, DescriptorExhaustionPausesAndKeepsServing) {
  auto& p = ProxyFixture::get();
  const std::uint16_t port = p.env->http_port;
  TempDir tmp;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<UniqueFd> clients;
  {
    StdoutToFile capture(tmp.path() / "out.txt");
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe + 30);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    // Fill every descriptor, then make room for two clients only, whose
    // connections the listener then cannot accept.
    for (int i = 0; i < 200; ++i) {
      UniqueFd c = connect_to(port);
      if (!c) break;
      clients.push_back(std::move(c));
    }
    bool retried = wait_until([&] {
      // Three out, two back in: the third is for reading the captured output.
      for (int i = 0; i < 3 && !clients.empty(); ++i) clients.pop_back();
      for (int i = 0; i < 2; ++i) {
        UniqueFd c = connect_to(port);
        if (c) clients.push_back(std::move(c));
      }
      return capture.text().find("proxy accept error: too many open files (os error 24), retrying...") !=
             std::string::npos;
    });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(retried) << capture.text();
    EXPECT_EQ(capture.text().find("rebinding"), std::string::npos);
  }
  // A waiting connection is served once descriptors are free again, and so
  // are new ones: the port was never given up.
  UniqueFd waiting = std::move(clients.back());
  clients.clear();
  ASSERT_TRUE(proxy::net::send_all(waiting.get(), "GET /.quorlane/proxy.pac HTTP/1.1\r\n\r\n").ok());
  (void)proxy::net::set_timeouts(waiting.get(), std::chrono::seconds(5), std::chrono::seconds(5));
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::recv(waiting.get(), buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(got.find("FindProxyForURL"), std::string::npos);
  EXPECT_NE(raw_exchange(port, "GET /.quorlane/proxy.pac HTTP/1.1\r\n\r\n").find("FindProxyForURL"),
            std::string::npos);
}

TEST(ProxyListener, DeepAcceptQueueOnBothPorts) {
  auto& p = ProxyFixture::get();
  for (std::uint16_t port : {p.env->http_port, p.env->socks_port}) {
    // For a listening socket, ss shows the accept queue's limit as Send-Q.
    auto out = run_command("ss -Hltn 'sport = :" + std::to_string(port) + "'");
    ASSERT_EQ(out.exit_code, 0) << out.err;
    std::istringstream line(out.out);
    std::string state;
    long recv_q = -1, send_q = -1;
    line >> state >> recv_q >> send_q;
    EXPECT_EQ(state, "LISTEN") << out.out;
    EXPECT_GE(send_q, 511) << out.out;
  }
}

// Every open connection has a thread of its own, so none waits for another;
// once they end, only a few threads stay to serve later connections.
TEST(ProxyListener, ConnectionThreadsServeEachAtOnceAndFewOutliveThem) {
  auto& p = ProxyFixture::get();
  const std::uint16_t port = p.env->http_port;
  // The fixture's own probes of both ports may still be starting their threads.
  int before = process_threads();
  for (int quiet = 0; quiet < 4; ++quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (int now = process_threads(); now != before) {
      before = now;
      quiet = -1;
    }
  }
  constexpr int kOpen = 60;
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kOpen; ++i) {
    clients.push_back(connect_to(port));
    ASSERT_TRUE(clients.back());
  }
  auto answer_of = [](UniqueFd& c) {
    (void)proxy::net::set_timeouts(c.get(), std::chrono::seconds(5), std::chrono::seconds(5));
    if (!proxy::net::send_all(c.get(), "GET /.quorlane/proxy.pac HTTP/1.1\r\n\r\n")) return std::string();
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(c.get(), buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  // The last one is answered while all the others are still silent.
  EXPECT_NE(answer_of(clients.back()).find("FindProxyForURL"), std::string::npos);
  clients.pop_back();
  for (auto& c : clients) EXPECT_NE(answer_of(c).find("FindProxyForURL"), std::string::npos);
  clients.clear();
  EXPECT_TRUE(wait_until([&] { return process_threads() <= before + 32; })) << process_threads() - before;
  EXPECT_NE(raw_exchange(port, "GET /.quorlane/proxy.pac HTTP/1.1\r\n\r\n").find("FindProxyForURL"),
            std::string::npos);
}

}  // namespace
}  // namespace quorlane::testing::net
