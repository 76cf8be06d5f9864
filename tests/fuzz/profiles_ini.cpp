// Firefox's profiles.ini as the trust installation reads it to find the
// profiles' certificate databases, in a home where some profile folders exist:
// Chromium's database comes first and may be made; every other one is a folder
// that exists, and is never made.
#include <fstream>

#include "fuzz_support.h"
#include "platform/nss_trust.h"

using namespace quorlane;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path home = fuzz::scratch_dir() / "home";
  const fs::path firefox = home / ".mozilla" / "firefox";
  static const bool made = [&] {
    for (const char* dir : {"abc.default", "x y", "nested/deeper", "../outside"})
      fs::create_directories(firefox / dir);
    return true;
  }();
  (void)made;
  {
    std::ofstream out(firefox / "profiles.ini", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto dbs = platform::user_nss_databases(home);
  FUZZ_CHECK(!dbs.empty());
  FUZZ_CHECK(dbs.front().dir == home / ".pki" / "nssdb" && dbs.front().create_if_missing);
  for (std::size_t i = 1; i < dbs.size(); ++i) {
    std::error_code ec;
    FUZZ_CHECK(!dbs[i].create_if_missing);
    FUZZ_CHECK(fs::is_directory(dbs[i].dir, ec));
  }
  return 0;
}
