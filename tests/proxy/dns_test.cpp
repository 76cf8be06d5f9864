// The DNS client: query encoding, the name and answer readers over crafted
// messages, reply matching, and resolve_full's decisions against a UDP fixture.
#include "proxy/dns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include "proxy/dns_fixture.h"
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

const Bytes kPtrToQuestion = {0xC0, 0x0C};

TEST(DnsQuery, EmptyPiecesOfTheNameAreDropped) {
  auto plain = build_query("shop.qln", TYPE_A, 0x1234);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, cat({header(0x1234, 0x0100, 1, 0), qname("shop.qln"), Bytes{0, 1, 0, 1}}));
  for (const char* variant : {"shop.qln.", ".shop..qln", "shop...qln.."}) {
    auto q = build_query(variant, TYPE_A, 0x1234);
    ASSERT_TRUE(q) << variant;
    EXPECT_EQ(*q, *plain) << variant;
  }
  // Case and bytes go out unchanged.
  auto upper = build_query("SHOP.Qln", TYPE_TLSA, 7);
  EXPECT_EQ(*upper, cat({header(7, 0x0100, 1, 0), qname("SHOP.Qln"), Bytes{0, 52, 0, 1}}));
}

TEST(DnsQuery, NamesThatCannotBeEncodedAreRefused) {
  EXPECT_TRUE(build_query(std::string(63, 'a') + ".qln", TYPE_A, 1));
  EXPECT_FALSE(build_query(std::string(64, 'a') + ".qln", TYPE_A, 1));
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(62, 'a') + ".";
  EXPECT_TRUE(build_query(long_name, TYPE_A, 1));  // 4 * 63 + 1 = 253 bytes
  EXPECT_FALSE(build_query(long_name + "abc", TYPE_A, 1));
}

struct NameCase {
  const char* what;
  Bytes msg;
  std::size_t start;
  std::optional<std::string> name;
  std::size_t end;  // the position afterwards
};

Bytes pointer_chain(int pointers) {
  // 12 bytes of header, then "a.qln" at 12, then pointers each to the one before.
  Bytes m = cat({header(1, 0x8180, 1, 0), qname("a.qln")});
  std::size_t target = 12;
  for (int i = 0; i < pointers; ++i) {
    std::size_t at = m.size();
    m.push_back(static_cast<std::uint8_t>(0xC0 | (target >> 8)));
    m.push_back(static_cast<std::uint8_t>(target & 0xff));
    target = at;
  }
  m.push_back(0);  // so that the last pointer is not the final byte
  return m;
}

TEST(DnsNameReader, CraftedNames) {
  Bytes base = cat({header(1, 0x8180, 1, 0), qname("shop.qln")});  // name at 12..21
  Bytes loop = cat({header(1, 0, 0, 0), Bytes{0xC0, 0x0E, 0xC0, 0x0C, 0}});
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
  for (const auto& c : cases) {
    std::size_t pos = c.start;
    EXPECT_EQ(parse_name(c.msg, pos), c.name) << c.what;
    EXPECT_EQ(pos, c.end) << c.what;
  }
}

TEST(DnsAnswerReader, CraftedMessages) {
  Bytes q = cat({header(1, 0x8180, 1, 0), qname("shop.qln"), Bytes{0, 1, 0, 1}});
  auto msg = [&](std::uint16_t ancount, std::initializer_list<Bytes> records) {
    Bytes m = q;
    m[6] = static_cast<std::uint8_t>(ancount >> 8);
    m[7] = static_cast<std::uint8_t>(ancount);
    for (const auto& r : records) m.insert(m.end(), r.begin(), r.end());
    return m;
  };
  Bytes cname = rr(kPtrToQuestion, TYPE_CNAME, cat({Bytes{3, 'w', 'e', 'b'}, kPtrToQuestion}));
  Bytes a1 = rr(kPtrToQuestion, TYPE_A, {10, 0, 0, 1});
  Bytes a2 = rr(kPtrToQuestion, TYPE_A, {10, 0, 0, 2});
  Bytes running_past = rr(kPtrToQuestion, TYPE_A, {10, 0, 0, 3});
  running_past.resize(running_past.size() - 1);

  struct Case {
    const char* what;
    Bytes msg;
    std::vector<Bytes> rdatas;
  };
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
      EXPECT_TRUE(std::equal(a.rdata.begin(), a.rdata.end(), c.msg.begin() + static_cast<long>(a.rdata_pos)));
      got.push_back(a.rdata);
    }
    EXPECT_EQ(got, c.rdatas) << c.what;
  }
}

TEST(DnsReplyMatching, OnlyTheAnswerToThisQuestionCounts) {
  Bytes query = *build_query("shop.qln", TYPE_A, 0xBEEF);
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
  testing::DnsFixture server([](const testing::SeenQuery& q) {
    Bytes wrong_id = reply_to(q.raw, 0, {});
    wrong_id[0] ^= 0xFF;
    Bytes wrong_name = reply_to(*build_query("evil.qln", q.type, 0), 0, {});
    wrong_name[0] = q.raw[0];
    wrong_name[1] = q.raw[1];
    return std::vector<Bytes>{wrong_id, wrong_name,
                              reply_to(q.raw, 0, {rr(kPtrToQuestion, TYPE_A, {1, 2, 3, 4})})};
  });
  auto reply = dns_query("shop.qln", TYPE_A, {server.port(), 2000ms});
  ASSERT_TRUE(reply);
  ASSERT_EQ(parse_answers(*reply, TYPE_A).size(), 1u);
  // Each query carries its own ID.
  (void)dns_query("shop.qln", TYPE_A, {server.port(), 2000ms});
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "shop.qln");
  EXPECT_EQ(seen[0].raw.size(), 12u + 10u + 4u);  // no additional records
  EXPECT_NE(Bytes(seen[0].raw.begin(), seen[0].raw.begin() + 2),
            Bytes(seen[1].raw.begin(), seen[1].raw.begin() + 2));
}

