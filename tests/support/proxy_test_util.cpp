/*
 * Gives proxy tests certificate material: the proxy's own authority with its printed output
 * swallowed, the DER bytes of a PEM certificate through OpenSSL, and self-signed certificates made
 * by running openssl req.
 */
#include "support/proxy_test_util.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "proxy/ca.h"
#include "support/child.h"
#include "support/test_support.h"

namespace quorlane::testing {

// Output is captured and discarded while the authority loads or is created. A failure becomes a
// non-fatal test failure and a null result.
std::shared_ptr<proxy::CertAuthority> quiet_authority(const std::filesystem::path& dir) {
  ::testing::internal::CaptureStdout();
  auto ca = proxy::CertAuthority::load_or_create(dir);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ca) << (ca ? "" : ca.error());
  return ca ? *ca : nullptr;
}

std::vector<std::uint8_t> pem_file_to_der(const std::filesystem::path& pem) {
  std::string text = read_text(pem);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) throw std::runtime_error("no certificate in " + pem.string());
  // The first i2d_X509 call, given null, only measures the length. The second writes into the
  // buffer and advances o past the written bytes.
  int len = i2d_X509(x, nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* o = out.data();
  i2d_X509(x, &o);
  X509_free(x);
  return out;
}

CertFiles self_signed(const std::filesystem::path& dir, const std::string& stem, const std::string& key,
                      const std::string& subject_cn, const std::string& dns_san) {
  CertFiles f{dir / (stem + ".crt"), dir / (stem + ".key")};
  // Any key value other than "rsa" gets a P-256 key.
  std::string newkey = key == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  // The certificate is valid for two days, and -nodes leaves the key file unencrypted.
  std::string cmd = "openssl req -x509 " + newkey + " -nodes -days 2 -subj /CN=" + subject_cn + " -keyout " +
                    f.key.string() + " -out " + f.cert.string();
  if (!dns_san.empty()) cmd += " -addext subjectAltName=DNS:" + dns_san;
  auto r = run_command(cmd);
  // The exception text carries openssl's error output.
  if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return f;
}

}  // namespace quorlane::testing
