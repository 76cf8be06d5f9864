// The TLS core against the openssl tool on loopback: the accept-all client
// (with a relay that spoils the server's handshake signature), the verified
// client, sessions kept and resumed through a SessionCache, and the server
// side with a minted leaf.
#include "proxy/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "proxy/ca.h"
#include "proxy/dane.h"
#include "support/child.h"
#include "support/proxy_test_util.h"
#include "support/test_support.h"
#include "util/fd.h"

namespace quorlane::proxy::tls {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// openssl s_server with a self-signed certificate for good.test.
class OpensslServer {
 public:
  // Writes a self-signed EC certificate into the temporary directory and starts openssl s_server
  // on a free loopback port with -www, which answers a GET with a status page. The tests below
  // expect site.qln to appear only in the common name and good.test to be the name the certificate
  // vouches for.
  explicit OpensslServer(const std::string& protocol_flag, const std::vector<std::string>& more = {}) {
    files_ = testing::self_signed(dir_.path(), "server", "ec", "site.qln", "good.test");
    port_ = testing::free_port();
    std::vector<std::string> argv = {"openssl", "s_server",
                                     "-quiet",  "-www",
                                     "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert",   files_.cert.string(),
                                     "-key",    files_.key.string()};
    // An empty flag leaves openssl's default protocol range, which the tests expect to negotiate
    // TLSv1.3.
    if (!protocol_flag.empty()) argv.push_back(protocol_flag);
    argv.insert(argv.end(), more.begin(), more.end());
    child_ = std::make_unique<testing::Child>(argv);
    // ready_ stays false if the port never accepts or the child exits first, so each test checks
    // ready() before connecting.
    ready_ = testing::wait_for_port("127.0.0.1", port_, child_.get());
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  const testing::CertFiles& files() const { return files_; }

 private:
  // Declared before child_, so the server process is stopped before the directory holding its key
  // and certificate is removed.
  testing::TempDir dir_;
  testing::CertFiles files_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::Child> child_;
  bool ready_ = false;
};

// Reads in 4096-byte chunks until read reports an error or returns 0. An error ends the loop the
// same way as the end of the stream, so the result is whatever arrived before it.
std::string read_all(Connection& c) {
  std::string out;
  Bytes buf(4096);
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

TEST(TlsClient, AcceptAllHandshakesWithAnUntrustedServer) {
  auto config = ClientConfig::danger_accept_all();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->description(), "DangerAcceptAll");
  // The empty flag covers TLS 1.3 and -tls1_2 covers TLS 1.2; each iteration starts its own
  // server.
  for (std::string flag : {"", "-tls1_2"}) {
    OpensslServer server(flag);
    ASSERT_TRUE(server.ready());
    UniqueFd fd = testing::connect_to(server.port());
    ASSERT_TRUE(fd);
    // site.qln is not a name the certificate vouches for, and accept-all must still complete the
    // handshake.
    auto conn = Connection::client(*config, fd.get(), "site.qln");
    ASSERT_TRUE(conn);
    auto hs = conn->handshake();
    ASSERT_TRUE(hs) << hs.error().message;
    EXPECT_EQ(conn->protocol_version(), flag.empty() ? "TLSv1.3" : "TLSv1.2");
    EXPECT_EQ(conn->server_name(), "site.qln");
    Bytes leaf = conn->peer_leaf_der();
    EXPECT_EQ(leaf, testing::pem_file_to_der(server.files().cert));
    // What the DANE check is then given.
    auto spki = dane::spki_of(leaf);
    ASSERT_TRUE(spki);
    // The TLSA entry {3, 1, 1} uses DANE-EE usage with the SubjectPublicKeyInfo selector and
    // SHA-256 matching, so the digest is the 32-byte SHA-256 of the leaf's SPKI.
    Bytes digest(32);
    SHA256(spki->data(), spki->size(), digest.data());
    EXPECT_TRUE(dane::validate(leaf, {{3, 1, 1, digest}}));

    // HTTP/1.0 makes s_server close after its answer, which is what lets read_all return.
    ASSERT_TRUE(conn->write_all(std::string_view("GET / HTTP/1.0\r\n\r\n")));
    EXPECT_THAT(read_all(*conn), HasSubstr("HTTP/1.0 200 ok"));
  }
}

TEST(TlsClient, VerifiedClientChecksRootsAndHostName) {
  OpensslServer server("");
  ASSERT_TRUE(server.ready());
  auto own_roots = RootStore::from_pem(testing::read_text(server.files().cert));
  ASSERT_TRUE(own_roots);
  // Only checks that the built-in store is populated, with more than 100 roots.
  EXPECT_GT(RootStore::builtin().size(), 100u);
  struct Case {
    const char* what;
    const RootStore* roots;
    std::string host;
    bool ok;
  };
  // The last case expects a name found only in the common name to be refused, so host matching
  // must not fall back to it.
  const Case cases[] = {
      {"the built-in roots do not vouch for it", &RootStore::builtin(), "good.test", false},
      {"own root, right name", &*own_roots, "good.test", true},
      {"own root, other name", &*own_roots, "bad.test", false},
      {"own root, name only in the common name", &*own_roots, "site.qln", false},
  };
  for (const auto& c : cases) {
    auto config = ClientConfig::verified(*c.roots);
    ASSERT_TRUE(config);
    UniqueFd fd = testing::connect_to(server.port());
    auto conn = Connection::client(*config, fd.get(), c.host);
    ASSERT_TRUE(conn);
    auto hs = conn->handshake();
    EXPECT_EQ(hs.ok(), c.ok) << c.what << (hs ? "" : ": " + hs.error().message);
    if (!hs) {
      // A refused chain surfaces as a protocol error carrying OpenSSL's "certificate verify
      // failed" text, not as an I/O error.
      EXPECT_EQ(hs.error().kind, ErrorKind::protocol) << c.what;
      EXPECT_THAT(hs.error().message, HasSubstr("certificate verify failed")) << c.what;
    }
  }
}

// Receives exactly n bytes; false at the end of the stream or on error.
bool recv_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    // 0 means the peer closed. A negative result includes a receive timeout, which ends the relay
    // the same way.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A TCP relay to the server that, when asked, flips the last byte of the
// signature in the server's ServerKeyExchange (TLS 1.2 sends it in the clear).
void spoiling_relay(int listener, std::uint16_t upstream_port, bool flip) {
  // Relays exactly one accepted client; returning early closes whichever of the two sockets did
  // open.
  UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  UniqueFd up = testing::connect_to(upstream_port);
  if (!client || !up) return;
  // The 5-second receive timeout on the client side ends the to_server loop if the client goes
  // quiet without closing.
  timeval tv{5, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Copies client bytes to the server unchanged. Shutting the upstream write side when the client
  // stops lets the server see the end of the stream.
  std::thread to_server([&] {
    std::uint8_t buf[4096];
    ssize_t n;
    while ((n = ::recv(client.get(), buf, sizeof buf, 0)) > 0)
      ::send(up.get(), buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    ::shutdown(up.get(), SHUT_WR);
  });
  // Becomes true once the server sends ChangeCipherSpec; later handshake records are encrypted and
  // are not parsed.
  bool encrypted = false;
  for (;;) {
    std::uint8_t head[5];
    // A TLS record header is 5 bytes: content type, two version bytes and a 16-bit length. For
    // example, head[3]=0x01 and head[4]=0x2C give a 300-byte body.
    if (!recv_exact(up.get(), head, 5)) break;
    std::size_t len = (static_cast<std::size_t>(head[3]) << 8) | head[4];
    Bytes body(len);
    if (!recv_exact(up.get(), body.data(), len)) break;
    // 22 is the handshake content type.
    if (head[0] == 22 && !encrypted && flip) {
      // Walks the handshake messages in this record, each a 1-byte type and a 3-byte length; it
      // stops when fewer than 4 bytes remain.
      for (std::size_t off = 0; off + 4 <= len;) {
        std::size_t mlen =
            (static_cast<std::size_t>(body[off + 1]) << 16) | (body[off + 2] << 8) | body[off + 3];
        // 12 is ServerKeyExchange. Its signature ends the message, so the last byte flipped is a
        // signature byte. The bound check keeps the write inside the body.
        if (body[off] == 12 && off + 4 + mlen <= len) body[off + 4 + mlen - 1] ^= 0x01;
        off += 4 + mlen;
      }
    }
    // 20 is ChangeCipherSpec.
    if (head[0] == 20) encrypted = true;
    ::send(client.get(), head, 5, MSG_NOSIGNAL);
    ::send(client.get(), body.data(), body.size(), MSG_NOSIGNAL);
  }
  ::shutdown(client.get(), SHUT_RDWR);
  to_server.join();
}

TEST(TlsClient, AcceptAllStillVerifiesTheHandshakeSignature) {
  // TLS 1.2 only, because TLS 1.3 sends its handshake signature encrypted where the relay cannot
  // reach it.
  OpensslServer server("-tls1_2");
  ASSERT_TRUE(server.ready());
  auto config = ClientConfig::danger_accept_all();
  ASSERT_TRUE(config);
  for (bool flip : {false, true}) {
    std::uint16_t relay_port = 0;
    // Port 0 asks listen_on to pick a free port and write it back into relay_port.
    UniqueFd listener(testing::listen_on("127.0.0.1", relay_port, 8));
    // The backlog lets the connect below succeed before the relay thread reaches accept.
    std::thread relay(spoiling_relay, listener.get(), server.port(), flip);
    UniqueFd fd = testing::connect_to(relay_port);
    auto conn = Connection::client(*config, fd.get(), "site.qln");
    ASSERT_TRUE(conn);
    auto hs = conn->handshake();
    if (flip) {
      ASSERT_FALSE(hs);
      EXPECT_EQ(hs.error().kind, ErrorKind::protocol);
      EXPECT_THAT(hs.error().message, HasSubstr("bad signature"));
    } else {
      EXPECT_TRUE(hs) << hs.error().message;
    }
    // Closing the client first makes the relay's client-side recv return, so relay.join completes.
    fd.reset();
    relay.join();
  }
}

// One connection as the relays make them: a request, the answer read to its
// end (which takes in a TLS 1.3 server's tickets) and no closure alert. With
// a cache, what it was asked to accept and whether it resumed.
struct Visit {
  // Whether the handshake reused a cached session.
  bool resumed = false;
  Bytes leaf;
  // Each certificate the cache callback was asked about, in order.
  std::vector<Bytes> offered;
};
Visit visit(std::uint16_t port, const std::string& host, std::shared_ptr<SessionCache> cache,
            bool accept = true) {
  // Built once and shared by every visit in the process.
  static const auto config = ClientConfig::danger_accept_all();
  Visit v;
  UniqueFd fd = testing::connect_to(port);
  auto conn = Connection::client(*config, fd.get(), host);
  if (!conn) return v;
  // Must be set before handshake. The callback receives the certificate stored with a cached
  // session, and its return value decides whether that session may be used; with accept false, the
  // session is refused.
  if (cache)
    conn->resume_through(cache, [&](std::span<const std::uint8_t> cert) {
      v.offered.emplace_back(cert.begin(), cert.end());
      return accept;
    });
  auto hs = conn->handshake();
  EXPECT_TRUE(hs) << host << ": " << hs.error().message;
  // On a failed handshake the Visit comes back with its defaults: not resumed and no leaf.
  if (!hs) return v;
  EXPECT_TRUE(conn->write_all(std::string_view("GET / HTTP/1.0\r\n\r\n")));
  EXPECT_THAT(read_all(*conn), HasSubstr("200 ok"));
  v.resumed = conn->resumed();
  v.leaf = conn->peer_leaf_der();
  return v;
}

TEST(TlsClient, SessionsResumeFromTheCacheUnderTheirHostAndServer) {
  for (std::string flag : {"", "-tls1_2"}) {
    SCOPED_TRACE(flag.empty() ? "TLS 1.3" : "TLS 1.2");
    OpensslServer server(flag);
    ASSERT_TRUE(server.ready());
    auto cache = std::make_shared<SessionCache>();

    Visit first = visit(server.port(), "site.qln", cache);
    EXPECT_FALSE(first.resumed);
    EXPECT_TRUE(first.offered.empty());
    // size counts stored sessions, not hosts.
    EXPECT_GT(cache->size(), 0u);

    // Resumed with the certificate of the first handshake, which the caller
    // was asked about first.
    Visit second = visit(server.port(), "site.qln", cache);
    EXPECT_TRUE(second.resumed);
    EXPECT_EQ(second.leaf, first.leaf);
    // Exactly one question was asked, and it carried the leaf from the full handshake.
    EXPECT_EQ(second.offered, std::vector<Bytes>{first.leaf});

    // The same server under another host has no sessions.
    EXPECT_FALSE(visit(server.port(), "other.qln", cache).resumed);

    // Refused sessions are all dropped; the full handshake brings new ones.
    Visit refused = visit(server.port(), "site.qln", cache, false);
    EXPECT_FALSE(refused.resumed);
    // Every offered session carried the same leaf; the full handshake that follows refills the
    // cache, so the next visit resumes.
    EXPECT_FALSE(refused.offered.empty());
    for (const auto& cert : refused.offered) EXPECT_EQ(cert, first.leaf);
    EXPECT_TRUE(visit(server.port(), "site.qln", cache).resumed);

    // A connection given no cache neither resumes nor adds to one.
    const std::size_t held = cache->size();
    EXPECT_FALSE(visit(server.port(), "site.qln", nullptr).resumed);
    // The count stays at held, so a visit without a cache neither adds sessions nor drops any.
    EXPECT_EQ(cache->size(), held);
  }
}

TEST(TlsClient, TheSessionCacheStaysBounded) {
  // -num_tickets 10 makes the TLS 1.3 server send ten tickets per connection, more than the cache
  // keeps per key.
  OpensslServer server("", {"-num_tickets", "10"});
  ASSERT_TRUE(server.ready());
  auto cache = std::make_shared<SessionCache>();
  (void)visit(server.port(), "site.qln", cache);
  EXPECT_EQ(cache->size(), SessionCache::kPerKey);  // of the ten tickets sent
  // As many other hosts as the cache keeps: the oldest key makes room.
  for (std::size_t i = 0; i < SessionCache::kKeys; ++i)
    (void)visit(server.port(), "h" + std::to_string(i) + ".qln", cache);
  // After kKeys further hosts, every slot is full and site.qln, the oldest key, has been evicted.
  EXPECT_EQ(cache->size(), SessionCache::kKeys * SessionCache::kPerKey);
  EXPECT_FALSE(visit(server.port(), "site.qln", cache).resumed);
  // The last host added is still held and resumes.
  EXPECT_TRUE(visit(server.port(), "h" + std::to_string(SessionCache::kKeys - 1) + ".qln", cache).resumed);
}

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the test authority inside the fixture's temporary directory; every TlsServer test
    // mints its leaves from it.
    authority = testing::quiet_authority(dir.path());
    ASSERT_TRUE(authority);
  }
  testing::TempDir dir;
  std::shared_ptr<CertAuthority> authority;
};

TEST_F(TlsServer, MintedLeafTalksToOurVerifiedClient) {
  ca::CertCache cache;
  // The minted entry carries a server configuration and a DER chain whose element 0 is the leaf.
  auto leaf = ca::cached_mint(cache, *authority, "shop.qln");
  ASSERT_TRUE(leaf);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd server_fd(sv[0]), client_fd(sv[1]);

  std::string server_saw_name, server_got;
  // Runs on its own thread because both handshake sides must progress at once over the socketpair.
  // An ASSERT inside the lambda only leaves the lambda.
  std::thread server([&] {
    auto conn = Connection::server((*leaf)->server, server_fd.get());
    ASSERT_TRUE(conn);
    auto hs = conn->handshake();
    ASSERT_TRUE(hs) << hs.error().message;
    server_saw_name = conn->server_name();
    Bytes buf(64);
    auto n = conn->read(buf);
    ASSERT_TRUE(n && *n > 0);
    server_got.assign(reinterpret_cast<char*>(buf.data()), *n);
    ASSERT_TRUE(conn->write_all(std::string_view("pong")));
    // The shutdown gives the client the end of the stream, so read_all returns exactly "pong".
    conn->shutdown();
  });

  // The client trusts only the authority's own certificate as a root.
  auto roots = RootStore::from_pem(testing::read_text(authority->cert_path()));
  ASSERT_TRUE(roots);
  auto config = ClientConfig::verified(*roots);
  ASSERT_TRUE(config);
  auto conn = Connection::client(*config, client_fd.get(), "shop.qln");
  ASSERT_TRUE(conn);
  auto hs = conn->handshake();
  ASSERT_TRUE(hs) << hs.error().message;
  EXPECT_EQ(conn->peer_leaf_der(), (*leaf)->chain[0]);
  ASSERT_TRUE(conn->write_all(std::string_view("ping")));
  EXPECT_EQ(read_all(*conn), "pong");
  server.join();
  EXPECT_EQ(server_saw_name, "shop.qln");
  EXPECT_EQ(server_got, "ping");
}

TEST_F(TlsServer, IdleReadsTimeOutAndBufferedRecordsCountAsPending) {
  ca::CertCache cache;
  auto leaf = ca::cached_mint(cache, *authority, "idle.qln");
  ASSERT_TRUE(leaf);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd server_fd(sv[0]), client_fd(sv[1]);
  auto accept_all = ClientConfig::danger_accept_all();
  auto client = Connection::client(*accept_all, client_fd.get(), "idle.qln");
  auto srv = Connection::server((*leaf)->server, server_fd.get());
  ASSERT_TRUE(client && srv);
  // Both handshakes run concurrently; neither could finish alone.
  std::thread hs([&] { EXPECT_TRUE(srv->handshake()); });
  ASSERT_TRUE(client->handshake());
  hs.join();

  // The 20 ms receive timeout is set after the handshake, so only the idle read is subject to it.
  timeval tv{0, 20000};
  ::setsockopt(client_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Three bytes is shorter than "hello", so the first read leaves decrypted bytes buffered for
  // pending() to report.
  Bytes buf(3);
  auto idle = client->read(buf);
  // With nothing sent, the read fails with the timeout kind rather than returning 0.
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, ErrorKind::timeout);

  // Two records: the first read takes part of the first one, the rest waits.
  ASSERT_TRUE(srv->write_all(std::string_view("hello")));
  ASSERT_TRUE(srv->write_all(std::string_view("world")));
  std::string got;
  auto n = client->read(buf);
  ASSERT_TRUE(n);
  got.append(reinterpret_cast<char*>(buf.data()), *n);
  // Drains what is already buffered without waiting on the socket.
  while (client->pending() > 0) {
    auto m = client->read(buf);
    ASSERT_TRUE(m);
    got.append(reinterpret_cast<char*>(buf.data()), *m);
  }
  // Everything may already have arrived with the first receive, or not.
  while (got.size() < 10) {
    auto m = client->read(buf);
    ASSERT_TRUE(m) << m.error().message;
    got.append(reinterpret_cast<char*>(buf.data()), *m);
  }
  EXPECT_EQ(got, "helloworld");
  EXPECT_EQ(client->pending(), 0u);

  // The peer going away reads as the end of the stream.
  server_fd.reset();
  auto end = client->read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

// A large write leaves as full segments, held back by the kernel while more
// of it follows; the write's last record must push all of it out, or the
// tail waits for whatever next wakes the socket (an acknowledgement, a next
// write). Over TCP, where holding back happens, with Nagle off as the proxy's
// sockets have it: a write that the receive window takes whole has left the
// socket once write_all returns.
TEST_F(TlsServer, EveryWriteArrivesWholeWithoutALaterOne) {
  ca::CertCache cache;
  auto leaf = ca::cached_mint(cache, *authority, "bulk.qln");
  ASSERT_TRUE(leaf);
  std::uint16_t port = 0;
  UniqueFd listener(testing::listen_on("127.0.0.1", port, 8));
  UniqueFd client_fd = testing::connect_to(port);
  ASSERT_TRUE(client_fd);
  UniqueFd server_fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server_fd);
  // TCP_NODELAY goes on both ends; the 5-second receive timeouts make a stalled read fail instead
  // of hanging the test.
  int one = 1;
  for (int fd : {client_fd.get(), server_fd.get()}) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  auto accept_all = ClientConfig::danger_accept_all();
  auto client = Connection::client(*accept_all, client_fd.get(), "bulk.qln");
  auto srv = Connection::server((*leaf)->server, server_fd.get());
  ASSERT_TRUE(client && srv);
  std::thread hs([&] { EXPECT_TRUE(srv->handshake()); });
  ASSERT_TRUE(client->handshake());
  hs.join();

  // Sizes around whole records (16 KiB of plaintext each) and well past them.
  constexpr std::size_t kRecord = 16384;
  const std::size_t sizes[] = {1, kRecord - 1, kRecord, kRecord + 1, 3 * kRecord, 3 * kRecord + 100, 700000};
  // 3*16384+100 = 49252 bytes. Only writes up to this size are required to leave nothing in the
  // send queue.
  constexpr std::size_t kWindowTakesWhole = 3 * kRecord + 100;
  // Starts at -1, so a size the writer never reached fails the later check.
  std::vector<int> unsent(std::size(sizes), -1);
  std::thread writer([&] {
    Bytes ack(2);
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
      const std::size_t size = sizes[k];
      Bytes data(size);
      // Each byte is (i*31+size) truncated to 8 bits. For size 1, byte 0 is 1; for size 16383,
      // byte 1 is (31+16383) mod 256 = 14.
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + size);
      // After write_all returns, the SIOCOUTQNSD ioctl records how many bytes are still queued but
      // not yet sent.
      if (!srv->write_all(data)) return;
      ::ioctl(server_fd.get(), SIOCOUTQNSD, &unsent[k]);
      // Nothing more is written until the reader has it all.
      std::size_t got = 0;
      // Waits for the reader's 2-byte "ok", so each write is measured on an otherwise idle
      // connection.
      while (got < ack.size()) {
        auto n = srv->read(std::span<std::uint8_t>(ack.data() + got, ack.size() - got));
        if (!n || *n == 0) return;
        got += *n;
      }
    }
  });
  // Reads each write whole, in the order written, before acknowledging it.
  for (std::size_t size : sizes) {
    Bytes data(size);
    std::size_t got = 0;
    while (got < size) {
      auto n = client->read(std::span<std::uint8_t>(data.data() + got, size - got));
      // A held-back tail would leave this read waiting until the 5-second timeout fails it.
      ASSERT_TRUE(n && *n > 0) << "a write of " << size << " bytes stopped after " << got;
      got += *n;
    }
    // wrong ends at the index of the first mismatching byte, or stays at size when none
    // mismatches.
    std::size_t wrong = size;
    for (std::size_t i = 0; i < size && wrong == size; ++i)
      if (data[i] != static_cast<std::uint8_t>(i * 31 + size)) wrong = i;
    EXPECT_EQ(wrong, size) << "first wrong byte of a write of " << size;
    ASSERT_TRUE(client->write_all(std::string_view("ok")));
  }
  writer.join();
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    // 700000 bytes may exceed the receive window, so a leftover is allowed for that size.
    if (sizes[k] <= kWindowTakesWhole) {
      EXPECT_EQ(unsent[k], 0) << "bytes held back after a write of " << sizes[k];
    }
  }
}

