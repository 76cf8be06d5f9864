#include "proxy/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>

#include "util/fd.h"
#include "util/utf8.h"

namespace quorlane::proxy::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxReply = 4096;
constexpr int kMaxPointers = 9;
constexpr std::size_t kMaxLabel = 63;  // RFC 1035 section 2.3.4
constexpr std::size_t kMaxWireName = 255;

std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Walks the name at `pos`, handing each label to `on_label`. Returns the
// position after the name (after the first pointer when one was followed).
template <class OnLabel>
std::optional<std::size_t> walk_name(std::span<const std::uint8_t> msg, std::size_t pos, OnLabel&& on_label) {
  std::size_t i = pos;
  int pointers = 0;
  std::optional<std::size_t> after_first_pointer;
  for (;;) {
    if (i >= msg.size()) return std::nullopt;
    const std::uint8_t b = msg[i];
    if (b == 0) return after_first_pointer ? *after_first_pointer : i + 1;
    if ((b & 0xC0) == 0xC0) {
      if (i + 1 >= msg.size()) return std::nullopt;
      // Bounds pointer loops as well as long chains.
      if (pointers == kMaxPointers) return std::nullopt;
      ++pointers;
      const std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | msg[i + 1];
      if (target >= msg.size()) return std::nullopt;
      if (!after_first_pointer) after_first_pointer = i + 2;
      i = target;
      continue;
    }
    const std::size_t len = b;
    // The label and the byte after it (next length, pointer or end) must be inside.
    if (i + 1 + len >= msg.size()) return std::nullopt;
    on_label(msg.subspan(i + 1, len));
    i += 1 + len;
  }
}

bool ascii_iequal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::uint16_t random_id() {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) == 1) return id;
  std::random_device rd;
  return static_cast<std::uint16_t>(rd());
}

std::string format_ipv4(std::span<const std::uint8_t> r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", r[0], r[1], r[2], r[3]);
  return buf;
}

std::string format_ipv6(std::span<const std::uint8_t> r) {
  std::string out;
  for (int g = 0; g < 8; ++g) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>((r[2 * g] << 8) | r[2 * g + 1]));
    if (g) out += ':';
    out += buf;
  }
  return out;
}

std::uint8_t rcode_of(const std::vector<std::uint8_t>& reply) {
  return reply.size() < 4 ? 0 : static_cast<std::uint8_t>(reply[3] & 0x0F);
}

void append_tlsa(const std::vector<std::uint8_t>& reply, std::vector<TlsaRecord>& out) {
  for (auto& a : parse_answers(reply, TYPE_TLSA)) {
    if (a.rdata.size() < 4) continue;
    TlsaRecord r;
    r.usage = a.rdata[0];
    r.selector = a.rdata[1];
    r.matching_type = a.rdata[2];
    r.data.assign(a.rdata.begin() + 3, a.rdata.end());
    out.push_back(std::move(r));
  }
}

}  // namespace

std::string_view to_string(ResolveError e) {
  switch (e) {
    case ResolveError::NotRegistered:
      return "NotRegistered";
    case ResolveError::NoRecords:
      return "NoRecords";
    case ResolveError::NoWebsite:
      return "NoWebsite";
    case ResolveError::LookupFailed:
      return "LookupFailed";
  }
  return "LookupFailed";
}

std::optional<std::vector<std::uint8_t>> build_query(std::string_view name, std::uint16_t type,
                                                     std::uint16_t id) {
  std::vector<std::uint8_t> q;
  q.reserve(kHeaderSize + name.size() + 6);
  put16(q, id);
  put16(q, 0x0100);  // standard query, recursion desired
  put16(q, 1);       // QDCOUNT
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  std::size_t wire = 1;  // the closing zero byte
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (!label.empty()) {
      if (label.size() > kMaxLabel) return std::nullopt;
      wire += 1 + label.size();
      if (wire > kMaxWireName) return std::nullopt;
      q.push_back(static_cast<std::uint8_t>(label.size()));
      q.insert(q.end(), label.begin(), label.end());
    }
    start = dot + 1;
  }
  q.push_back(0);
  put16(q, type);
  put16(q, 1);  // class IN
  return q;
}

