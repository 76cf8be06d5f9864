// The local root in the browsers' NSS databases through the real certutil: a
// Chromium database made on demand and two Firefox profiles.
#include "platform/nss_trust.h"

#include <gtest/gtest.h>

#include "proxy/pac.h"
#include "support/test_support.h"
#include "util/subprocess.h"

namespace quorlane::proxy::pac {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

fs::path make_root(const fs::path& dir, const std::string& name) {
  fs::path cert = dir / (name + ".crt");
  auto r = run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", (dir / (name + ".key")).string(), "-out", cert.string(), "-days",
                     "30", "-subj", "/CN=" + name});
  EXPECT_TRUE(r && r->exit_code == 0);
  return cert;
}

class NssTrust : public ::testing::Test {
 protected:
  NssTrust() {
    env.home = home.path();
    env.base_dir = home.path() / ".quorlane";
    fs::path ff = home.path() / ".mozilla" / "firefox";
    testing::write_text(ff / "profiles.ini",
                        "[General]\nStartWithLastProfile=1\n\n"
                        "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\n\n"
                        "[Profile1]\nName=work\nIsRelative=0\nPath=" +
                            (home.path() / "work-profile").string() +
                            "\n\n"
                            "[Profile2]\nName=gone\nIsRelative=1\nPath=missing.profile\n");
    for (fs::path p : {ff / "abc.default", home.path() / "work-profile"}) {
      fs::create_directories(p);
      auto made = run_tool({"certutil", "-N", "-d", "sql:" + p.string(), "--empty-password"});
      EXPECT_TRUE(made && made->exit_code == 0);
    }
  }
  std::string install(const fs::path& cert) {
    ::testing::internal::CaptureStdout();
    install_ca_cert(env, cert);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir home;
  Environment env;
};

// The trust column of certutil's listing, by nickname: the line must name it
// whole, and the column comes without the blanks around it or a CRLF's CR.
TEST(NssListing, TrustColumnOfTheNamedLine) {
  const std::string nick = "Quorlane Local CA 0123456789abcdef";
  struct Case {
    std::string listing;
    std::optional<std::string> trust;
  };
  const std::vector<Case> cases = {
      {"\nCertificate Nickname    Trust Attributes\n\n" + nick + "      C,,\n", "C,,"},
      {nick + "\tCT,C,C\r\n", "CT,C,C"},
      {nick + "0 C,,\n", std::nullopt},
      {nick + "\n", std::nullopt},
      {nick + "   \n", ""},
      {nick + " \r\n", ""},
      {nick + "  \r \r\n", ""},
      {"Other " + nick + " C,,\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::listed_trust(c.listing, nick), c.trust) << c.listing;
}

TEST_F(NssTrust, FindsChromiumAndExistingFirefoxProfiles) {
  auto dbs = platform::user_nss_databases(home.path());
  ASSERT_EQ(dbs.size(), 3u);
  EXPECT_EQ(dbs[0].dir, home.path() / ".pki" / "nssdb");
  EXPECT_TRUE(dbs[0].create_if_missing);
  EXPECT_EQ(dbs[1].dir, home.path() / ".mozilla" / "firefox" / "abc.default");
  EXPECT_EQ(dbs[2].dir, home.path() / "work-profile");
}

TEST_F(NssTrust, InstallCheckAlreadyPresentAndRenewed) {
  fs::path first = make_root(home.path(), "first");
  EXPECT_FALSE(is_ca_installed(env, first));
  EXPECT_EQ(install(first), "[quorlane] installed root CA to login keychain\n");
  EXPECT_TRUE(fs::exists(home.path() / ".pki" / "nssdb" / "cert9.db"));
  EXPECT_TRUE(is_ca_installed(env, first));
  EXPECT_EQ(install(first), "[quorlane] root CA already in keychain\n");

  // Trusted as a TLS root in every database.
  auto der = platform::read_certificate_der(first);
  ASSERT_TRUE(der);
  for (const auto& db : platform::user_nss_databases(home.path()))
    EXPECT_EQ(platform::nss_lookup(db, platform::trust_nickname(*der), *der).lookup,
              platform::NssLookup::present)
        << db.dir;

  // A renewed root gets a nickname of its own and does not disturb the first.
  fs::path second = make_root(home.path(), "second");
  EXPECT_FALSE(is_ca_installed(env, second));
  EXPECT_EQ(install(second), "[quorlane] installed root CA to login keychain\n");
  EXPECT_TRUE(is_ca_installed(env, second));
  EXPECT_TRUE(is_ca_installed(env, first));
}

TEST_F(NssTrust, RootInOnlySomeDatabasesIsAddedWhereMissing) {
  fs::path cert = make_root(home.path(), "root");
  auto der = *platform::read_certificate_der(cert);
  auto dbs = platform::user_nss_databases(home.path());
  ASSERT_FALSE(platform::nss_add_root(dbs[1], platform::trust_nickname(der), cert));
  EXPECT_EQ(install(cert), "[quorlane] installed root CA to login keychain\n");
  for (const auto& db : dbs)
    EXPECT_EQ(platform::nss_lookup(db, platform::trust_nickname(der), der).lookup,
              platform::NssLookup::present);
}

TEST_F(NssTrust, SameNicknameWithOtherTrustIsNotInstalled) {
  fs::path cert = make_root(home.path(), "root");
  auto der = *platform::read_certificate_der(cert);
  fs::path chromium = home.path() / ".pki" / "nssdb";
  fs::create_directories(chromium);
  ASSERT_EQ(run_tool({"certutil", "-N", "-d", "sql:" + chromium.string(), "--empty-password"})->exit_code, 0);
  ASSERT_EQ(run_tool({"certutil", "-A", "-d", "sql:" + chromium.string(), "-t", ",,", "-n",
                      platform::trust_nickname(der), "-i", cert.string()})
                ->exit_code,
            0);
  EXPECT_FALSE(is_ca_installed(env, cert));
}

TEST_F(NssTrust, UnreadableCertificateFailsCleanly) {
  fs::path bogus = home.path() / "bogus.crt";
  testing::write_text(bogus, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(install(bogus), "[quorlane] failed to install CA: not a PEM certificate\n");
  EXPECT_FALSE(is_ca_installed(env, bogus));
  EXPECT_FALSE(is_ca_installed(env, home.path() / "absent.crt"));
}

}  // namespace
}  // namespace quorlane::proxy::pac
