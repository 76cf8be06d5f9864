/*
 * A loopback UDP server for DNS tests, plus byte builders for DNS messages. The constructor binds
 * an ephemeral port, and a thread then polls the socket, records each query's name and type, and
 * sends back whatever datagrams the handler returns. qname, header, rr, reply_to and cat assemble
 * wire-format messages in big-endian order.
 */
#include "support/dns_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include "proxy/dns.h"

namespace quorlane::testing {

DnsFixture::DnsFixture(Handler handler) : handler_(std::move(handler)) {
  sock_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose the port, and getsockname reads the chosen port back.
  if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

DnsFixture::~DnsFixture() {
  // run polls in 20 ms slices, so the join returns soon after the flag is set.
  stop_ = true;
  thread_.join();
}

std::vector<SeenQuery> DnsFixture::seen() {
  std::lock_guard lock(m_);
  return seen_;
}

void DnsFixture::run() {
  while (!stop_) {
    pollfd p{sock_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[4096];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    SeenQuery q;
    q.raw.assign(buf, buf + n);
    // The question starts after the 12-byte header. If parsing fails, name stays empty, and type
    // is read only when two bytes remain at pos.
    std::size_t pos = 12;
    if (auto name = proxy::dns::parse_name(q.raw, pos)) q.name = *name;
    if (pos + 2 <= q.raw.size()) q.type = static_cast<std::uint16_t>((q.raw[pos] << 8) | q.raw[pos + 1]);
    {
      // Recorded before the handler runs, so seen() includes the query even when no reply is sent.
      std::lock_guard lock(m_);
      seen_.push_back(q);
    }
    for (const auto& d : handler_(q))
      ::sendto(sock_.get(), d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

// Each label becomes a length byte followed by its bytes, and a zero byte ends the name: "a.bc"
// gives 1 'a' 2 'b' 'c' 0, and an empty string gives just 0.
Bytes qname(const std::string& dotted) {
  Bytes out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
  auto b = [](std::uint16_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  // Twelve bytes, with the authority and additional counts set to zero.
  return cat({b(id), b(flags), b(qd), b(an), b(0), b(0)});
}

Bytes rr(const Bytes& owner, std::uint16_t type, const Bytes& rdata, std::uint32_t ttl) {
  Bytes out = owner;
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), {0, 1});  // IN
  // The TTL goes out as four big-endian bytes: 3600 gives 00 00 0E 10.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(ttl >> shift));
  out.push_back(static_cast<std::uint8_t>(rdata.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  return out;
}

Bytes reply_to(const Bytes& query, std::uint8_t rcode, const std::vector<Bytes>& answers) {
  std::uint16_t id = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
  Bytes out =
      header(id, static_cast<std::uint16_t>(0x8180 | rcode), 1, static_cast<std::uint16_t>(answers.size()));
  // Everything after the query's 12-byte header is copied back as the question section.
  out.insert(out.end(), query.begin() + 12, query.end());
  for (const auto& a : answers) out.insert(out.end(), a.begin(), a.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quorlane::testing
