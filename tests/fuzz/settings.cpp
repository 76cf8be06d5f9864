// A settings.json as found on disk: read strictly; whatever reads must be
// written back byte-exactly to the same record.
#include "core/settings.h"

#include "fuzz_support.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse_settings(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const std::string written = serialize_settings(*parsed);
  auto again = parse_settings(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(serialize_settings(*again) == written);
  return 0;
}
