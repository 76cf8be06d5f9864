// What `certutil -L` lists, as the trust check reads it for our root's
// nickname. The first byte picks the form: even, the rest is the whole
// listing; odd, the rest is the listing after a line of our root whose trust
// column is the rest's first line, so that column must come back as it is,
// without the blanks around it.
#include "fuzz_support.h"
#include "platform/nss_trust.h"

using namespace quorlane;

namespace {
const std::string kNick = "Quorlane Local CA 0123456789abcdef";

// Blanks before the column, blanks and the CR of a CRLF line end after it.
std::string_view trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return {};
  return s.substr(b, e - b + 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 0) {
    auto trust = platform::listed_trust(rest, kNick);
    if (trust) {
      FUZZ_CHECK(trust->find('\n') == std::string::npos);
      FUZZ_CHECK(trimmed(*trust) == *trust);
    }
    return 0;
  }
  const std::string column = rest.substr(0, rest.find('\n'));
  const std::string pad(45, ' ');
  const std::string head = "\nCertificate Nickname" + pad + "Trust Attributes\n" + pad +
                           std::string(16, ' ') + "SSL,S/MIME,JAR/XPI\n\n";
  const std::string listing = head + kNick + "  \t" + column + "\n" + rest;
  auto trust = platform::listed_trust(listing, kNick);
  FUZZ_CHECK(trust && *trust == trimmed(column));
  return 0;
}
