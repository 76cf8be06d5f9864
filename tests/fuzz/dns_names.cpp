// A host name from a proxy client on its way to the node's DNS server: the
// query built for it must read back as the same name, and its echo must count
// as the answer to it.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "proxy/dns.h"
#include "proxy/icann.h"
#include "util/utf8.h"

using namespace quorlane::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = quorlane::fuzz::as_text(data, size);
  (void)icann::is_quorlane_name(name);
  (void)icann::is_icann_tld(icann::top_level_label(name));

  for (std::uint16_t type : {dns::TYPE_A, dns::TYPE_TLSA}) {
    auto q = dns::build_query(name, type, 0x1234);
    if (!q) continue;
    FUZZ_CHECK(q->size() <= 12 + 255 + 4);

    // The labels that go out are the name's non-empty pieces between dots.
    std::string expected;
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string_view::npos) dot = name.size();
      if (dot > start) {
        if (!expected.empty()) expected += '.';
        expected += name.substr(start, dot - start);
      }
      start = dot + 1;
    }
    std::size_t pos = 12;
    auto back = dns::parse_name(*q, pos);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(pos + 4 == q->size());
    if (quorlane::utf8::valid(name)) FUZZ_CHECK(*back == expected);

    std::vector<std::uint8_t> echo = *q;
    echo[2] |= 0x80;
    FUZZ_CHECK(dns::matches_query(*q, echo));
    FUZZ_CHECK(dns::parse_answers(echo, type).empty());
  }
  return 0;
}
