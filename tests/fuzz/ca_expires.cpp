// The local root's PEM file as get_proxy_status reads it for caExpires: the
// strict Base64 body, the certificate inside, its notAfter in the page's format.
#include "fuzz_support.h"
#include "proxy/proxy_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto expires = quorlane::proxy::certificate_expiry(quorlane::fuzz::as_text(data, size));
  if (!expires) return 0;
  // "Mon DD HH:MM:SS YYYY +00:00"
  FUZZ_CHECK(expires->size() >= 26);
  FUZZ_CHECK(expires->substr(expires->size() - 7) == " +00:00");
  return 0;
}