TEST_F(TlsServer, OpensslClientAcceptsTheMintedChain) {
  ca::CertCache cache;
  auto leaf = ca::cached_mint(cache, *authority, "shop.qln");
  ASSERT_TRUE(leaf);
  std::uint16_t port = 0;
  UniqueFd listener(testing::listen_on("127.0.0.1", port, 8));
  std::thread server([&] {
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Bounds the server thread's reads if s_client stalls.
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto conn = Connection::server((*leaf)->server, fd.get());
    ASSERT_TRUE(conn);
    // read_all runs until s_client closes, which its /dev/null stdin makes it do after the
    // handshake.
    if (conn->handshake()) (void)read_all(*conn);
  });
  // -verify_return_error makes a verification failure a non-zero exit. -alpn h2 offers a protocol,
  // and -showcerts prints every certificate the server sent.
  auto r = testing::run_command(
      "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
      " -servername shop.qln -verify_hostname shop.qln -verify_return_error -alpn h2 -showcerts"
      " -CAfile " +
      authority->cert_path().string() + " </dev/null");
  server.join();
  const std::string output = r.out + r.err;
  EXPECT_EQ(r.exit_code, 0) << output;
  EXPECT_THAT(output, HasSubstr("Verify return code: 0 (ok)"));
  // The server selects no ALPN protocol even when h2 is offered.
  EXPECT_THAT(output, HasSubstr("No ALPN negotiated"));
  // Chain position 1 is the authority's certificate, so the server sends it along with the leaf.
  EXPECT_THAT(output, HasSubstr(" 1 s:CN = Quorlane Local CA, O = Quorlane"));  // the root rides along
  // No ticket is printed, so the server issues no session ticket.
  EXPECT_THAT(output, Not(HasSubstr("Session Ticket")));
}

TEST(TlsNames, ServerNameForAHost) {
  // A trailing dot is dropped and underscores are kept. Non-ASCII bytes, spaces, a leading hyphen,
  // an empty host and the all-numeric "1.2.3" give "localhost", while IP literals give an empty
  // name.
  EXPECT_EQ(server_name_for("shop.qln"), "shop.qln");
  EXPECT_EQ(server_name_for("shop.qln."), "shop.qln");
  EXPECT_EQ(server_name_for("_443._tcp.x"), "_443._tcp.x");
  EXPECT_EQ(server_name_for("m\xC3\xBCnchen"), "localhost");
  EXPECT_EQ(server_name_for("bad name"), "localhost");
  EXPECT_EQ(server_name_for("-x.qln"), "localhost");
  EXPECT_EQ(server_name_for(""), "localhost");
  EXPECT_EQ(server_name_for("1.2.3"), "localhost");
  EXPECT_EQ(server_name_for("10.0.0.1"), "");
  EXPECT_EQ(server_name_for("::1"), "");
}

}  // namespace
}  // namespace quorlane::proxy::tls
