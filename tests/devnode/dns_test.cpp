// The DNS server's answers, built from a resource's records: message shape, rcodes, record types.
#include "dns.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace qnd::testing {
namespace {

// Builds a one-question DNS query. It starts with a twelve-byte header that has the id in its
// first two bytes, then adds the name split at dots into length-prefixed labels, a zero byte, the
// type and class 1. A trailing dot leaves start equal to the size and ends the loop, so "QUILL."
// encodes exactly like "QUILL"; an empty name gives only the zero byte.
Bytes query(const std::string& name, std::uint16_t type, std::uint16_t id = 0xabcd) {
  Bytes q{
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    // Without this break, npos + 1 wraps to zero and the loop would restart at the first label
    // forever.
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

// An rcode of -1 with no rdata means the reply was shorter than a DNS header.
struct Answer {
  int rcode = -1, count = 0;
  std::vector<Bytes> rdata;
};
// Reads the rcode from the low four bits of byte 3 and the answer count from bytes 6 and 7. It
// then walks the answer section, which starts 12 + question_len bytes in. Each answer name is
// assumed to be a two-byte compression pointer, so it skips that plus type, class and TTL, then
// takes rdlength bytes as the rdata.
Answer parse(const Bytes& r, std::size_t question_len) {
  Answer a;
  if (r.size() < 12) return a;
  a.rcode = r[3] & 15;
  a.count = r[6] << 8 | r[7];
  std::size_t p = 12 + question_len;
  for (int i = 0; i < a.count; ++i) {
    p += 2 + 8;  // pointer, type, class, ttl
    std::size_t len = static_cast<std::size_t>(r[p] << 8 | r[p + 1]);
    p += 2;
    a.rdata.emplace_back(r.begin() + static_cast<long>(p), r.begin() + static_cast<long>(p + len));
    p += len;
  }
  return a;
}

const json kRecords = json::parse(R"([
  {"type":"A","address":"192.0.2.7"},
  {"type":"AAAA","address":"2001:db8::1"},
  {"type":"TLSA","port":443,"protocol":6,"usage":3,"selector":1,"matchingType":1,"certificate":"abcd"},
  {"type":"TLSA","port":25,"protocol":6,"usage":2,"selector":0,"matchingType":1,"certificate":"01"},
  {"type":"TXT","txt":["hello"]},
  {"type":"NS","ns":"ns1.example."},
  {"type":"A","address":"not an address"},
  {"type":"SUB","name":"WWW","records":[{"type":"CNAME","target":"quill."}]},
  {"type":"SUB","name":"empty","records":[]}
])");

// "quill" has kRecords, "bare" exists with no records, and any other name is unknown, which the
// rows expect to answer with rcode 3.
RecordLookup fake() {
  return [](const std::string& n) -> std::optional<json> {
    if (n == "quill") return kRecords;
    if (n == "bare") return json::array();
    return std::nullopt;
  };
}

TEST(DevnodeDns, AnswersFromRecords) {
  struct Row {
    std::string name;
    std::uint16_t type;
    int rcode;
    std::vector<std::string> rdata_hex;
  };
  // Types are DNS codes (1 A, 2 NS, 5 CNAME, 16 TXT, 28 AAAA, 52 TLSA) and rcode 3 is NXDOMAIN. A
  // known name without the asked type answers NOERROR with no records. "_443._tcp" picks TLSA
  // records by port and protocol, and a TLSA query at the bare name returns every TLSA. TLSA rdata
  // is usage, selector and matching type followed by the certificate bytes, so the port 443 record
  // gives 03 01 01 then ab cd.
  const Row rows[] = {
      {"nothere", 5, 3, {}},
      {"bare", 1, 0, {}},
      {"bare", 52, 0, {}},
      {"quill", 5, 0, {}},
      {"quill", 1, 0, {"c0000207"}},
      {"QUILL.", 1, 0, {"c0000207"}},
      {"quill", 28, 0, {"20010db8000000000000000000000001"}},
      {"_443._tcp.quill", 52, 0, {"030101abcd"}},
      {"_443._udp.quill", 52, 0, {}},
      {"_443._tcp.quill", 1, 0, {}},
      {"quill", 52, 0, {"030101abcd", "02000101"}},
      {"quill", 16, 0, {"0568656c6c6f"}},
      {"quill", 2, 0, {"036e7331076578616d706c6500"}},
      {"www.quill", 5, 0, {"057175696c6c00"}},
      {"www.quill", 1, 0, {"057175696c6c00"}},  // only a CNAME: the alias answers
      {"empty.quill", 1, 0, {}},
      {"other.quill", 1, 3, {}},
      {"a.www.quill", 1, 3, {}},
      {"_443._tcp.nothere", 52, 3, {}},
  };
  // Every reply must keep the query id, set the response bit (0x80 of byte 2) and repeat the
  // question unchanged after the header. That is why parse is given the question's length as
  // q.size() - 12.
  for (const Row& r : rows) {
    Bytes q = query(r.name, r.type, 0x1234);
    Bytes reply = answer_query(q, fake());
    ASSERT_GE(reply.size(), q.size()) << r.name;
    EXPECT_EQ(reply[0], 0x12);
    EXPECT_EQ(reply[1], 0x34);
    EXPECT_EQ(reply[2] & 0x80, 0x80) << "a response";
    EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), reply.begin() + 12)) << "echoes the question";
    Answer a = parse(reply, q.size() - 12);
    EXPECT_EQ(a.rcode, r.rcode) << r.name << " " << r.type;
    std::vector<std::string> got;
    for (auto& d : a.rdata) got.push_back(hex(d));
    EXPECT_EQ(got, r.rdata_hex) << r.name << " " << r.type;
  }
}

