#include "proxy/dane.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "util/ssl_ptr.h"

namespace quorlane::proxy::dane {
namespace {

// One DER element: its tag, where its contents are, and where it ends.
struct Tlv {
  std::uint8_t tag = 0;
  std::size_t start = 0;    // first byte of the element (its tag)
  std::size_t content = 0;  // first content byte
  std::size_t end = 0;      // one past the last content byte
};

// Reads the element at `at` within [at, limit). Only the forms DER allows:
// low tag numbers, definite lengths in the shortest of up to four bytes.
std::optional<Tlv> read_tlv(std::span<const std::uint8_t> d, std::size_t at, std::size_t limit) {
  if (at >= limit || limit > d.size()) return std::nullopt;
  Tlv t;
  t.start = at;
  t.tag = d[at];
  if ((t.tag & 0x1F) == 0x1F) return std::nullopt;
  std::size_t i = at + 1;
  if (i >= limit) return std::nullopt;
  std::size_t len = d[i++];
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || i + n > limit) return std::nullopt;  // 0: indefinite, not DER
    len = 0;
    for (std::size_t k = 0; k < n; ++k) len = (len << 8) | d[i++];
    if (len < 0x80) return std::nullopt;
  }
  if (len > limit - i) return std::nullopt;
  t.content = i;
  t.end = i + len;
  return t;
}

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kVersionTag = 0xA0;  // [0] EXPLICIT

bool matches(std::span<const std::uint8_t> selected, const dns::TlsaRecord& r) {
  switch (r.matching_type) {
    case 0:
      return r.data.size() == selected.size() && std::equal(selected.begin(), selected.end(), r.data.begin());
    case 1: {
      if (r.data.size() != SHA256_DIGEST_LENGTH) return false;
      std::array<unsigned char, SHA256_DIGEST_LENGTH> md;
      SHA256(selected.data(), selected.size(), md.data());
      return std::equal(md.begin(), md.end(), r.data.begin());
    }
    case 2: {
      if (r.data.size() != SHA512_DIGEST_LENGTH) return false;
      std::array<unsigned char, SHA512_DIGEST_LENGTH> md;
      SHA512(selected.data(), selected.size(), md.data());
      return std::equal(md.begin(), md.end(), r.data.begin());
    }
    default:
      return false;
  }
}

}  // namespace

namespace {

std::optional<std::span<const std::uint8_t>> walk_to_spki(std::span<const std::uint8_t> der) {
  auto cert = read_tlv(der, 0, der.size());
  if (!cert || cert->tag != kSequence || cert->end != der.size()) return std::nullopt;
  auto tbs = read_tlv(der, cert->content, cert->end);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  // TBSCertificate: [0] version OPTIONAL, serialNumber, signature, issuer,
  // validity, subject, subjectPublicKeyInfo, ...
  std::size_t at = tbs->content;
  auto el = read_tlv(der, at, tbs->end);
  if (!el) return std::nullopt;
  if (el->tag == kVersionTag) {
    at = el->end;
    el = read_tlv(der, at, tbs->end);
    if (!el) return std::nullopt;
  }
  if (el->tag != kInteger) return std::nullopt;
  at = el->end;
  for (int skip = 0; skip < 4; ++skip) {  // signature, issuer, validity, subject
    el = read_tlv(der, at, tbs->end);
    if (!el || el->tag != kSequence) return std::nullopt;
    at = el->end;
  }
  auto spki = read_tlv(der, at, tbs->end);
  if (!spki || spki->tag != kSequence) return std::nullopt;
  return der.subspan(spki->start, spki->end - spki->start);
}

// `spki` is looked for only when a record selects it, at most once.
template <class Spki>
bool validate_with(std::span<const std::uint8_t> cert_der, const std::vector<dns::TlsaRecord>& records,
                   Spki&& spki) {
  for (const auto& r : records) {
    if (r.usage != 1 && r.usage != 3) continue;  // 0 and 2 name trust anchors up the chain
    std::span<const std::uint8_t> selected;
    if (r.selector == 0) {
      selected = cert_der;
    } else if (r.selector == 1) {
      auto found = spki();
      if (!found) continue;
      selected = *found;
    } else {
      continue;
    }
    if (matches(selected, r)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> spki_of(std::span<const std::uint8_t> der) {
  // The whole input must be one certificate that the TLS library accepts too.
  const unsigned char* p = der.data();
  X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!parsed || p != der.data() + der.size()) return std::nullopt;
  return walk_to_spki(der);
}

bool validate(std::span<const std::uint8_t> cert_der, const std::vector<dns::TlsaRecord>& records) {
  std::optional<std::optional<std::span<const std::uint8_t>>> spki;
  return validate_with(cert_der, records, [&] {
    if (!spki) spki = spki_of(cert_der);
    return *spki;
  });
}

PeerCertificate PeerCertificate::from_tls(std::vector<std::uint8_t> der) {
  PeerCertificate c;
  c.der = std::move(der);
  if (auto spki = walk_to_spki(c.der))
    c.spki = std::pair(static_cast<std::size_t>(spki->data() - c.der.data()), spki->size());
  return c;
}

bool validate(const PeerCertificate& cert, const std::vector<dns::TlsaRecord>& records) {
  const std::span<const std::uint8_t> der(cert.der);
  return validate_with(der, records, [&]() -> std::optional<std::span<const std::uint8_t>> {
    if (!cert.spki) return std::nullopt;
    return der.subspan(cert.spki->first, cert.spki->second);
  });
}

}  // namespace quorlane::proxy::dane
