// KDE's kioslaverc as the system-proxy step reads and rewrites it: whatever
// the file holds, what was read is what a rewrite keeps, and a rewrite of
// the automatic configuration is read back as written.
#include <fstream>

#include "fuzz_support.h"
#include "platform/desktop_proxy.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = fuzz::scratch_dir() / "kioslaverc";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto target = platform::kde_proxy_target(file);
  FUZZ_CHECK(target);
  auto before = target->read();
  if (!before) return 0;
  if (before->mode.find_first_of("\r\n") != std::string::npos ||
      before->url.find_first_of("\r\n") != std::string::npos)
    return 0;
  if (!target->write(*before)) return 0;
  auto again = target->read();
  FUZZ_CHECK(again && *again == *before);

  const platform::ProxySetting pac{target->pac_mode(), "http://127.0.0.1:17350/.quorlane/proxy.pac"};
  if (target->write(pac)) {
    auto after = target->read();
    FUZZ_CHECK(after && *after == pac);
  }
  return 0;
}
