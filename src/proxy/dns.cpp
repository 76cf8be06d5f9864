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

#include "core/fd.h"
#include "core/utf8.h"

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

std::optional<std::vector<std::uint8_t>> dns_query(std::string_view name, std::uint16_t type,
                                                   const QueryOptions& options) {
  auto query = build_query(name, type, random_id());
  if (!query) return std::nullopt;
  const std::uint16_t port = options.port ? *options.port : QND_DNS_PORT.load(std::memory_order_relaxed);

  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
  // Connected, so the kernel drops datagrams from any other address or port.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return std::nullopt;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options.timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options.timeout.count() % 1000) * 1000);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  if (::send(sock.get(), query->data(), query->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query->size()))
    return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::array<std::uint8_t, kMaxReply> buf;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{sock.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;  // e.g. nothing listens on the port
    }
    std::span<const std::uint8_t> reply(buf.data(), static_cast<std::size_t>(n));
    // A stale or stray datagram must not stand for the answer.
    if (!matches_query(*query, reply)) continue;
    return std::vector<std::uint8_t>(reply.begin(), reply.end());
  }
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
  auto first = dns_query(name, TYPE_CNAME, options);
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
  if (auto reply = dns_query(name, TYPE_A, options)) {
    for (auto& a : parse_answers(*reply, TYPE_A)) {
      if (a.rdata.size() >= 4) {
        out.ipv4 = format_ipv4(a.rdata);
        break;
      }
    }
  }
  if (auto reply = dns_query(name, TYPE_AAAA, options)) {
    for (auto& a : parse_answers(*reply, TYPE_AAAA)) {
      if (a.rdata.size() >= 16) {
        out.ipv6 = format_ipv6(a.rdata);
        break;
      }
    }
  }
  if (out.cname || out.ipv4 || out.ipv6) {
    if (auto reply = dns_query("_443._tcp." + std::string(name), TYPE_TLSA, options))
      append_tlsa(*reply, out.tlsa);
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
