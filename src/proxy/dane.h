#pragma once
// DANE (RFC 6698) for blockchain names: the upstream server's end-entity
// certificate is trusted when it matches one of the name's TLSA records. The
// public certificate authorities play no part.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "proxy/dns.h"

namespace quorlane::proxy::dane {

// True when at least one record matches the certificate (DER, as received).
// Only usages 1 (PKIX-EE) and 3 (DANE-EE) are acted on, and both alike: the
// match alone decides. Selector 0 compares the whole certificate, selector 1
// its SubjectPublicKeyInfo exactly as encoded inside it; matching types 0
// (full), 1 (SHA-256) and 2 (SHA-512). Anything else only fails to match.
bool validate(std::span<const std::uint8_t> cert_der, const std::vector<dns::TlsaRecord>& records);

// A server's end-entity certificate as the TLS library received and parsed
// it, with its SubjectPublicKeyInfo found once, for every check of one
// connection.
struct PeerCertificate {
  std::vector<std::uint8_t> der;
  std::optional<std::pair<std::size_t, std::size_t>> spki;  // offset and length within `der`

  // `der` comes from the TLS library, which has parsed it already: only the
  // encoding is walked here.
  static PeerCertificate from_tls(std::vector<std::uint8_t> der);
};
bool validate(const PeerCertificate& cert, const std::vector<dns::TlsaRecord>& records);

// Where the SubjectPublicKeyInfo element (tag, length and contents) lies in a
// DER certificate, found by walking the encoding rather than re-encoding, so
// the bytes are exactly the server's. Nothing when the input is not a
// well-formed certificate.
std::optional<std::span<const std::uint8_t>> spki_of(std::span<const std::uint8_t> cert_der);

}  // namespace quorlane::proxy::dane
