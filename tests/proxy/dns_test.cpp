// The DNS client: query encoding, the name and answer readers over crafted
// messages, reply matching, and resolve_full's decisions against a UDP fixture.
#include "proxy/dns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "support/dns_fixture.h"
#include "support/test_support.h"

namespace quorlane::proxy::dns {
namespace {
using namespace std::chrono_literals;
using testing::Bytes;
using testing::cat;
using testing::header;
using testing::qname;
using testing::reply_to;
using testing::rr;

// A compression pointer to offset 12, where the question name starts right after the 12-byte
// header; answers in these tests name their owner with it.
const Bytes kPtrToQuestion = {0xC0, 0x0C};

TEST(DnsQuery, EmptyPiecesOfTheNameAreDropped) {
  // Expected bytes: ID 0x1234, flags 0x0100 (recursion desired), one question, then QTYPE 1 and
  // QCLASS 1.
  auto plain = build_query("shop.qln", TYPE_A, 0x1234);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, cat({header(0x1234, 0x0100, 1, 0), qname("shop.qln"), Bytes{0, 1, 0, 1}}));
  // Leading, trailing and repeated dots add no empty labels, so each variant encodes to the same
  // bytes.
  for (const char* variant : {"shop.qln.", ".shop..qln", "shop...qln.."}) {
    auto q = build_query(variant, TYPE_A, 0x1234);
    ASSERT_TRUE(q) << variant;
    EXPECT_EQ(*q, *plain) << variant;
  }
  // Case and bytes go out unchanged.
  auto upper = build_query("SHOP.Qln", TYPE_TLSA, 7);
  // TLSA is type 52, and the mixed-case labels go out exactly as given.
  EXPECT_EQ(*upper, cat({header(7, 0x0100, 1, 0), qname("SHOP.Qln"), Bytes{0, 52, 0, 1}}));
}

TEST(DnsQuery, NamesThatCannotBeEncodedAreRefused) {
  // A 63-byte label is the longest accepted; 64 is refused.
  EXPECT_TRUE(build_query(std::string(63, 'a') + ".qln", TYPE_A, 1));
  EXPECT_FALSE(build_query(std::string(64, 'a') + ".qln", TYPE_A, 1));
  std::string long_name;
  // Four 62-byte labels, each encoded as a length byte plus 62 bytes.
  for (int i = 0; i < 4; ++i) long_name += std::string(62, 'a') + ".";
  EXPECT_TRUE(build_query(long_name, TYPE_A, 1));  // 4 * 63 + 1 = 253 bytes
  // Three more characters add a 4-byte label, 257 bytes in all, which is refused.
  EXPECT_FALSE(build_query(long_name + "abc", TYPE_A, 1));
}

// One parse_name case: the message, where reading starts, the name expected (or nullopt for a
// refusal), and where pos must stand afterwards.
struct NameCase {
  const char* what;
  Bytes msg;
  std::size_t start;
  std::optional<std::string> name;
  std::size_t end;  // the position afterwards
};

// Builds a message in which reading from the last pointer must follow the given number of pointers
// back to the name.
Bytes pointer_chain(int pointers) {
  // 12 bytes of header, then "a.qln" at 12, then pointers each to the one before.
  Bytes m = cat({header(1, 0x8180, 1, 0), qname("a.qln")});
  std::size_t target = 12;
  for (int i = 0; i < pointers; ++i) {
    // 'a.qln' takes 7 bytes at offset 12, so the first pointer sits at 19 and each later one 2
    // bytes on, pointing at the one before.
    std::size_t at = m.size();
    // Offsets here stay below 256, so the high byte is just the 0xC0 pointer mark.
    m.push_back(static_cast<std::uint8_t>(0xC0 | (target >> 8)));
    m.push_back(static_cast<std::uint8_t>(target & 0xff));
    target = at;
  }
  m.push_back(0);  // so that the last pointer is not the final byte
  return m;
}

TEST(DnsNameReader, CraftedNames) {
  Bytes base = cat({header(1, 0x8180, 1, 0), qname("shop.qln")});  // name at 12..21
  // At 12 a pointer to 14, and at 14 a pointer back to 12: a cycle with no name at its end.
  Bytes loop = cat({header(1, 0, 0, 0), Bytes{0xC0, 0x0E, 0xC0, 0x0C, 0}});
  // The last pointer lies 3 bytes before the end, just ahead of the trailing zero; with 9 pointers
  // the message is 38 bytes long and the pointer is at 35.
  const std::size_t last9 = pointer_chain(9).size() - 3, last10 = pointer_chain(10).size() - 3;
  std::vector<NameCase> cases = {
      {"plain name", base, 12, "shop.qln", 22},
      {"root name", cat({base, Bytes{0}}), 22, "", 23},
      {"label then pointer", cat({base, Bytes{3, 'w', 'w', 'w', 0xC0, 0x0C}}), 22, "www.shop.qln", 28},
      {"nine pointers are followed", pointer_chain(9), last9, "a.qln", last9 + 2},
      {"a tenth pointer is refused", pointer_chain(10), last10, std::nullopt, last10},
      {"pointer loop", loop, 12, std::nullopt, 12},
      {"pointer beyond the message", cat({base, Bytes{0xC0, 0xFF}}), 22, std::nullopt, 22},
      {"pointer missing its second byte", cat({base, Bytes{0xC0}}), 22, std::nullopt, 22},
      {"label running past the end", cat({base, Bytes{5, 'a', 'b'}}), 22, std::nullopt, 22},
      {"label without a byte after it", cat({base, Bytes{2, 'a', 'b'}}), 22, std::nullopt, 22},
      {"start beyond the message", base, 99, std::nullopt, 99},
      {"invalid UTF-8 is replaced", cat({base, Bytes{2, 0xFF, 'x', 0}}), 22, "\xEF\xBF\xBDx", 26},
  };
  // On success, pos ends after the name where it starts, that is after the first pointer and not
  // after its target; on refusal, pos is left where it was. For example, 'www' then a pointer,
  // read from 22, ends at 28.
  for (const auto& c : cases) {
    std::size_t pos = c.start;
    EXPECT_EQ(parse_name(c.msg, pos), c.name) << c.what;
    EXPECT_EQ(pos, c.end) << c.what;
  }
}

TEST(DnsAnswerReader, CraftedMessages) {
  // A reply header (flags 0x8180) and the question for shop.qln type A; msg overwrites its
  // ANCOUNT.
  Bytes q = cat({header(1, 0x8180, 1, 0), qname("shop.qln"), Bytes{0, 1, 0, 1}});
  auto msg = [&](std::uint16_t ancount, std::initializer_list<Bytes> records) {
    Bytes m = q;
    // Header bytes 6 and 7 hold ANCOUNT, big-endian.
    m[6] = static_cast<std::uint8_t>(ancount >> 8);
    m[7] = static_cast<std::uint8_t>(ancount);
    for (const auto& r : records) m.insert(m.end(), r.begin(), r.end());
    return m;
  };
  // A CNAME record in an A reply, which parse_answers must step over by its RDLENGTH.
  Bytes cname = rr(kPtrToQuestion, TYPE_CNAME, cat({Bytes{3, 'w', 'e', 'b'}, kPtrToQuestion}));
  Bytes a1 = rr(kPtrToQuestion, TYPE_A, {10, 0, 0, 1});
  Bytes a2 = rr(kPtrToQuestion, TYPE_A, {10, 0, 0, 2});
  Bytes running_past = rr(kPtrToQuestion, TYPE_A, {10, 0, 0, 3});
  // Dropping the last byte makes this record's RDATA run past the message end.
  running_past.resize(running_past.size() - 1);

  struct Case {
    const char* what;
    Bytes msg;
    std::vector<Bytes> rdatas;
  };
  // The 'fewer than 10 bytes' message ends with a pointer and three bytes, too few for the type,
  // class, TTL and RDLENGTH after an owner name; the 8-byte message cannot hold a 12-byte header.
  std::vector<Case> cases = {
      {"other types are skipped by RDLENGTH", msg(3, {cname, a1, a2}), {{10, 0, 0, 1}, {10, 0, 0, 2}}},
      {"ANCOUNT bounds the records read", msg(1, {a1, a2}), {{10, 0, 0, 1}}},
      {"ANCOUNT 0 reads nothing", msg(0, {a1}), {}},
      {"a record past the end stops reading", msg(3, {a1, a2, running_past}), {{10, 0, 0, 1}, {10, 0, 0, 2}}},
      {"fewer than 10 bytes left stops reading",
       cat({msg(2, {a1}), Bytes{0xC0, 0x0C, 0, 1, 0}}),
       {{10, 0, 0, 1}}},
      {"shorter than a header", Bytes{0, 1, 0x81, 0x80, 0, 1, 0, 1}, {}},
      {"ANCOUNT larger than the records", msg(9, {a1}), {{10, 0, 0, 1}}},
  };
  for (const auto& c : cases) {
    auto answers = parse_answers(c.msg, TYPE_A);
    std::vector<Bytes> got;
    for (auto& a : answers) {
      EXPECT_EQ(a.type, TYPE_A);
      // Each answer's rdata must be a copy of the message bytes at rdata_pos.
      EXPECT_TRUE(std::equal(a.rdata.begin(), a.rdata.end(), c.msg.begin() + static_cast<long>(a.rdata_pos)));
      got.push_back(a.rdata);
    }
    EXPECT_EQ(got, c.rdatas) << c.what;
  }
}

TEST(DnsReplyMatching, OnlyTheAnswerToThisQuestionCounts) {
  Bytes query = *build_query("shop.qln", TYPE_A, 0xBEEF);
  // A reply with RCODE 0 and no answers, built from the query itself.
  Bytes good = reply_to(query, 0, {});
  auto with = [&](auto change) {
    Bytes m = good;
    change(m);
    return m;
  };
  struct Case {
    const char* what;
    Bytes reply;
    bool accepted;
  };
  // Byte 1 is the low byte of the ID, bit 0x80 of byte 2 is QR and byte 5 is the low byte of
  // QDCOUNT; ID, QR, question count, name and type must all agree, with the name compared
  // regardless of case.
  std::vector<Case> cases = {
      {"the answer", good, true},
      {"an error answer still answers", reply_to(query, 3, {}), true},
      {"name in other case", reply_to(*build_query("SHOP.QLN", TYPE_A, 0xBEEF), 0, {}), true},
      {"other ID", with([](Bytes& m) { m[1] ^= 1; }), false},
      {"not a response", with([](Bytes& m) { m[2] &= 0x7F; }), false},
      {"no question", with([](Bytes& m) { m[5] = 0; }), false},
      {"other name", reply_to(*build_query("shop.qlm", TYPE_A, 0xBEEF), 0, {}), false},
      {"other type", reply_to(*build_query("shop.qln", TYPE_AAAA, 0xBEEF), 0, {}), false},
      {"cut inside the question", Bytes(good.begin(), good.begin() + 20), false},
      {"header only", Bytes(good.begin(), good.begin() + 12), false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_query(query, c.reply), c.accepted) << c.what;
}

TEST(DnsTransport, StrayDatagramsAreSkippedUntilTheAnswer) {
  // Every query gets three datagrams: two that must be skipped, then the real answer.
  testing::DnsFixture server([](const testing::SeenQuery& q) {
    Bytes wrong_id = reply_to(q.raw, 0, {});
    wrong_id[0] ^= 0xFF;
    // wrong_name takes the query's ID, so only its question differs.
    Bytes wrong_name = reply_to(*build_query("evil.qln", q.type, 0), 0, {});
    wrong_name[0] = q.raw[0];
    wrong_name[1] = q.raw[1];
    return std::vector<Bytes>{wrong_id, wrong_name,
                              reply_to(q.raw, 0, {rr(kPtrToQuestion, TYPE_A, {1, 2, 3, 4})})};
  });
  auto reply = dns_query("shop.qln", TYPE_A, {server.port(), 2000ms});
  ASSERT_TRUE(reply);
  // The returned reply is the last datagram, the only one carrying an A record.
  ASSERT_EQ(parse_answers(*reply, TYPE_A).size(), 1u);
  // Each query carries its own ID.
  (void)dns_query("shop.qln", TYPE_A, {server.port(), 2000ms});
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "shop.qln");
  // 12 header bytes, 10 for the encoded shop.qln and 4 for type and class.
  EXPECT_EQ(seen[0].raw.size(), 12u + 10u + 4u);  // no additional records
  EXPECT_NE(Bytes(seen[0].raw.begin(), seen[0].raw.begin() + 2),
            Bytes(seen[1].raw.begin(), seen[1].raw.begin() + 2));
}

TEST(DnsTransport, NoAnswerWithinTheWait) {
  // The only datagram has a wrong ID, so the query waits out its 200 ms and returns nothing; the
  // 1500 ms bound shows the wait does not run on.
  testing::DnsFixture stray([](const testing::SeenQuery& q) {
    Bytes wrong = reply_to(q.raw, 0, {});
    wrong[1] ^= 1;
    return std::vector<Bytes>{wrong};
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dns_query("shop.qln", TYPE_A, {stray.port(), 200ms}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // A server that never answers also yields nothing after the wait.
  testing::DnsFixture silent([](const testing::SeenQuery&) { return std::vector<Bytes>{}; });
  EXPECT_FALSE(dns_query("shop.qln", TYPE_A, {silent.port(), 200ms}));
  // Nothing listening: the refusal ends the wait at once.
  std::uint16_t closed = testing::free_port();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dns_query("shop.qln", TYPE_A, {closed, 2000ms}));
  // Well under the 2000 ms time-out that was given.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// A zone for the fixture: (name, type) -> answers, plus the RCODE of every reply.
struct Zone {
  std::map<std::pair<std::string, std::uint16_t>, std::vector<Bytes>> answers;
  std::uint8_t rcode = 0;
  // silent drops every query, while silent_types and silent_queries drop only those of a type or
  // of a (name, type) pair; a dropped query gets an empty list of replies.
  bool silent = false;
  std::set<std::uint16_t> silent_types;
  std::set<std::pair<std::string, std::uint16_t>> silent_queries;
  std::map<std::uint16_t, std::uint8_t> rcode_for_type;  // instead of `rcode`
};

// Silence is checked first, then a per-type RCODE, then the zone-wide one; the zone's answers go
// out under whichever RCODE applies, even an error.
testing::DnsFixture::Handler serve(Zone zone) {
  return [zone](const testing::SeenQuery& q) -> std::vector<Bytes> {
    if (zone.silent || zone.silent_types.count(q.type) || zone.silent_queries.count({q.name, q.type}))
      return {};
    if (auto r = zone.rcode_for_type.find(q.type); r != zone.rcode_for_type.end()) {
      auto it = zone.answers.find({q.name, q.type});
      return {reply_to(q.raw, r->second, it == zone.answers.end() ? std::vector<Bytes>{} : it->second)};
    }
    auto it = zone.answers.find({q.name, q.type});
    return {reply_to(q.raw, zone.rcode, it == zone.answers.end() ? std::vector<Bytes>{} : it->second)};
  };
}

// TLSA RDATA: the usage, selector and matching-type bytes, then the association data.
Bytes tlsa_rdata(std::uint8_t usage, std::uint8_t sel, std::uint8_t mt, Bytes data) {
  return cat({Bytes{usage, sel, mt}, data});
}

TEST(DnsResolve, Failures) {
  const std::string n = "shop.qln";
  struct Case {
    const char* what;
    Zone zone;
    ResolveError expected;
    std::size_t queries;
  };
  Zone nx;
  // NXDOMAIN on every reply, with a CNAME answer anyway: the name error decides NotRegistered, and
  // only the four queries sent together are seen.
  nx.rcode = 3;
  nx.answers[{n, TYPE_CNAME}] = {rr(kPtrToQuestion, TYPE_CNAME, qname("x.qln"))};
  Zone empty;
  Zone website;
  website.answers[{n, TYPE_TLSA}] = {rr(kPtrToQuestion, TYPE_TLSA, {3, 1, 1})};  // 3 bytes still count
  // The same TLSA answer, but every reply carries SERVFAIL, so it cannot mean NoWebsite.
  Zone servfail = website;
  servfail.rcode = 2;
  Zone silent;
  // No replies at all: the CNAME query fails, so the bare-name TLSA query is never sent.
  silent.silent = true;
  // CNAME, A, AAAA and the _443._tcp TLSA query go out together; the
  // bare-name TLSA query only once the others have left no address.
  std::vector<Case> cases = {
      {"no reply to the CNAME query", silent, ResolveError::LookupFailed, 4},
      {"name error, even with answers", nx, ResolveError::NotRegistered, 4},
      {"nothing at all", empty, ResolveError::NoRecords, 5},
      {"only a bare-name TLSA answer", website, ResolveError::NoWebsite, 5},
      {"TLSA answer but the first reply failed", servfail, ResolveError::NoRecords, 5},
  };
  // Each case gets a fresh server, so the count of seen queries is that case's own.
  for (const auto& c : cases) {
    testing::DnsFixture server(serve(c.zone));
    auto r = resolve_full(n, {server.port(), 300ms});
    ASSERT_TRUE(std::holds_alternative<ResolveError>(r)) << c.what;
    EXPECT_EQ(std::get<ResolveError>(r), c.expected) << c.what;
    // A decided answer returns before the queries sent with it have all reached the server.
    testing::wait_until([&] { return server.seen().size() >= c.queries; }, 2s);
    EXPECT_EQ(server.seen().size(), c.queries) << c.what;
  }
}

TEST(DnsResolve, AnswersBecomeTheResolvedName) {
  const std::string n = "shop.qln";
  Zone z;
  // The CNAME target is a label and a pointer to the question name.
  z.answers[{n, TYPE_CNAME}] = {
      rr(kPtrToQuestion, TYPE_CNAME, Bytes{0xC0}),  // unreadable, skipped
      rr(kPtrToQuestion, TYPE_CNAME, cat({Bytes{3, 'w', 'e', 'b'}, kPtrToQuestion}))};
  z.answers[{n, TYPE_A}] = {rr(kPtrToQuestion, TYPE_CNAME, qname("web.shop.qln")),
                            rr(kPtrToQuestion, TYPE_A, {9, 9, 9}),  // too short, skipped
                            rr(kPtrToQuestion, TYPE_A, {192, 0, 2, 10, 99}),
                            rr(kPtrToQuestion, TYPE_A, {1, 1, 1, 1})};
  Bytes v6(16, 0);
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 0x01;
  // The 15-byte AAAA is skipped; the 16-byte one is 2001:db8::1.
  z.answers[{n, TYPE_AAAA}] = {rr(kPtrToQuestion, TYPE_AAAA, Bytes(15, 0xff)),
                               rr(kPtrToQuestion, TYPE_AAAA, v6)};
  Bytes digest(32, 0xAB);
  // The 3-byte TLSA has no data byte and is dropped; the other two are kept in order.
  z.answers[{"_443._tcp." + n, TYPE_TLSA}] = {rr(kPtrToQuestion, TYPE_TLSA, {3, 1, 1}),
                                              rr(kPtrToQuestion, TYPE_TLSA, tlsa_rdata(3, 1, 1, digest)),
                                              rr(kPtrToQuestion, TYPE_TLSA, tlsa_rdata(1, 0, 0, {7}))};
  // This bare-name record must not appear in the result.
  z.answers[{n, TYPE_TLSA}] = {rr(kPtrToQuestion, TYPE_TLSA, tlsa_rdata(2, 0, 1, digest))};

  testing::DnsFixture server(serve(z));
  auto r = resolve_full(n, {server.port(), 500ms});
  ASSERT_TRUE(std::holds_alternative<ResolvedName>(r));
  auto& got = std::get<ResolvedName>(r);
  EXPECT_EQ(got.cname, "web.shop.qln");
  EXPECT_EQ(got.ipv4, "192.0.2.10");
  EXPECT_EQ(got.ipv6, "2001:db8:0:0:0:0:0:1");
  std::vector<TlsaRecord> want = {{3, 1, 1, digest}, {1, 0, 0, {7}}};
  EXPECT_EQ(got.tlsa, want);
  // The _443._tcp answers were usable, so the bare name was not asked for TLSA.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  // The fourth query seen is the _443._tcp TLSA query, after CNAME, A and AAAA.
  EXPECT_EQ(seen[3].name, "_443._tcp.shop.qln");
}

// resolve_full asked one query after another, the order that defines its
// result: the parallel form must give exactly what this gives.
ResolveResult resolve_one_by_one(std::string_view name, const QueryOptions& options) {
  auto first = dns_query(name, TYPE_CNAME, options);
  // No reply to the CNAME query decides LookupFailed before anything else is asked.
  if (!first) return ResolveError::LookupFailed;
  // RCODE is the low four bits of header byte 3, e.g. 0x83 gives 3; a reply under 4 bytes counts
  // as 0.
  const std::uint8_t rcode = first->size() < 4 ? 0 : ((*first)[3] & 0x0F);
  if (rcode == 3) return ResolveError::NotRegistered;
  ResolvedName out;
  // The first CNAME target that parses is taken, with any trailing dot removed.
  for (auto& a : parse_answers(*first, TYPE_CNAME)) {
    std::size_t pos = a.rdata_pos;
    if (auto target = parse_name(*first, pos)) {
      if (!target->empty() && target->back() == '.') target->pop_back();
      out.cname = *target;
      break;
    }
  }
  if (auto reply = dns_query(name, TYPE_A, options)) {
    for (auto& a : parse_answers(*reply, TYPE_A)) {
      // The first A record with at least four bytes gives the dotted address; extra bytes are
      // ignored.
      if (a.rdata.size() < 4) continue;
      out.ipv4 = std::to_string(a.rdata[0]) + "." + std::to_string(a.rdata[1]) + "." +
                 std::to_string(a.rdata[2]) + "." + std::to_string(a.rdata[3]);
      break;
    }
  }
  if (auto reply = dns_query(name, TYPE_AAAA, options)) {
    for (auto& a : parse_answers(*reply, TYPE_AAAA)) {
      if (a.rdata.size() < 16) continue;
      std::string text;
      for (int g = 0; g < 8; ++g) {
        char buf[8];
        // Each group is printed in hex without leading zeros, so 0x20,0x01 gives 2001 and
        // 0x00,0x00 gives 0; nothing is shortened to ::.
        std::snprintf(buf, sizeof buf, "%x", (a.rdata[2 * g] << 8) | a.rdata[2 * g + 1]);
        text += (g ? ":" : "") + std::string(buf);
      }
      out.ipv6 = text;
      break;
    }
  }
  // A TLSA RDATA needs at least one data byte after usage, selector and matching type.
  auto tlsa_of = [](const std::vector<std::uint8_t>& reply, std::vector<TlsaRecord>& into) {
    for (auto& a : parse_answers(reply, TYPE_TLSA))
      if (a.rdata.size() >= 4)
        into.push_back({a.rdata[0], a.rdata[1], a.rdata[2], Bytes(a.rdata.begin() + 3, a.rdata.end())});
  };
  // Any of CNAME, IPv4 or IPv6 resolves the name; TLSA comes from _443._tcp first, and from the
  // bare name only when that gave no usable record.
  if (out.cname || out.ipv4 || out.ipv6) {
    if (auto reply = dns_query("_443._tcp." + std::string(name), TYPE_TLSA, options))
      tlsa_of(*reply, out.tlsa);
    if (out.tlsa.empty())
      if (auto reply = dns_query(name, TYPE_TLSA, options)) tlsa_of(*reply, out.tlsa);
    return out;
  }
  // With nothing usable, NoWebsite needs bare-name TLSA answers of any size and RCODE 0 on the
  // CNAME reply; anything else is NoRecords.
  auto bare = dns_query(name, TYPE_TLSA, options);
  if (bare && !parse_answers(*bare, TYPE_TLSA).empty() && rcode == 0) return ResolveError::NoWebsite;
  return ResolveError::NoRecords;
}

// A readable summary, so a mismatch shows in the failure message; it gives only the TLSA count,
// which is why the full comparison follows it.
std::string describe(const ResolveResult& r) {
  if (const auto* e = std::get_if<ResolveError>(&r)) return std::string(to_string(*e));
  const auto& n = std::get<ResolvedName>(r);
  return "ipv4=" + n.ipv4.value_or("-") + " ipv6=" + n.ipv6.value_or("-") +
         " cname=" + n.cname.value_or("-") + " tlsa=" + std::to_string(n.tlsa.size());
}

TEST(DnsResolve, AtOnceGivesWhatOneAfterAnotherGives) {
  const std::string n = "shop.qln", t = "_443._tcp.shop.qln";
  const Bytes digest(32, 0xCD);
  const Bytes a_rr = rr(kPtrToQuestion, TYPE_A, {192, 0, 2, 7});
  Bytes v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  v6[15] = 9;
  const Bytes aaaa_rr = rr(kPtrToQuestion, TYPE_AAAA, v6);
  const Bytes cname_rr = rr(kPtrToQuestion, TYPE_CNAME, qname("alias.qln"));
  const Bytes tlsa_rr = rr(kPtrToQuestion, TYPE_TLSA, tlsa_rdata(3, 1, 1, digest));
  const Bytes bare_rr = rr(kPtrToQuestion, TYPE_TLSA, tlsa_rdata(3, 0, 1, digest));
  const Bytes short_tlsa = rr(kPtrToQuestion, TYPE_TLSA, {3, 1, 1});

  // Every case starts from a zone answering all five queries, then applies its own change.
  auto zone = [&](std::function<void(Zone&)> edit) {
    Zone z;
    z.answers[{n, TYPE_CNAME}] = {cname_rr};
    z.answers[{n, TYPE_A}] = {a_rr};
    z.answers[{n, TYPE_AAAA}] = {aaaa_rr};
    z.answers[{t, TYPE_TLSA}] = {tlsa_rr};
    z.answers[{n, TYPE_TLSA}] = {bare_rr};
    edit(z);
    return z;
  };
  struct Case {
    const char* what;
    Zone zone;
  };
  const std::vector<Case> cases = {
      {"every answer", zone([](Zone&) {})},
      {"NXDOMAIN on every query", zone([&](Zone& z) { z.rcode = 3; })},
      {"NXDOMAIN on CNAME only, addresses answered",
       zone([&](Zone& z) { z.rcode_for_type[TYPE_CNAME] = 3; })},
      {"NXDOMAIN on A only", zone([&](Zone& z) { z.rcode_for_type[TYPE_A] = 3; })},
      {"empty zone", Zone{}},
      {"everything silent", zone([&](Zone& z) { z.silent = true; })},
      {"CNAME times out, the rest answers", zone([&](Zone& z) { z.silent_types = {TYPE_CNAME}; })},
      {"A times out", zone([&](Zone& z) { z.silent_types = {TYPE_A}; })},
      {"AAAA times out", zone([&](Zone& z) { z.silent_types = {TYPE_AAAA}; })},
      {"A and AAAA time out, CNAME carries it", zone([&](Zone& z) {
         z.silent_types = {TYPE_A, TYPE_AAAA};
       })},
      {"_443 TLSA times out: the bare name's", zone([&](Zone& z) {
         z.silent_queries = {{t, TYPE_TLSA}};
       })},
      {"_443 TLSA too short: the bare name's", zone([&](Zone& z) {
         // Three bytes make no usable TLSA, so the bare-name record has to be used.
         z.answers[{t, TYPE_TLSA}] = {short_tlsa};
       })},
      {"no TLSA anywhere", zone([&](Zone& z) {
         z.answers.erase({t, TYPE_TLSA});
         z.answers.erase({n, TYPE_TLSA});
       })},
      {"only a bare-name TLSA: no website", zone([&](Zone& z) {
         z.answers.erase({n, TYPE_CNAME});
         z.answers.erase({n, TYPE_A});
         z.answers.erase({n, TYPE_AAAA});
       })},
      {"bare-name TLSA but the CNAME reply is SERVFAIL", zone([&](Zone& z) {
         z.answers.erase({n, TYPE_CNAME});
         z.answers.erase({n, TYPE_A});
         z.answers.erase({n, TYPE_AAAA});
         // SERVFAIL on the CNAME reply keeps a bare-name TLSA from meaning NoWebsite.
         z.rcode_for_type[TYPE_CNAME] = 2;
       })},
      {"addresses only, SERVFAIL on CNAME", zone([&](Zone& z) {
         z.answers.erase({n, TYPE_CNAME});
         // The addresses still resolve the name, even though the CNAME reply failed.
         z.rcode_for_type[TYPE_CNAME] = 2;
       })},
  };
  for (const auto& c : cases) {
    testing::DnsFixture server(serve(c.zone));
    // A query the zone leaves unanswered costs its whole time-out, so those
    // cases keep it short; every other query must be answered within it,
    // also on a machine with every core busy.
    const bool some_silent = c.zone.silent || !c.zone.silent_types.empty() || !c.zone.silent_queries.empty();
    const QueryOptions options{server.port(), some_silent ? 1000ms : 5000ms};
    // The sequential reference runs first, then the parallel form, against the same server and
    // time-out.
    const auto one_by_one = resolve_one_by_one(n, options);
    const auto at_once = resolve_full(n, options);
    EXPECT_EQ(describe(at_once), describe(one_by_one)) << c.what;
    // Full equality also compares the TLSA records, of which describe shows only the count.
    EXPECT_TRUE(at_once == one_by_one) << c.what;
  }
}

TEST(DnsResolve, QueriesThatTimeOutAreWaitedForTogether) {
  const std::string n = "shop.qln";
  Zone z;
  z.answers[{n, TYPE_CNAME}] = {rr(kPtrToQuestion, TYPE_CNAME, qname("alias.qln"))};
  z.answers[{n, TYPE_TLSA}] = {rr(kPtrToQuestion, TYPE_TLSA, tlsa_rdata(3, 1, 1, Bytes(32, 1)))};
  // A, AAAA and the _443._tcp TLSA all go unanswered, while CNAME and the bare-name TLSA answer.
  z.silent_types = {TYPE_A, TYPE_AAAA};
  z.silent_queries = {{"_443._tcp." + n, TYPE_TLSA}};
  testing::DnsFixture server(serve(z));
  // One after another this waits three times (A, AAAA, _443 TLSA); at once, once.
  const auto start = std::chrono::steady_clock::now();
  auto r = resolve_full(n, {server.port(), 500ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<ResolvedName>(r));
  EXPECT_EQ(std::get<ResolvedName>(r).tlsa.size(), 1u);
  // At least one full time-out passes, but not two, so the three silent queries were waited on
  // together.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1000ms);
}

TEST(DnsResolve, BareNameTlsaAndPartialReplies) {
  const std::string n = "shop.qln.";  // the trailing dot changes nothing
  Zone z;
  z.answers[{"shop.qln", TYPE_CNAME}] = {rr(kPtrToQuestion, TYPE_CNAME, qname("target.qln"))};
  // Zone keys carry no trailing dot, so the query name must lose it to be answered.
  z.answers[{"shop.qln", TYPE_TLSA}] = {rr(kPtrToQuestion, TYPE_TLSA, tlsa_rdata(3, 0, 1, Bytes(32, 1)))};
  z.silent_types = {TYPE_A, TYPE_AAAA};  // those queries go unanswered
  testing::DnsFixture server(serve(z));
  auto r = resolve_full(n, {server.port(), 200ms});
  ASSERT_TRUE(std::holds_alternative<ResolvedName>(r));
  auto& got = std::get<ResolvedName>(r);
  EXPECT_EQ(got.cname, "target.qln");
  EXPECT_FALSE(got.ipv4);
  EXPECT_FALSE(got.ipv6);
  ASSERT_EQ(got.tlsa.size(), 1u);
  EXPECT_EQ(got.tlsa[0].selector, 0);
  // Five queries: the four sent together, then the bare-name TLSA, because _443._tcp had no
  // answer.
  EXPECT_EQ(server.seen().size(), 5u);
}

}  // namespace
}  // namespace quorlane::proxy::dns

namespace quorlane::proxy::dns {
namespace {

TEST(DnsTransport, DefaultsUseTheProcessWidePort) {
  testing::DnsFixture server([](const testing::SeenQuery& q) {
    return std::vector<testing::Bytes>{testing::reply_to(q.raw, 3, {})};
  });
  // The shared port is saved so that it is restored before any assertion could end the test early.
  const std::uint16_t before = QND_DNS_PORT.load();
  set_qnd_dns_port(server.port());
  // Without options, the query goes to the process-wide port just set, where every query is
  // answered with NXDOMAIN.
  auto r = resolve_full("gone.qln");
  set_qnd_dns_port(before);
  ASSERT_TRUE(std::holds_alternative<ResolveError>(r));
  EXPECT_EQ(std::get<ResolveError>(r), ResolveError::NotRegistered);
}

}  // namespace
}  // namespace quorlane::proxy::dns

namespace quorlane::proxy::dns {
namespace {

// Arbitrary bytes never crash the readers (and every answer lies inside the message).
TEST(DnsReaders, SurviveArbitraryBytes) {
  std::mt19937 rng(20261216);
  // The header claims three answers, but only two follow: the A and a 4-byte TLSA.
  testing::Bytes base =
      cat({header(1, 0x8180, 1, 3), qname("shop.qln"), testing::Bytes{0, 1, 0, 1},
           rr(kPtrToQuestion, TYPE_A, {1, 2, 3, 4}), rr(kPtrToQuestion, TYPE_TLSA, {3, 1, 1, 9})});
  for (int round = 0; round < 20000; ++round) {
    testing::Bytes m = base;
    // Odd rounds use fresh random bytes, up to 79 long; even rounds change three bytes of the
    // valid message, then cut it at random, possibly to nothing.
    if (round % 2) {
      m.resize(rng() % 80);
      for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    } else {
      for (int k = 0; k < 3; ++k) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      m.resize(rng() % (m.size() + 1));
    }
    for (std::uint16_t type : {TYPE_A, TYPE_CNAME, TYPE_TLSA}) {
      // Every RDATA reported must lie within the message.
      for (const auto& a : parse_answers(m, type)) ASSERT_LE(a.rdata_pos + a.rdata.size(), m.size());
    }
    // An empty message is read from 0, which is already out of range.
    std::size_t pos = m.empty() ? 0 : rng() % m.size();
    std::size_t before = pos;
    // A failed read leaves pos unchanged; a successful one never moves it past the end.
    if (!parse_name(m, pos)) {
      ASSERT_EQ(pos, before);
    } else {
      ASSERT_LE(pos, m.size());
    }
  }
}

}  // namespace
}  // namespace quorlane::proxy::dns
