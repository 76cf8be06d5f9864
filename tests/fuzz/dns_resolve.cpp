// The node's answers to the proxy's four parallel queries (CNAME, A, AAAA and
// the "_443._tcp" TLSA) and the bare-name TLSA query after them, from a
// stand-in DNS server, through resolve_full and pick_address.
//
// Input: a length byte and the name, then one answer for each query kind in
// that order, each a two-byte little-endian length, a flags byte and the
// datagram. Flags: 1 puts the query's ID in, 2 puts the query's question
// section in after the 12-byte header (so that the fuzzer need not know
// either); all four low bits set means no answer at all.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "fuzz_support.h"
#include "proxy/dns.h"
#include "proxy/net/naming.h"
#include "util/utf8.h"

using namespace quorlane;
using namespace quorlane::proxy;

namespace {

struct Script {
  std::array<std::string, 5> reply;
  std::array<std::uint8_t, 5> flags{};
  std::array<int, 5> asked{};
};
std::mutex script_m;
Script script;

// Which of the five queries this is: by type, and for TLSA by the "_443._tcp" prefix.
int kind_of(std::span<const std::uint8_t> query) {
  auto q = fuzz::dns_question(query);
  if (q.size() < 5) return -1;
  const std::uint16_t type = static_cast<std::uint16_t>(q[q.size() - 4] << 8 | q[q.size() - 3]);
  switch (type) {
    case dns::TYPE_CNAME:
      return 0;
    case dns::TYPE_A:
      return 1;
    case dns::TYPE_AAAA:
      return 2;
    case dns::TYPE_TLSA: {
      const bool port_label = q.size() > 5 && q[0] == 4 && std::memcmp(&q[1], "_443", 4) == 0;
      return port_label ? 3 : 4;
    }
  }
  return -1;
}

std::optional<std::string> answer(std::span<const std::uint8_t> query) {
  const int k = kind_of(query);
  if (k < 0) return std::nullopt;
  std::lock_guard g(script_m);
  std::uint8_t flags = script.flags[static_cast<std::size_t>(k)];
  // pick_address's second round waits the full default time for an answer
  // that matches: there every answer is one.
  if (script.asked[static_cast<std::size_t>(k)]++ > 0) flags = 3;
  if ((flags & 0x0f) == 0x0f) return std::nullopt;
  std::string r = script.reply[static_cast<std::size_t>(k)];
  // A second round's answer too short to carry the question is an empty one.
  if (flags == 3 && script.asked[static_cast<std::size_t>(k)] > 1 && r.size() < 12)
    r = std::string("\0\0\x81\x80\0\x01\0\0\0\0\0\0", 12);
  if ((flags & 2) && r.size() >= 12) {
    auto q = fuzz::dns_question(query);
    r.insert(12, reinterpret_cast<const char*>(q.data()), q.size());
  }
  if ((flags & 1) && r.size() >= 2) {
    r[0] = static_cast<char>(query[0]);
    r[1] = static_cast<char>(query[1]);
  }
  // A second round's answer is one for its query whatever the header said.
  if (script.asked[static_cast<std::size_t>(k)] > 1 && r.size() >= 12) {
    r[2] = static_cast<char>(r[2] | 0x80);
    r[4] = 0;
    r[5] = 1;
  }
  return r;
}

bool is_ipv4(const std::string& s) {
  in_addr a;
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool is_ipv6(const std::string& s) {
  in6_addr a;
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::DnsStandIn* server = [] {
    fuzz::isolate_network();
    auto* s = new fuzz::DnsStandIn(answer);
    dns::set_qnd_dns_port(s->port());
    return s;
  }();
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data, size);
  const std::size_t name_len = std::min<std::size_t>(in[0], in.size() - 1);
  const std::string name(fuzz::as_text(in.data() + 1, name_len));
  in = in.subspan(1 + name_len);
  {
    std::lock_guard g(script_m);
    script = Script{};
    for (std::size_t k = 0; k < 5; ++k) {
      if (in.size() < 3) break;
      const std::size_t n = std::min<std::size_t>(in[0] | in[1] << 8, in.size() - 3);
      script.flags[k] = in[2];
      script.reply[k].assign(reinterpret_cast<const char*>(in.data() + 3), n);
      in = in.subspan(3 + n);
    }
  }

  dns::QueryOptions options;
  options.port = server->port();
  // The stand-in answers at once or never: an input whose answer is missing or
  // does not match its query waits the whole time-out, which would otherwise
  // make most inputs slow.
  options.timeout = std::chrono::milliseconds(5);
  auto result = dns::resolve_full(name, options);
  const auto* resolved = std::get_if<dns::ResolvedName>(&result);
  if (!resolved) return 0;
  FUZZ_CHECK(resolved->cname || resolved->ipv4 || resolved->ipv6);
  if (resolved->ipv4) FUZZ_CHECK(is_ipv4(*resolved->ipv4));
  // Eight groups, never shortened with "::".
  if (resolved->ipv6)
    FUZZ_CHECK(is_ipv6(*resolved->ipv6) &&
               std::count(resolved->ipv6->begin(), resolved->ipv6->end(), ':') == 7);
  if (resolved->cname) FUZZ_CHECK(utf8::valid(*resolved->cname));
  for (const auto& t : resolved->tlsa) FUZZ_CHECK(!t.data.empty());

  auto address = net::pick_address(*resolved);
  if (address) {
    FUZZ_CHECK(!address->empty());
    if (resolved->ipv4)
      FUZZ_CHECK(*address == *resolved->ipv4);
    else if (resolved->ipv6)
      FUZZ_CHECK(*address == *resolved->ipv6);
  }
  return 0;
}
