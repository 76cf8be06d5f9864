// A DNS answer from the node, as the proxy reads it: the records of each type
// it asks for, the names inside them, and the check that a datagram answers
// the query that was sent.
#include <algorithm>

#include "fuzz_support.h"
#include "proxy/dns.h"
#include "util/utf8.h"

using namespace quorlane::proxy::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> msg(data, size);

  for (std::uint16_t type : {TYPE_A, TYPE_CNAME, TYPE_AAAA, TYPE_TLSA, std::uint16_t{16}}) {
    for (const Answer& a : parse_answers(msg, type)) {
      FUZZ_CHECK(a.type == type);
      FUZZ_CHECK(a.rdata_pos <= size && a.rdata.size() <= size - a.rdata_pos);
      FUZZ_CHECK(
          std::equal(a.rdata.begin(), a.rdata.end(), msg.begin() + static_cast<std::ptrdiff_t>(a.rdata_pos)));
      // A CNAME's target is read where its RDATA starts, pointers and all.
      std::size_t pos = a.rdata_pos;
      if (auto name = parse_name(msg, pos)) {
        FUZZ_CHECK(pos > a.rdata_pos && pos <= size);
        FUZZ_CHECK(quorlane::utf8::valid(*name));
      } else {
        FUZZ_CHECK(pos == a.rdata_pos);
      }
    }
  }

  // The question's name, and one at every offset a pointer could reach.
  for (std::size_t at = 12; at < size && at < 64; ++at) {
    std::size_t pos = at;
    if (auto name = parse_name(msg, pos)) FUZZ_CHECK(pos > at && pos <= size);
  }

  // The datagram as the reply to a query of ours, and to itself.
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  if (auto q = build_query("example.test", TYPE_A, id)) (void)matches_query(*q, msg);
  (void)matches_query(msg, msg);
  return 0;
}
