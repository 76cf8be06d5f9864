// settings.json as the extension bridge reads its approved origins, without
// the settings lock: any file gives a list, never a failure.
#include <fstream>

#include "extension/origins.h"
#include "fuzz_support.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto base = fuzz::scratch_dir();
  {
    std::ofstream out(base / "settings.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto origins = extension::approved_origins(base);
  std::size_t total = 0;
  for (const auto& o : origins) total += o.size();
  // Every origin is text of the file (escapes aside, never longer than it).
  FUZZ_CHECK(total <= size);
  return 0;
}