// Input shorter than a header gets no reply at all. A cut-off question, a question count of two
// (byte 5) or a compression pointer as the first name byte each gets rcode 1.
TEST(DevnodeDns, MalformedQueriesGetFormatErrors) {
  EXPECT_TRUE(answer_query(Bytes{1, 2, 3}, fake()).empty());
  Bytes q = query("quill", 1);
  Bytes cut(q.begin(), q.end() - 3);
  EXPECT_EQ(answer_query(cut, fake())[3] & 15, 1);
  Bytes two = q;
  two[5] = 2;
  EXPECT_EQ(answer_query(two, fake())[3] & 15, 1);
  Bytes pointer = q;
  pointer[12] = 0xc0;
  EXPECT_EQ(answer_query(pointer, fake())[3] & 15, 1);
}

TEST(DevnodeDns, LargeAnswersStayInOneDatagram) {
  json many = json::array();
  // 400 TXT records of 200 bytes each make about 80000 bytes of rdata, so the reply must be cut to
  // kMaxDnsMessage and flagged with the TC bit (0x02 of byte 2).
  for (int i = 0; i < 400; ++i) many.push_back({{"type", "TXT"}, {"txt", {std::string(200, 'x')}}});
  Bytes reply =
      answer_query(query("big", 16), [&](const std::string&) -> std::optional<json> { return many; });
  EXPECT_LE(reply.size(), kMaxDnsMessage);
  EXPECT_EQ(reply[2] & 0x02, 0x02) << "truncated flag";
}

// Drives a name through open, bid and reveal with mining between steps. Each mine covers at least
// the phase length short_options sets: two blocks open, three bidding, three reveal. The lookup
// sees nothing before the registration confirms, then an empty record list. An update becomes
// visible only once it is mined.
TEST(DevnodeDns, ChainLookupSeesOnlyRegisteredNames) {
  InProcessNode f;
  std::string a = f.wallet("alice");
  f.mine(4, a);
  f.call("sendopen", {"quill"}, "alice");
  f.mine(3, a);
  f.call("sendbid", {"quill", 1, 2}, "alice");
  f.mine(3, a);
  f.call("sendreveal", {"quill"}, "alice");
  f.mine(3, a);
  // The lookup is made once and still reflects later chain state, as the checks after further
  // blocks show.
  auto lookup = chain_lookup(*f.node);
  EXPECT_FALSE(lookup("quill").has_value()) << "won but not registered";
  f.call("sendregister", {"quill"}, "alice");
  f.mine(1, a);
  EXPECT_EQ(lookup("quill"), json::array());
  f.call("sendupdate",
         {"quill", {{"records", {{{"type", "A"}, {"address", "192.0.2.1"}}}}}, {{"auctionSubdomains", true}}},
         "alice");
  EXPECT_EQ(lookup("quill"), json::array()) << "until the update confirms";
  f.mine(1, a);
  EXPECT_EQ(lookup("quill")->at(0)["address"], "192.0.2.1");
  EXPECT_EQ(f.call("getnameresource", {"quill"})["records"][0]["type"], "A");
  EXPECT_EQ(f.call("getnameinfo", {"quill"})["auctionSubdomains"], true);
  EXPECT_EQ(f.fails("sendupdate", {"quill", {{"records", {{{"type", "BOGUS"}}}}}}, "alice"),
            "invalid resource: unknown record type");
  // With subdomain auctions on, a sub-name can be opened.
  EXPECT_NO_THROW(f.call("sendopen", {"www.quill"}, "alice"));
}

}  // namespace
}  // namespace qnd::testing