TEST(DnsTransport, NoAnswerWithinTheWait) {
  testing::DnsFixture stray([](const testing::SeenQuery& q) {
    Bytes wrong = reply_to(q.raw, 0, {});
    wrong[1] ^= 1;
    return std::vector<Bytes>{wrong};
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dns_query("shop.qln", TYPE_A, {stray.port(), 200ms}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  testing::DnsFixture silent([](const testing::SeenQuery&) { return std::vector<Bytes>{}; });
  EXPECT_FALSE(dns_query("shop.qln", TYPE_A, {silent.port(), 200ms}));
  // Nothing listening: the refusal ends the wait at once.
  std::uint16_t closed = testing::free_port();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dns_query("shop.qln", TYPE_A, {closed, 2000ms}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// A zone for the fixture: (name, type) -> answers, plus the RCODE of every reply.
struct Zone {
  std::map<std::pair<std::string, std::uint16_t>, std::vector<Bytes>> answers;
  std::uint8_t rcode = 0;
  bool silent = false;
  std::set<std::uint16_t> silent_types;
};

testing::DnsFixture::Handler serve(Zone zone) {
  return [zone](const testing::SeenQuery& q) -> std::vector<Bytes> {
    if (zone.silent || zone.silent_types.count(q.type)) return {};
    auto it = zone.answers.find({q.name, q.type});
    return {reply_to(q.raw, zone.rcode, it == zone.answers.end() ? std::vector<Bytes>{} : it->second)};
  };
}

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
  nx.rcode = 3;
  nx.answers[{n, TYPE_CNAME}] = {rr(kPtrToQuestion, TYPE_CNAME, qname("x.qln"))};
  Zone empty;
  Zone website;
  website.answers[{n, TYPE_TLSA}] = {rr(kPtrToQuestion, TYPE_TLSA, {3, 1, 1})};  // 3 bytes still count
  Zone servfail = website;
  servfail.rcode = 2;
  Zone silent;
  silent.silent = true;
  std::vector<Case> cases = {
      {"no reply to the CNAME query", silent, ResolveError::LookupFailed, 1},
      {"name error, even with answers", nx, ResolveError::NotRegistered, 1},
      {"nothing at all", empty, ResolveError::NoRecords, 4},
      {"only a bare-name TLSA answer", website, ResolveError::NoWebsite, 4},
      {"TLSA answer but the first reply failed", servfail, ResolveError::NoRecords, 4},
  };
  for (const auto& c : cases) {
    testing::DnsFixture server(serve(c.zone));
    auto r = resolve_full(n, {server.port(), 300ms});
    ASSERT_TRUE(std::holds_alternative<ResolveError>(r)) << c.what;
    EXPECT_EQ(std::get<ResolveError>(r), c.expected) << c.what;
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
  z.answers[{n, TYPE_AAAA}] = {rr(kPtrToQuestion, TYPE_AAAA, Bytes(15, 0xff)),
                               rr(kPtrToQuestion, TYPE_AAAA, v6)};
  Bytes digest(32, 0xAB);
  z.answers[{"_443._tcp." + n, TYPE_TLSA}] = {rr(kPtrToQuestion, TYPE_TLSA, {3, 1, 1}),
                                              rr(kPtrToQuestion, TYPE_TLSA, tlsa_rdata(3, 1, 1, digest)),
                                              rr(kPtrToQuestion, TYPE_TLSA, tlsa_rdata(1, 0, 0, {7}))};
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
  EXPECT_EQ(seen[3].name, "_443._tcp.shop.qln");
}

TEST(DnsResolve, BareNameTlsaAndPartialReplies) {
  const std::string n = "shop.qln.";  // the trailing dot changes nothing
  Zone z;
  z.answers[{"shop.qln", TYPE_CNAME}] = {rr(kPtrToQuestion, TYPE_CNAME, qname("target.qln"))};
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
  const std::uint16_t before = QND_DNS_PORT.load();
  set_qnd_dns_port(server.port());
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
  testing::Bytes base =
      cat({header(1, 0x8180, 1, 3), qname("shop.qln"), testing::Bytes{0, 1, 0, 1},
           rr(kPtrToQuestion, TYPE_A, {1, 2, 3, 4}), rr(kPtrToQuestion, TYPE_TLSA, {3, 1, 1, 9})});
  for (int round = 0; round < 20000; ++round) {
    testing::Bytes m = base;
    if (round % 2) {
      m.resize(rng() % 80);
      for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    } else {
      for (int k = 0; k < 3; ++k) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      m.resize(rng() % (m.size() + 1));
    }
    for (std::uint16_t type : {TYPE_A, TYPE_CNAME, TYPE_TLSA}) {
      for (const auto& a : parse_answers(m, type)) ASSERT_LE(a.rdata_pos + a.rdata.size(), m.size());
    }
    std::size_t pos = m.empty() ? 0 : rng() % m.size();
    std::size_t before = pos;
    if (!parse_name(m, pos)) {
      ASSERT_EQ(pos, before);
    } else {
      ASSERT_LE(pos, m.size());
    }
  }
}

}  // namespace
}  // namespace quorlane::proxy::dns
