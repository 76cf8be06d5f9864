// proxy-previous.json, what install_pac remembered of the desktop's own proxy
// settings: removing our PAC with whatever the file holds, then installing and
// removing again, over KDE's real kioslaverc and a second desktop in memory;
// what install stores stays within a small multiple of what was read.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "fuzz_support.h"
#include "platform/desktop_proxy.h"
#include "proxy/pac.h"

using namespace quorlane;
using platform::ProxySetting;
namespace fs = std::filesystem;

namespace {

// A desktop that takes any value, as GSettings takes any string for the URL.
class MemoryTarget final : public platform::ProxyTarget {
 public:
  static ProxySetting current;
  std::string name() const override { return "GNOME"; }
  Result<ProxySetting> read() override { return current; }
  Status write(const ProxySetting& s) override {
    current = s;
    return {};
  }
  std::string pac_mode() const override { return "auto"; }
  std::string off_mode() const override { return "none"; }
};
ProxySetting MemoryTarget::current;

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The group line and its two keys: a value must never start lines of its own.
long kde_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::count(text.begin(), text.end(), '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::silence_stdout(), true);
  (void)quiet;
  const fs::path home = fuzz::scratch_dir() / "home";
  const fs::path kioslaverc = home / ".config" / "kioslaverc";
  fs::create_directories(kioslaverc.parent_path());

  proxy::pac::Environment env;
  env.home = home;
  env.base_dir = home / ".quorlane";
  fs::create_directories(env.base_dir);
  const std::string url = proxy::pac::pac_url(env.http_port);
  env.targets = [kioslaverc] {
    std::vector<std::unique_ptr<platform::ProxyTarget>> t;
    t.push_back(std::make_unique<MemoryTarget>());
    if (auto k = platform::kde_proxy_target(kioslaverc)) t.push_back(std::move(k));
    return t;
  };

  // Our PAC in force on both, and the fuzzer's bytes as what was there before.
  write_bytes(kioslaverc, "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + url + "\n");
  MemoryTarget::current = {"auto", url};
  write_bytes(env.base_dir / "proxy-previous.json", fuzz::as_text(data, size));

  proxy::pac::remove_pac(env);
  FUZZ_CHECK(!proxy::pac::is_pac_installed(env));
  FUZZ_CHECK(kde_lines(kioslaverc) == 3);

  // Whatever came back is the user's own setting now: remembered and restored.
  const ProxySetting gnome_before = MemoryTarget::current;
  proxy::pac::install_pac(env);
  FUZZ_CHECK(proxy::pac::is_pac_installed(env));
  // What is remembered now is never far more than what was read: written
  // indented, two bytes of nesting become two lines indented by up to twice
  // the depth bound, but a value nested without bound grows with its depth squared.
  std::error_code ec;
  const auto stored = std::filesystem::file_size(env.base_dir / "proxy-previous.json", ec);
  FUZZ_CHECK(ec || stored <= 130 * size + 4096);
  proxy::pac::remove_pac(env);
  FUZZ_CHECK(!proxy::pac::is_pac_installed(env));
  FUZZ_CHECK(kde_lines(kioslaverc) == 3);
  if (gnome_before.url.find(url) == std::string::npos) FUZZ_CHECK(MemoryTarget::current == gnome_before);
  return 0;
}
