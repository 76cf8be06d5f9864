// The local authority's two files, proxy-ca.crt and proxy-ca.key, as start-up
// loads them: whatever they hold, the wallet ends up with a root whose key is
// its own and that can mint a leaf; files it cannot use are replaced. The
// input is a two-byte little-endian length, that many bytes of the
// certificate file, and the key file.
#include <openssl/x509.h>

#include <fstream>

#include "fuzz_support.h"
#include "proxy/ca.h"

using namespace quorlane;

namespace {
void put(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::silence_stdout(), true);
  (void)quiet;
  if (size < 2) return 0;
  std::span<const std::uint8_t> in(data + 2, size - 2);
  const std::size_t n = std::min<std::size_t>(data[0] | (data[1] << 8), in.size());
  const auto dir = fuzz::scratch_dir() / "ca";
  std::filesystem::create_directories(dir);
  put(dir / proxy::ca::kCertFile, in.first(n));
  put(dir / proxy::ca::kKeyFile, in.subspan(n));

  auto authority = proxy::CertAuthority::load_or_create(dir);
  FUZZ_CHECK(authority);
  const auto& ca = **authority;
  FUZZ_CHECK(ca.cert() && ca.key_pair() && !ca.cert_der().empty());
  FUZZ_CHECK(X509_check_private_key(ca.cert(), ca.key_pair()) == 1);
  auto leaf = ca.mint_cert("fuzz.q");
  FUZZ_CHECK(leaf);
  return 0;
}