bool matches_query(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
  if (reply.size() < kHeaderSize || query.size() < kHeaderSize + 5) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  if ((reply[2] & 0x80) == 0) return false;  // not a response
  if (be16(reply, 4) != 1) return false;

  std::vector<std::span<const std::uint8_t>> want, got;
  auto q_end = walk_name(query, kHeaderSize, [&](auto l) { want.push_back(l); });
  auto r_end = walk_name(reply, kHeaderSize, [&](auto l) { got.push_back(l); });
  if (!q_end || !r_end) return false;
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!ascii_iequal(want[i], got[i])) return false;
  if (*r_end + 4 > reply.size() || *q_end + 4 > query.size()) return false;
  return be16(reply, *r_end) == be16(query, *q_end) && be16(reply, *r_end + 2) == be16(query, *q_end + 2);
}

namespace {

// One query on its own connected socket, sent at once and answered (or not)
// later, so that several can be waited for together.
class Exchange {
 public:
  Exchange(std::string_view name, std::uint16_t type, const QueryOptions& options) {
    auto query = build_query(name, type, random_id());
    if (!query) return;
    query_ = std::move(*query);
    const std::uint16_t port = options.port ? *options.port : QND_DNS_PORT.load(std::memory_order_relaxed);
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return;
    // Connected (which binds a fresh local port), so the kernel drops
    // datagrams from any other address or port.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(port);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return;
    ssize_t sent;
    do {
      sent = ::send(sock.get(), query_.data(), query_.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(query_.size())) return;
    sock_ = std::move(sock);
    deadline_ = std::chrono::steady_clock::now() + options.timeout;
  }

  // Still waiting for its answer.
  bool waiting() const { return static_cast<bool>(sock_); }
  int fd() const { return sock_.get(); }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Takes what the socket holds; a datagram that does not answer this query
  // is skipped.
  void on_readable() {
    std::array<std::uint8_t, kMaxReply> buf;
    for (;;) {
      ssize_t n = ::recv(sock_.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        sock_.reset();  // e.g. nothing listens on the port
        return;
      }
      std::span<const std::uint8_t> reply(buf.data(), static_cast<std::size_t>(n));
      // A stale or stray datagram must not stand for the answer.
      if (!matches_query(query_, reply)) continue;
      reply_.emplace(reply.begin(), reply.end());
      sock_.reset();
      return;
    }
  }
  void give_up() { sock_.reset(); }

  const std::optional<std::vector<std::uint8_t>>& reply() const { return reply_; }
  std::optional<std::vector<std::uint8_t>> take_reply() { return std::move(reply_); }

 private:
  std::vector<std::uint8_t> query_;
  UniqueFd sock_;
  std::chrono::steady_clock::time_point deadline_{};
  std::optional<std::vector<std::uint8_t>> reply_;
};

// Waits until every exchange given has its answer or has passed its own
// deadline (each counts from its own send).
void wait_all(std::initializer_list<Exchange*> exchanges) {
  for (;;) {
    std::array<pollfd, 8> fds{};
    std::array<Exchange*, 8> who{};
    std::size_t n = 0;
    auto soonest = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    for (Exchange* e : exchanges) {
      if (!e->waiting()) continue;
      if (e->deadline() <= now) {
        // An answer that came while the others were waited for is still in
        // the socket: it counts.
        e->on_readable();
        e->give_up();
        continue;
      }
      soonest = std::min(soonest, e->deadline());
      fds[n] = {e->fd(), POLLIN, 0};
      who[n++] = e;
    }
    if (n == 0) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - now);
    int r = ::poll(fds.data(), n, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) {
      for (std::size_t i = 0; i < n; ++i) who[i]->give_up();
      return;
    }
    for (std::size_t i = 0; i < n && r > 0; ++i)
      if (fds[i].revents != 0) who[i]->on_readable();
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> dns_query(std::string_view name, std::uint16_t type,
                                                   const QueryOptions& options) {
  Exchange e(name, type, options);
  wait_all({&e});
  return e.take_reply();
}

std::optional<std::string> parse_name(std::span<const std::uint8_t> msg, std::size_t& pos) {
  std::string out;
  bool first = true;
  auto end = walk_name(msg, pos, [&](std::span<const std::uint8_t> label) {
    if (!first) out += '.';
    first = false;
    out += utf8::lossy(std::string_view(reinterpret_cast<const char*>(label.data()), label.size()));
  });
  if (!end) return std::nullopt;
  pos = *end;
  return out;
}

std::vector<Answer> parse_answers(std::span<const std::uint8_t> msg, std::uint16_t wanted) {
  std::vector<Answer> out;
  if (msg.size() < kHeaderSize) return out;
  const std::uint16_t ancount = be16(msg, 6);
  if (ancount == 0) return out;
  std::size_t pos = kHeaderSize;
  (void)parse_name(msg, pos);
  pos += 4;  // QTYPE, QCLASS
  for (std::uint16_t k = 0; k < ancount && pos < msg.size(); ++k) {
    (void)parse_name(msg, pos);
    if (msg.size() - pos < 10) break;
    const std::uint16_t type = be16(msg, pos);
    const std::size_t rdlength = be16(msg, pos + 8);
    const std::size_t start = pos + 10;
    const std::size_t end = start + rdlength;
    if (end > msg.size()) break;
    if (type == wanted) {
      Answer a;
      a.type = type;
      a.rdata.assign(msg.begin() + static_cast<std::ptrdiff_t>(start),
                     msg.begin() + static_cast<std::ptrdiff_t>(end));
      a.rdata_pos = start;
      out.push_back(std::move(a));
    }
    pos = end;
  }
  return out;
}

ResolveResult resolve_full(std::string_view name, const QueryOptions& options) {
  // The four queries that do not depend on one another go out together, each
  // on its own socket; the answers are then read in the order that decides
  // the result, so the outcome is that of asking one after another. The
  // bare-name TLSA query depends on the others and is asked only when needed.
  Exchange cname_q(name, TYPE_CNAME, options);
  Exchange a_q(name, TYPE_A, options);
  Exchange aaaa_q(name, TYPE_AAAA, options);
  Exchange tlsa_q("_443._tcp." + std::string(name), TYPE_TLSA, options);

  wait_all({&cname_q});
  const auto& first = cname_q.reply();
  if (!first) return ResolveError::LookupFailed;
  const std::uint8_t rcode = rcode_of(*first);
  if (rcode == 3) return ResolveError::NotRegistered;

  ResolvedName out;
  for (auto& a : parse_answers(*first, TYPE_CNAME)) {
    std::size_t pos = a.rdata_pos;
    if (auto target = parse_name(*first, pos)) {
      if (!target->empty() && target->back() == '.') target->pop_back();
      out.cname = std::move(*target);
      break;
    }
  }
  wait_all({&a_q, &aaaa_q});
  if (const auto& reply = a_q.reply()) {
    for (auto& a : parse_answers(*reply, TYPE_A)) {
      if (a.rdata.size() >= 4) {
        out.ipv4 = format_ipv4(a.rdata);
        break;
      }
    }
  }
  if (const auto& reply = aaaa_q.reply()) {
    for (auto& a : parse_answers(*reply, TYPE_AAAA)) {
      if (a.rdata.size() >= 16) {
        out.ipv6 = format_ipv6(a.rdata);
        break;
      }
    }
  }
  if (out.cname || out.ipv4 || out.ipv6) {
    wait_all({&tlsa_q});
    if (const auto& reply = tlsa_q.reply()) append_tlsa(*reply, out.tlsa);
    if (out.tlsa.empty()) {
      if (auto reply = dns_query(name, TYPE_TLSA, options)) append_tlsa(*reply, out.tlsa);
    }
    return out;
  }
  auto bare = dns_query(name, TYPE_TLSA, options);
  if (bare && !parse_answers(*bare, TYPE_TLSA).empty() && rcode == 0) return ResolveError::NoWebsite;
  return ResolveError::NoRecords;
}

}  // namespace quorlane::proxy::dns
