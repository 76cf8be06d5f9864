// The node's API-key cookie file as the wallet reads it for every node call:
// a key, trimmed, or none.
#include <fstream>

#include "core/settings.h"
#include "fuzz_support.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto base = fuzz::scratch_dir() / "base";
  static const bool made = [&] {
    std::filesystem::create_directories(cookie_path_for(base, "main").parent_path());
    return true;
  }();
  (void)made;
  {
    std::ofstream out(cookie_path_for(base, "main"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto key = read_cookie_key(base, "main");
  if (!key) return 0;
  constexpr std::string_view ws = " \t\r\n\f\v";
  FUZZ_CHECK(!key->empty());
  FUZZ_CHECK(ws.find(key->front()) == std::string_view::npos);
  FUZZ_CHECK(ws.find(key->back()) == std::string_view::npos);
  FUZZ_CHECK(fuzz::as_text(data, size).find(*key) != std::string_view::npos);
  return 0;
}
