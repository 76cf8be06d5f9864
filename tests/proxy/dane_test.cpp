// DANE decisions over usages, selectors and matching types, on certificates
// the test makes itself.
#include "proxy/dane.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <ctime>
#include <random>

#include "support/child.h"
#include "support/proxy_test_util.h"
#include "support/test_support.h"
#include "util/ssl_ptr.h"

namespace quorlane::proxy::dane {
namespace {
using Bytes = std::vector<std::uint8_t>;
using dns::TlsaRecord;

// Digest for matching type 1; SHA-256 always yields 32 bytes, so the buffer is sized before
// OpenSSL writes into it.
Bytes sha256(const Bytes& b) {
  Bytes md(32);
  SHA256(b.data(), b.size(), md.data());
  return md;
}
// Digest for matching type 2; SHA-512 yields 64 bytes.
Bytes sha512(const Bytes& b) {
  Bytes md(64);
  SHA512(b.data(), b.size(), md.data());
  return md;
}

// A certificate whose validity ended ten days ago: DANE-EE does not look at dates.
Bytes expired_cert() {
  // A fresh P-256 key both certifies and signs, so the certificate is self-signed, with the issuer
  // set to the subject.
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("old.qln"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  // ASN1_TIME_adj offsets in days here: notBefore lands 30 days and notAfter 10 days before now,
  // so the certificate has already expired when it is checked.
  ASN1_TIME_adj(X509_getm_notBefore(x.get()), std::time(nullptr), -30, 0);
  ASN1_TIME_adj(X509_getm_notAfter(x.get()), std::time(nullptr), -10, 0);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  // The first i2d_X509 call only measures the DER length; the second writes into out and moves p
  // past what it wrote.
  int len = i2d_X509(x.get(), nullptr);
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(x.get(), &p);
  return out;
}

// cert holds the DER certificate and spki the DER SubjectPublicKeyInfo as the openssl tool
// extracts it, independent of spki_of.
struct Fixture {
  Bytes cert, spki;
};

Fixture from_openssl(const testing::TempDir& dir, const std::string& key_type) {
  auto files = testing::self_signed(dir.path(), key_type, key_type, "site.qln");
  Fixture f{testing::pem_file_to_der(files.cert), {}};
  // The tool's own idea of the SubjectPublicKeyInfo, to check the DER walk.
  auto spki = dir.path() / (key_type + ".spki");
  // Piping the public key through openssl pkey gives an SPKI encoded by OpenSSL itself; a nonzero
  // exit is reported, but the fixture is still returned.
  auto r = testing::run_command("openssl x509 -in " + files.cert.string() +
                                " -pubkey -noout | openssl pkey -pubin -outform DER -out " + spki.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string raw = testing::read_text(spki);
  f.spki.assign(raw.begin(), raw.end());
  return f;
}

TEST(Dane, SpkiIsFoundExactlyAsEncoded) {
  testing::TempDir dir;
  for (const char* type : {"ec", "rsa"}) {
    Fixture f = from_openssl(dir, type);
    // The bytes spki_of points at must equal the tool's output byte for byte, for an EC key and
    // for an RSA key.
    auto spki = spki_of(f.cert);
    ASSERT_TRUE(spki) << type;
    EXPECT_EQ(Bytes(spki->begin(), spki->end()), f.spki) << type;
  }
  // A DER SEQUENCE holding one INTEGER: well formed, but not a certificate.
  Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(spki_of(garbage));
  EXPECT_FALSE(spki_of({}));
  Fixture f = from_openssl(dir, "ec");
  Bytes trailing = f.cert;
  trailing.push_back(0);
  // One byte past the certificate or one byte short of it makes the whole input refused.
  EXPECT_FALSE(spki_of(trailing));
  EXPECT_FALSE(spki_of(Bytes(f.cert.begin(), f.cert.end() - 1)));
}

TEST(Dane, UsageSelectorMatchingTable) {
  testing::TempDir dir;
  Fixture f = from_openssl(dir, "ec");
  // The certificate as a connection holds it, taken apart once, decides alike.
  const PeerCertificate peer = PeerCertificate::from_tls(f.cert);
  // Checks that validate decides the same for the pre-parsed PeerCertificate and for the raw DER,
  // and returns that decision.
  auto both = [&](const Bytes& cert, const std::vector<dns::TlsaRecord>& records) {
    const bool once = dane::validate(peer, records);
    EXPECT_EQ(once, dane::validate(cert, records));
    return once;
  };
  for (std::uint8_t usage = 0; usage <= 4; ++usage) {
    for (std::uint8_t selector = 0; selector <= 2; ++selector) {
      for (std::uint8_t mt = 0; mt <= 3; ++mt) {
        // Selector 1 picks the SPKI and every other selector the whole certificate, so selector 2
        // gets data that selector 0 would accept.
        const Bytes& selected = selector == 1 ? f.spki : f.cert;
        Bytes data = mt == 0   ? selected
                     : mt == 1 ? sha256(selected)
                     : mt == 2 ? sha512(selected)
                               : sha256(selected);
        // For example, usage 3, selector 1, type 1 with SHA-256 of the SPKI is accepted, while
        // usage 2 with the same data, or selector 2, is not.
        const bool acted_on = (usage == 1 || usage == 3) && selector <= 1 && mt <= 2;
        std::string what = "usage " + std::to_string(usage) + " selector " + std::to_string(selector) +
                           " type " + std::to_string(mt);
        EXPECT_EQ(both(f.cert, {{usage, selector, mt, data}}), acted_on) << what;
        Bytes flipped = data;
        // Flips the lowest bit of the middle byte, byte 16 of a SHA-256 digest; with the two
        // checks below, this shows matching is exact, with no near or prefix match.
        flipped[flipped.size() / 2] ^= 0x01;
        EXPECT_FALSE(both(f.cert, {{usage, selector, mt, flipped}})) << what << " one bit changed";
        Bytes longer = data;
        longer.push_back(0);
        EXPECT_FALSE(both(f.cert, {{usage, selector, mt, longer}})) << what << " one byte more";
        EXPECT_FALSE(both(f.cert, {{usage, selector, mt, Bytes(data.begin(), data.end() - 1)}}))
            << what << " one byte less";
      }
    }
  }
}

TEST(Dane, EdgeCases) {
  testing::TempDir dir;
  Fixture f = from_openssl(dir, "ec");
  const Bytes spki_hash = sha256(f.spki);
  // With no records there is nothing that could match, so the answer is false.
  EXPECT_FALSE(validate(f.cert, {}));
  // The SPKI digest under selector 0 is not the certificate's.
  EXPECT_FALSE(validate(f.cert, {{1, 0, 1, spki_hash}}));
  // A 32-byte digest under matching type 2.
  EXPECT_FALSE(validate(f.cert, {{3, 1, 2, spki_hash}}));
  // Records that cannot match do not stop later ones.
  EXPECT_TRUE(validate(f.cert, {{3, 1, 3, spki_hash}, {0, 1, 1, spki_hash}, {3, 1, 1, spki_hash}}));

  // Input that is not a certificate: selector 1 cannot match, selector 0 can.
  Bytes junk = {1, 2, 3, 4, 5};
  // Junk has no SPKI to select, so a selector 1 record fails even when its data is the input
  // itself.
  EXPECT_FALSE(validate(junk, {{3, 1, 0, junk}}));
  // Selector 0 compares the raw input, so adding such a record lets the list pass.
  EXPECT_TRUE(validate(junk, {{3, 1, 0, junk}, {3, 0, 0, junk}}));
  // Digests under selector 0 are also taken over the raw input, whether or not it parses.
  EXPECT_TRUE(validate(junk, {{3, 0, 1, sha256(junk)}}));
  EXPECT_TRUE(validate(junk, {{3, 0, 2, sha512(junk)}}));

  // Validity dates play no part.
  Bytes old = expired_cert();
  auto spki = spki_of(old);
  ASSERT_TRUE(spki);
  // Both the SPKI digest and the whole-certificate digest accept a certificate whose notAfter has
  // passed.
  EXPECT_TRUE(validate(old, {{3, 1, 1, sha256(Bytes(spki->begin(), spki->end()))}}));
  EXPECT_TRUE(validate(old, {{3, 0, 1, sha256(old)}}));
}

TEST(Dane, DamagedCertificatesNeverCrash) {
  testing::TempDir dir;
  Fixture f = from_openssl(dir, "ec");
  // A fixed seed damages the certificate in the same 3000 ways on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes m = f.cert;
    // m has the certificate's full size at this point, so the modulus is never zero.
    for (int k = 0; k < 2; ++k) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
    // Every third round also cuts the bytes to a random shorter length, possibly zero.
    if (round % 3 == 0) m.resize(rng() % m.size());
    if (auto spki = spki_of(m)) {
      // Any SPKI found must end inside the damaged buffer.
      ASSERT_LE(spki->data() + spki->size(), m.data() + m.size());
    }
    (void)validate(m, {{3, 1, 0, f.spki}, {3, 1, 1, Bytes(32, 0)}});
  }
}

}  // namespace
}  // namespace quorlane::proxy::dane
