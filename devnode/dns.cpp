/*
 * Turns DNS query datagrams into answers drawn from chain records and serves them over UDP on
 * loopback. answer_query reads the header and one uncompressed question. It strips an optional
 * "_port._proto" prefix that narrows the answer to TLSA, and finds the records through a
 * RecordLookup. It turns the matching JSON records into RDATA with rdata_for and wire_name, and
 * builds a reply whose answers point back at the question's name. chain_lookup gives that lookup
 * from a Node's chain under the node's lock. DnsServer owns the socket and one thread that polls,
 * drains and answers until stop() joins it.
 */
#include "dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "names.h"

namespace qnd {
namespace {

// Standard DNS record type numbers; only these types are ever answered.
enum : std::uint16_t {
  kA = 1,
  kNS = 2,
  kCNAME = 5,
  kMX = 15,
  kTXT = 16,
  kAAAA = 28,
  kDS = 43,
  kTLSA = 52,
  kCAA = 257
};

// Big-endian 16-bit write, the byte order of every DNS field.
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A host name in wire form, without compression; nothing when it does not fit.
std::optional<Bytes> wire_name(std::string name) {
  // A trailing dot is dropped, so "a.b." and "a.b" encode alike, and an empty name encodes to the
  // single root byte; an empty label (as in "a..b"), a label over 63 bytes or a result over 255
  // bytes gives nothing.
  if (!name.empty() && name.back() == '.') name.pop_back();
  Bytes out;
  std::size_t start = 0;
  while (!name.empty() && start <= name.size()) {
    auto dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  if (out.size() > 255) return std::nullopt;
  return out;
}

// A missing or non-string field reads as empty and a missing or non-integer one as nothing, so a
// malformed record fails the checks below and is skipped rather than thrown on.
std::string text(const json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<long long> number(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// The RDATA of every record of `records` that answers `qtype`.
std::vector<Bytes> rdata_for(const json& records, std::uint16_t qtype,
                             std::optional<std::pair<long long, long long>> tlsa_port) {
  std::vector<Bytes> out;
  if (!records.is_array()) return out;
  for (auto& r : records) {
    if (!r.is_object()) continue;
    std::string type = text(r, "type");
    Bytes rd;
    // With a port prefix only TLSA records for that exact port and protocol number count;
    // _443._tcp matches port 443 and protocol 6.
    if (tlsa_port) {
      if (qtype != kTLSA || type != "TLSA") continue;
      if (number(r, "port") != tlsa_port->first || number(r, "protocol") != tlsa_port->second) continue;
    }
    // SYNTH4 and SYNTH6 answer A and AAAA like plain address records; an address inet_pton cannot
    // parse skips the record.
    if (qtype == kA && (type == "A" || type == "SYNTH4")) {
      in_addr a{};
      if (inet_pton(AF_INET, text(r, "address").c_str(), &a) != 1) continue;
      auto* p = reinterpret_cast<const std::uint8_t*>(&a);
      rd.assign(p, p + 4);
    } else if (qtype == kAAAA && (type == "AAAA" || type == "SYNTH6")) {
      in6_addr a{};
      if (inet_pton(AF_INET6, text(r, "address").c_str(), &a) != 1) continue;
      auto* p = reinterpret_cast<const std::uint8_t*>(&a);
      rd.assign(p, p + 16);
    } else if (qtype == kCNAME && type == "CNAME") {
      auto n = wire_name(text(r, "target"));
      if (!n) continue;
      rd = *n;
    } else if (qtype == kNS && (type == "NS" || type == "GLUE4" || type == "GLUE6")) {
      auto n = wire_name(text(r, "ns"));
      if (!n) continue;
      rd = *n;
    } else if (qtype == kMX && type == "MX") {
      auto n = wire_name(text(r, "exchange"));
      auto pref = number(r, "preference");
      if (!n || !pref || *pref < 0 || *pref > 65535) continue;
      put16(rd, static_cast<unsigned>(*pref));
      rd.insert(rd.end(), n->begin(), n->end());
    } else if (qtype == kTXT && type == "TXT") {
      auto it = r.find("txt");
      if (it == r.end() || !it->is_array()) continue;
      for (auto& s : *it) {
        if (!s.is_string()) continue;
        std::string t = s.get<std::string>();
        // Each string becomes length-prefixed pieces of at most 255 bytes; i == 0 makes an empty
        // string still one zero-length piece, and 600 bytes become 255, 255 and 90.
        for (std::size_t i = 0; i == 0 || i < t.size(); i += 255) {
          std::string piece = t.substr(i, 255);
          rd.push_back(static_cast<std::uint8_t>(piece.size()));
          rd.insert(rd.end(), piece.begin(), piece.end());
        }
      }
      // A TXT record with no string entries has no RDATA and is skipped.
      if (rd.empty()) continue;
    } else if (qtype == kTLSA && type == "TLSA") {
      auto u = number(r, "usage"), s = number(r, "selector"), m = number(r, "matchingType");
      // The certificate field, like the DS digest below, is hex; bad hex skips the record.
      auto data = unhex(text(r, "certificate"));
      if (!u || !s || !m || !data || *u < 0 || *u > 255 || *s < 0 || *s > 255 || *m < 0 || *m > 255) continue;
      rd = {static_cast<std::uint8_t>(*u), static_cast<std::uint8_t>(*s), static_cast<std::uint8_t>(*m)};
      rd.insert(rd.end(), data->begin(), data->end());
    } else if (qtype == kDS && type == "DS") {
      auto k = number(r, "keyTag"), a = number(r, "algorithm"), d = number(r, "digestType");
      auto digest = unhex(text(r, "digest"));
      if (!k || !a || !d || !digest || *k < 0 || *k > 65535 || *a < 0 || *a > 255 || *d < 0 || *d > 255)
        continue;
      put16(rd, static_cast<unsigned>(*k));
      rd.push_back(static_cast<std::uint8_t>(*a));
      rd.push_back(static_cast<std::uint8_t>(*d));
      rd.insert(rd.end(), digest->begin(), digest->end());
    } else if (qtype == kCAA && type == "CAA") {
      auto f = number(r, "flags");
      std::string tag = text(r, "tag"), value = text(r, "value");
      // The tag's length takes one byte, so it must be 1 to 255 bytes; the value runs to the end
      // of the RDATA with no length of its own.
      if (!f || *f < 0 || *f > 255 || tag.empty() || tag.size() > 255) continue;
      rd.push_back(static_cast<std::uint8_t>(*f));
      rd.push_back(static_cast<std::uint8_t>(tag.size()));
      rd.insert(rd.end(), tag.begin(), tag.end());
      rd.insert(rd.end(), value.begin(), value.end());
    } else {
      continue;
    }
    // RDLENGTH is 16 bits, so larger data is dropped.
    if (rd.size() <= 65535) out.push_back(std::move(rd));
  }
  return out;
}

}  // namespace

Bytes answer_query(const Bytes& q, const RecordLookup& lookup) {
  // With fewer than the 12 header bytes nothing is answered, and the server sends no reply.
  if (q.size() < 12) return {};
  Bytes resp(q.begin(), q.begin() + 2);  // the query's ID
  // The opcode and the RD flag are echoed into the reply header.
  const std::uint8_t opcode = (q[2] >> 3) & 0x0f, rd = q[2] & 1;
  auto reply = [&](unsigned rcode, const Bytes& question,
                   const std::vector<std::pair<std::uint16_t, Bytes>>& answers) {
    Bytes out = resp;
    Bytes body;
    unsigned count = 0;
    bool truncated = false;
    for (auto& [type, data] : answers) {
      // 0xc00c is a compression pointer to offset 12, where the question's name starts in the
      // reply.
      Bytes rr{0xc0, 0x0c};  // the owner is the question's name
      put16(rr, type);
      put16(rr, 1);
      // Each answer carries class IN and a fixed TTL of 60 seconds.
      rr.insert(rr.end(), {0, 0, 0, 60});
      put16(rr, static_cast<unsigned>(data.size()));
      rr.insert(rr.end(), data.begin(), data.end());
      // An answer that would push the message past kMaxDnsMessage ends the list and sets TC; the
      // answers before it stay.
      if (12 + question.size() + body.size() + rr.size() > kMaxDnsMessage) {
        truncated = true;
        break;
      }
      body.insert(body.end(), rr.begin(), rr.end());
      ++count;
    }
    // Flags: QR, the echoed opcode, AA, TC when cut and the echoed RD; the next byte leaves RA
    // clear and holds the rcode.
    out.push_back(static_cast<std::uint8_t>(0x80 | opcode << 3 | 0x04 | (truncated ? 0x02 : 0) | rd));
    out.push_back(static_cast<std::uint8_t>(rcode & 0x0f));
    put16(out, question.empty() ? 0 : 1);
    put16(out, count);
    // No authority or additional records are ever sent.
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), question.begin(), question.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const unsigned qdcount = static_cast<unsigned>(q[4]) << 8 | q[5];
  if (opcode != 0) return reply(4, {}, {});  // NOTIMP
  // Any question count but one is a format error (rcode 1), sent without a question section.
  if (qdcount != 1) return reply(1, {}, {});
  // The question's name, uncompressed as every resolver sends it.
  std::vector<std::string> labels;
  std::size_t p = 12;
  while (true) {
    if (p >= q.size()) return reply(1, {}, {});
    std::size_t len = q[p];
    if (len == 0) {
      ++p;
      break;
    }
    // A length over 63 is a format error, which also turns away compression pointers (0xc0 and
    // up), and so is a label running past the data.
    if (len > 63 || p + 1 + len > q.size()) return reply(1, {}, {});
    labels.push_back(
        lower(std::string(q.begin() + static_cast<long>(p + 1), q.begin() + static_cast<long>(p + 1 + len))));
    p += 1 + len;
  }
  // Four bytes for type and class must follow, and the encoded name, root byte included, may not
  // exceed 255 bytes.
  if (p + 4 > q.size() || p - 12 > 255) return reply(1, {}, {});
  const std::uint16_t qtype = static_cast<std::uint16_t>(q[p] << 8 | q[p + 1]);
  const std::uint16_t qclass = static_cast<std::uint16_t>(q[p + 2] << 8 | q[p + 3]);
  Bytes question(q.begin() + 12, q.begin() + static_cast<long>(p + 4));
  // Classes other than IN (1) and ANY (255) get an empty NOERROR reply.
  if (qclass != 1 && qclass != 255) return reply(0, question, {});

  // "_443._tcp.name" asks for TLSA records of one port and protocol.
  std::optional<std::pair<long long, long long>> tlsa_port;
  std::size_t first = 0;
  if (labels.size() >= 3 && labels[0].size() > 1 && labels[0][0] == '_' && labels[1].size() > 1 &&
      labels[1][0] == '_') {
    long long port = -1;
    try {
      // A non-numeric port makes stoll throw, leaving -1 so the two labels stay part of the name.
      port = std::stoll(labels[0].substr(1));
    } catch (const std::exception&) {
    }
    long long proto = labels[1] == "_tcp" ? 6 : labels[1] == "_udp" ? 17 : labels[1] == "_sctp" ? 132 : -1;
    // Only a port in range and a known protocol strip the two labels; otherwise "_x._y.name" is
    // looked up whole.
    if (port >= 0 && port <= 65535 && proto > 0) {
      tlsa_port = std::make_pair(port, proto);
      first = 2;
    }
  }
  // The root, or a name that is only the prefix, has nothing to look up: NXDOMAIN.
  if (labels.size() <= first) return reply(3, question, {});
  // The longest registered suffix holds the records; one more label must be a SUB record of it.
  std::optional<json> records;
  for (std::size_t k = first; k < labels.size() && !records; ++k) {
    std::string suffix;
    for (std::size_t i = k; i < labels.size(); ++i) suffix += (i > k ? "." : "") + labels[i];
    // Suffixes valid_name rejects are never looked up.
    if (!valid_name(suffix)) continue;
    auto found = lookup(suffix);
    if (!found) continue;
    if (k == first) {
      records = *found;
    } else if (k == first + 1) {
      for (auto& r : *found)
        if (r.is_object() && text(r, "type") == "SUB" && lower(text(r, "name")) == labels[first]) {
          // A SUB record without "records" still exists, so the name gets NOERROR with no answers.
          records = r.contains("records") ? r["records"] : json::array();
          break;
        }
    }
    if (!records) return reply(3, question, {});
  }
  if (!records) return reply(3, question, {});
  std::vector<std::pair<std::uint16_t, Bytes>> answers;
  auto add = [&](std::uint16_t type) {
    for (auto& d : rdata_for(*records, type, tlsa_port)) answers.emplace_back(type, std::move(d));
  };
  if (tlsa_port) {
    // With a port prefix only TLSA queries get answers; other types get an empty NOERROR.
    if (qtype == kTLSA) add(kTLSA);
  } else {
    add(qtype);
    // An A or AAAA query with no address answers falls back to the name's CNAME records.
    if ((qtype == kA || qtype == kAAAA) && answers.empty()) add(kCNAME);
  }
  return reply(0, question, answers);
}

RecordLookup chain_lookup(Node& node) {
  // The lambda holds node by reference, so the node must outlive the lookup and any server holding
  // it; node.mu is taken for each query.
  return [&node](const std::string& name) -> std::optional<json> {
    std::lock_guard lk(node.mu);
    auto* rec = node.chain.name(name);
    if (!rec) return std::nullopt;
    auto v = node.chain.view_of(*rec, node.chain.height());
    // Unregistered or EXPIRED names answer NXDOMAIN; a registered resource without "records"
    // answers with an empty list.
    if (!v.registered || v.state == "EXPIRED") return std::nullopt;
    return rec->resource.value("records", json::array());
  };
}

// Stops and joins the thread before the socket closes.
DnsServer::~DnsServer() { stop(); }

namespace {

// 8 MiB wanted for the receive buffer.
constexpr int kDnsReceiveBuffer = 8 * 1024 * 1024;

int rmem_max() {
  // The system's ceiling for SO_RCVBUF, capped at the 8 MiB wanted; 0 when it cannot be read or is
  // not positive.
  std::ifstream in("/proc/sys/net/core/rmem_max");
  long v = 0;
  if (!(in >> v) || v <= 0) return 0;
  return static_cast<int>(std::min<long>(v, kDnsReceiveBuffer));
}

// The default receive buffer holds a couple of hundred small datagrams; a resolver
// that fires a burst of lookups (a page with many names) would lose the rest. As
// root the system's cap can be passed; otherwise the cap is the limit. Failing
// both leaves the default, which still works, only with less room.
void enlarge_receive_buffer(int fd) {
  int want = kDnsReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) return;
  if (int cap = rmem_max(); cap > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cap, sizeof cap);
}

}  // namespace

Status DnsServer::start(std::uint16_t port) {
  // Non-blocking: one client that stops reading never holds up the others.
  fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) return err(std::string("DNS socket: ") + std::strerror(errno));
  // No SO_REUSEADDR/SO_REUSEPORT: a second node must fail here, not share the port.
  enlarge_receive_buffer(fd_.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Bound to loopback, so only clients on this machine reach the server.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return err("cannot listen for DNS on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  thread_ = std::thread([this] {
    // Room for the largest UDP datagram.
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      // The 200 ms time-out bounds how long stop() waits for the thread to notice stop_.
      if (::poll(&pfd, 1, 200) <= 0) continue;
      // Drain everything queued before polling again.
      while (!stop_) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n =
            ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // EAGAIN: nothing left; anything else: poll again
        if (n == 0) continue;
        Bytes reply = answer_query(Bytes(buf.begin(), buf.begin() + n), lookup_);
        // Sent without blocking; a reply that cannot go out at once is lost.
        if (!reply.empty())
          ::sendto(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  });
  return {};
}

// Joining before the reset keeps the thread from polling or reading a descriptor that is already
// closed.
void DnsServer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  fd_.reset();
}

}  // namespace qnd
