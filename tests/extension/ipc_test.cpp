// The extension socket over a real Unix socket in a temporary home: frame
// limits, ordering, what is logged, the socket file itself.
#include "extension/ipc.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ext_support.h"

namespace quorlane {
namespace {
using namespace extension;
using testing::IpcClient;
using testing::Json;
using testing::le32;

const std::string kInfo = R"({"type":"info"})";
const std::string kInfoReply = testing::info_reply(false);

class Listener : public ::testing::Test {
 protected:
  // home is declared before w, so it exists when w is built from its path.
  Listener() : w(home.path()) {}
  testing::TempDir home;
  testing::Wallet w;
};

// A JSON text of exactly n bytes.
std::string info_of_size(std::size_t n) {
  std::string head = R"({"type":"info","pad":")", tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST_F(Listener, FramesTable) {
  w.start_listener();
  struct Case {
    std::string name;
    std::string bytes;                 // sent in one write
    std::vector<std::string> replies;  // expected, in order
    bool closes;                       // the wallet then closes without a further reply
  };
  // "big-endian length": 00 00 00 10 read little-endian is 0x10000000, far over the limit. "two
  // frames": kInfo is 15 bytes, and {"type":"x"} is 12 bytes plus a space for 13, so trailing
  // whitespace is accepted. "not an object" yields an empty request type. "a NUL": 15 bytes of
  // JSON plus 4 more makes 19, and the extra bytes make the frame invalid.
  const std::vector<Case> cases = {
      {"largest body", le32(1048576) + info_of_size(1048576), {kInfoReply}, false},
      {"one byte over", le32(1048577) + std::string(64, ' '), {}, true},
      {"zero length", le32(0), {}, true},
      {"big-endian length", std::string("\0\0\0\x10", 4) + std::string(16, ' '), {}, true},
      {"two frames in one write",
       le32(15) + kInfo + le32(13) + R"({"type":"x"})" + " ",
       {kInfoReply, R"({"error":"unknown request type: x"})"},
       false},
      {"invalid json keeps the connection",
       le32(5) + "{nope" + le32(15) + kInfo,
       {R"({"error":"invalid json frame"})", kInfoReply},
       false},
      {"not an object", le32(5) + "[1,2]", {R"({"error":"unknown request type: "})"}, false},
      {"a NUL and more after the JSON text",
       le32(19) + kInfo + std::string("\0abc", 4),
       {R"({"error":"invalid json frame"})"},
       false},
  };
  // Each case uses a fresh connection. Cases that keep it open must still answer one more info
  // frame afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpcClient client(w.socket());
    ASSERT_TRUE(client.connected());
    client.send_raw(c.bytes);
    for (const auto& expected : c.replies) {
      auto got = client.read_frame();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, expected);
    }
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_peer());
    } else {
      client.send_frame(kInfo);  // still served
      EXPECT_EQ(client.read_frame(), std::optional<std::string>(kInfoReply));
    }
  }
}

// A client that leaves mid-header, mid-body or without sending ends with end of file and must not
// be logged. Only the rude client, which leaves with its reply unread, must produce exactly one
// logged error.
TEST_F(Listener, ResetIsLoggedEndOfFileIsNot) {
  testing::StdoutCapture out;
  w.start_listener();
  ASSERT_TRUE(out.wait_for("[quorlane] extension IPC listening on " + w.socket().string() + "\n"));
  {
    IpcClient mid_header(w.socket());
    mid_header.send_raw(std::string("\x05\x00", 2));
  }
  {
    IpcClient mid_body(w.socket());
    mid_body.send_raw(le32(15) + R"({"type")");
  }
  { IpcClient nothing(w.socket()); }
  {
    // Going away with the reply unread resets the wallet's end.
    IpcClient rude(w.socket());
    rude.send_frame(kInfo);
    // Waits until the reply has arrived, so closing now leaves unread data and resets the wallet's
    // end.
    ASSERT_TRUE(testing::wait_until([&] {
      int pending = 0;
      return ::ioctl(rude.fd(), FIONREAD, &pending) == 0 && pending > 0;
    }));
  }
  ASSERT_TRUE(out.wait_for("[quorlane] extension IPC client error: Connection reset by peer\n"));
  const std::string text = out.text();
  // Matching first and last positions means only one "client error" line, since wait_for already
  // found at least one.
  EXPECT_EQ(text.find("client error"), text.rfind("client error")) << text;
}

