// A server's certificate against a name's TLSA records: the hand-written DER
// walk that finds the SubjectPublicKeyInfo, and the match of every selector
// and matching type. The input is the records (a count, then usage, selector,
// matching type, a length byte and the data of each), then the certificate.
#include "proxy/dane.h"

#include <vector>

#include "fuzz_support.h"

using namespace quorlane::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::vector<dns::TlsaRecord> records;
  if (!in.empty()) {
    std::size_t count = in[0] % 8;
    in = in.subspan(1);
    for (std::size_t i = 0; i < count && in.size() >= 4; ++i) {
      dns::TlsaRecord r{in[0], in[1], in[2], {}};
      const std::size_t n = std::min<std::size_t>(in[3], in.size() - 4);
      r.data.assign(in.begin() + 4, in.begin() + 4 + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(4 + n);
      if (!r.data.empty()) records.push_back(std::move(r));
    }
  }
  // The certificate is copied so that a read past its end is one ASan sees.
  const std::vector<std::uint8_t> cert(in.begin(), in.end());

  auto spki = dane::spki_of(cert);
  if (spki) {
    // A view into the certificate itself, never a copy or a stretch past it.
    FUZZ_CHECK(!spki->empty());
    FUZZ_CHECK(spki->data() >= cert.data() && spki->data() + spki->size() <= cert.data() + cert.size());
    FUZZ_CHECK((*spki)[0] == 0x30);
    // Its exact bytes are what a "1 0" record matches (the certificate
    // parse inside each check is costly: one check per input).
    const std::uint8_t usage = size % 2 ? 1 : 3;
    FUZZ_CHECK(dane::validate(cert, {dns::TlsaRecord{usage, 1, 0, {spki->begin(), spki->end()}}}));
  }
  const bool any = dane::validate(cert, records);
  if (records.empty()) FUZZ_CHECK(!any);
  return 0;
}