// The socket must be mode 0600 inside a 0700 folder, and the listener leaves no ".ext-" files
// behind.
TEST_F(Listener, SocketFile) {
  // A stale file where the socket goes and the older release's socket are both replaced.
  testing::write_text(w.socket(), "stale");
  const auto legacy = legacy_socket_path();
  testing::write_text(legacy, "old");
  w.start_listener();
  struct stat st {};
  ASSERT_EQ(::stat(w.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(w.app().ctx.base_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(legacy));
  // Nothing but the socket and the settings directory's own files is left behind.
  for (const auto& e : std::filesystem::directory_iterator(w.app().ctx.base_dir))
    EXPECT_EQ(e.path().filename().string().rfind(".ext-", 0), std::string::npos) << e.path();
  IpcClient client(w.socket());
  client.send_frame(kInfo);
  EXPECT_EQ(client.read_frame(), std::optional<std::string>(kInfoReply));

  // A second wallet takes the path over; the first keeps its open connections.
  testing::Wallet second(home.path());
  second.start_listener();
  client.send_frame(kInfo);
  EXPECT_EQ(client.read_frame(), std::optional<std::string>(kInfoReply));
}

// A 120-character folder name makes the socket path longer than sun_path holds, and a home under a
// regular file makes bind fail with ENOTDIR.
TEST(ListenerFailures, NameAndBindErrorsArePrinted) {
  testing::TempDir home;
  testing::StdoutCapture out;
  testing::Wallet too_long(home.path() / std::string(120, 'n'));
  too_long.start_listener();
  EXPECT_TRUE(out.wait_for("[quorlane] extension IPC name build failed: File name too long\n"));
  testing::write_text(home.path() / "file", "x");
  testing::Wallet under_file(home.path() / "file");
  under_file.start_listener();
  EXPECT_TRUE(out.wait_for("[quorlane] extension IPC bind failed: Not a directory\n"));
}

// The client leaves while its sendTx waits for approval. Resolving it afterwards still succeeds,
// logs no client error, and the listener goes on serving.
TEST_F(Listener, PeerVanishingWhileItsRequestWaits) {
  testing::StdoutCapture out;
  w.approve({"https://site.example"});
  w.start_listener();
  {
    IpcClient client(w.socket());
    client.send_frame(R"({"type":"sendTx","origin":"https://site.example","to":"a","amount":1})");
    ASSERT_TRUE(w.wait_event(1));
  }
  const std::string id = w.shell().events()[0].payload["id"];
  auto r = testing::invoke(w.app(), "resolve_ext_request",
                           {{"id", id}, {"approve", true}, {"result", {{"txid", "t"}}}});
  EXPECT_TRUE(r.ok());
  IpcClient next(w.socket());
  next.send_frame(kInfo);
  EXPECT_EQ(next.read_frame(), std::optional<std::string>(kInfoReply));
  EXPECT_EQ(out.text().find("client error"), std::string::npos) << out.text();
}

// The child exits 2 if it cannot switch user, 3 if it cannot connect, 1 if it got a reply, and 0
// if the wallet turned it away.
TEST_F(Listener, OtherUsersAreTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  w.start_listener();
  // Open the way on purpose, so that only the peer check stands between.
  ::chmod(home.path().c_str(), 0755);
  ::chmod(w.app().ctx.base_dir.c_str(), 0755);
  ::chmod(w.socket().c_str(), 0666);
  const std::string path = w.socket().string();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    IpcClient c(path);
    if (!c.connected()) ::_exit(3);
    c.send_frame(kInfo);
    ::_exit(c.read_frame() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorlane
