// The local authority's files, the root and leaf profiles as the openssl tool
// reads them, and the leaf cache (freshness, eviction, authority changes).
#include "proxy/ca.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/application.h"
#include "support/child.h"
#include "support/proxy_test_util.h"
#include "support/test_support.h"

namespace quorlane::proxy {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs load_or_create and returns what it printed.
std::string load(const fs::path& dir, std::shared_ptr<CertAuthority>* out) {
  ::testing::internal::CaptureStdout();
  auto ca = CertAuthority::load_or_create(dir);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ca) << (ca ? "" : ca.error());
  if (ca) *out = *ca;
  return printed;
}

void write_der_as_pem(const fs::path& p, const std::vector<std::uint8_t>& der) {
  const unsigned char* d = der.data();
  X509Ptr x(d2i_X509(nullptr, &d, static_cast<long>(der.size())));
  BioPtr bio(BIO_new_file(p.c_str(), "w"));
  PEM_write_bio_X509(bio.get(), x.get());
}

long days_valid(X509* x) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  return days;
}

TEST(CertAuthorityFiles, CreatedThenReused) {
  testing::TempDir home;
  fs::path dir = home.path() / "nested" / ".quorlane";
  std::shared_ptr<CertAuthority> first, second;
  std::string printed = load(dir, &first);
  const fs::path crt = dir / "proxy-ca.crt", key = dir / "proxy-ca.key";
  EXPECT_EQ(printed, "[quorlane] generated new root CA: \"" + crt.string() + "\"\n");
  EXPECT_EQ(first->cert_path(), crt);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_THAT(testing::read_text(key), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(first->cert_der(), testing::pem_file_to_der(crt));

  std::string crt_text = testing::read_text(crt);
  EXPECT_EQ(load(dir, &second), "");
  EXPECT_EQ(second->cert_der(), first->cert_der());  // the very root, dates and all
  EXPECT_EQ(testing::read_text(crt), crt_text);      // and the files untouched
}

TEST(CertAuthorityFiles, UnusableFilesAreReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> spoil;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"key missing", [](const fs::path& d) { fs::remove(d / "proxy-ca.key"); }, false},
      {"certificate missing", [](const fs::path& d) { fs::remove(d / "proxy-ca.crt"); }, false},
      {"key is garbage", [](const fs::path& d) { testing::write_text(d / "proxy-ca.key", "garbage\n"); },
       true},
      {"certificate is garbage",
       [](const fs::path& d) {
         testing::write_text(d / "proxy-ca.crt",
                             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       },
       true},
      {"key of another authority",
       [](const fs::path& d) {
         testing::TempDir other;
         auto o = CertAuthority::load_or_create(other.path());
         fs::copy_file(other.path() / "proxy-ca.key", d / "proxy-ca.key",
                       fs::copy_options::overwrite_existing);
       },
       true},
      {"empty files",
       [](const fs::path& d) {
         testing::write_text(d / "proxy-ca.crt", "");
         testing::write_text(d / "proxy-ca.key", "");
       },
       true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::shared_ptr<CertAuthority> before, after;
    (void)load(dir.path(), &before);
    ::testing::internal::CaptureStdout();
    c.spoil(dir.path());
    (void)::testing::internal::GetCapturedStdout();
    std::string printed = load(dir.path(), &after);
    if (c.reported)
      EXPECT_THAT(printed, HasSubstr("[quorlane] corrupt CA files, regenerating: ")) << c.what;
    else
      EXPECT_THAT(printed, Not(HasSubstr("corrupt"))) << c.what;
    EXPECT_THAT(printed, HasSubstr("[quorlane] generated new root CA: ")) << c.what;
    EXPECT_NE(after->cert_der(), before->cert_der()) << c.what;
    EXPECT_EQ(after->cert_der(), testing::pem_file_to_der(dir.path() / "proxy-ca.crt")) << c.what;
    EXPECT_EQ(mode_of(dir.path() / "proxy-ca.key"), 0600u) << c.what;
    std::shared_ptr<CertAuthority> again;
    EXPECT_EQ(load(dir.path(), &again), "") << c.what;  // the replacement is usable
  }
}

// Roots made elsewhere whose key belongs to them. One without a key identifier
// is kept (a browser trusts it as it is) and mints leaves that name no
// authority key; one whose key cannot sign a leaf is replaced at load, not
// found out at every connection.
TEST(CertAuthorityFiles, AForeignRootIsKeptWhenItCanMintAndReplacedWhenItCannot) {
  struct Case {
    const char* what;
    std::string newkey;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"P-256 root without key identifiers", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", true},
      {"Ed25519 root", "-newkey ed25519", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path crt = dir.path() / "proxy-ca.crt", key = dir.path() / "proxy-ca.key";
    auto made = testing::run_command(
        "openssl req -x509 " + c.newkey + " -nodes -days 30 -subj /CN=Elsewhere -keyout " + key.string() +
        " -out " + crt.string() +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " -addext subjectKeyIdentifier=none -addext authorityKeyIdentifier=none");
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    const std::string original = testing::read_text(crt);

    std::shared_ptr<CertAuthority> authority;
    std::string printed = load(dir.path(), &authority);
    ASSERT_TRUE(authority);
    auto leaf = authority->mint_cert("shop.qln");
    ASSERT_TRUE(leaf) << leaf.error();
    if (c.kept) {
      EXPECT_EQ(printed, "");
      EXPECT_EQ(testing::read_text(crt), original);
      fs::path pem = dir.path() / "leaf.pem";
      write_der_as_pem(pem, leaf->chain[0]);
      auto text = testing::run_command("openssl x509 -noout -text -in " + pem.string());
      EXPECT_THAT(text.out, Not(HasSubstr("Authority Key Identifier")));
      auto v = testing::run_command("openssl verify -purpose sslserver -CAfile " + crt.string() + " " +
                                    pem.string());
      EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    } else {
      EXPECT_THAT(printed,
                  HasSubstr("[quorlane] corrupt CA files, regenerating: cannot mint with proxy-ca.crt: "));
      EXPECT_THAT(printed, HasSubstr("[quorlane] generated new root CA: "));
      EXPECT_NE(testing::read_text(crt), original);
    }
  }
}

TEST(CertAuthorityFiles, AKeyFileLeftWithWideModeIsReplacedWithAPrivateOne) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "proxy-ca.key", "old");
  ::chmod((dir.path() / "proxy-ca.key").c_str(), 0644);
  std::shared_ptr<CertAuthority> ca;
  (void)load(dir.path(), &ca);
  EXPECT_EQ(mode_of(dir.path() / "proxy-ca.key"), 0600u);
}

TEST(CertAuthorityFiles, AnUnwritableDirectoryIsAnError) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "file", "x");
  ::testing::internal::CaptureStdout();
  auto ca = CertAuthority::load_or_create(dir.path() / "file" / "sub");
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ca);
}

TEST(CertAuthorityFiles, LoadAuthorityFillsTheProxyState) {
  testing::TempDir home;
  Application app(testing::test_context(home.path()), Settings{});
  ProxyState state;
  ::testing::internal::CaptureStdout();
  Status s = load_authority(app, state);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s);
  ASSERT_TRUE(state.authority);
  EXPECT_EQ(state.authority->cert_path(), app.ctx.base_dir / "proxy-ca.crt");
}

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    authority = testing::quiet_authority(dir.path());
    ASSERT_TRUE(authority);
  }
  std::string x509_text(const fs::path& p) {
    auto r = testing::run_command("openssl x509 -noout -text -in " + p.string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  testing::TempDir dir;
  std::shared_ptr<CertAuthority> authority;
};

TEST_F(Profiles, Root) {
  std::string text = x509_text(authority->cert_path());
  EXPECT_THAT(text, HasSubstr("Subject: CN = Quorlane Local CA, O = Quorlane"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = Quorlane Local CA, O = Quorlane"));
  EXPECT_THAT(text, HasSubstr("ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text, HasSubstr("CA:TRUE"));
  EXPECT_THAT(text, Not(HasSubstr("pathlen")));
  EXPECT_THAT(text, HasSubstr("Certificate Sign, CRL Sign"));
  EXPECT_EQ(days_valid(authority->cert()), 3651);
  auto r = testing::run_command("openssl verify -CAfile " + authority->cert_path().string() + " " +
                                authority->cert_path().string());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(Profiles, Leaf) {
  struct Case {
    std::string host;
    bool san;
  };
  const std::vector<Case> cases = {
      {"shop.qln", true},
      {"m\xC3\xBCnchen.qln", false},
      {std::string(100, 'a') + ".qln", true},  // a common name over 64 bytes
      {"a,DNS:evil.com", true},                // stays one name
  };
  for (const auto& c : cases) {
    auto leaf = authority->mint_cert(c.host);
    ASSERT_TRUE(leaf) << c.host << ": " << leaf.error();
    ASSERT_EQ(leaf->chain.size(), 2u);
    EXPECT_EQ(leaf->chain[1], authority->cert_der());
    fs::path pem = dir.path() / "leaf.pem";
    write_der_as_pem(pem, leaf->chain[0]);
    std::string text = x509_text(pem);
    EXPECT_THAT(text, HasSubstr("Issuer: CN = Quorlane Local CA, O = Quorlane")) << c.host;
    EXPECT_THAT(text, HasSubstr("Digital Signature")) << c.host;
    EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication")) << c.host;
    EXPECT_THAT(text, Not(HasSubstr("TLS Web Client"))) << c.host;
    EXPECT_THAT(text, Not(HasSubstr("Basic Constraints"))) << c.host;
    EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1")) << c.host;
    if (c.san) {
      EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name")) << c.host;
      EXPECT_THAT(text, HasSubstr("DNS:" + c.host + "\n")) << c.host;
    } else {
      EXPECT_THAT(text, Not(HasSubstr("Subject Alternative Name"))) << c.host;
    }
    EXPECT_EQ(days_valid(leaf->leaf.get()), 8) << c.host;
    auto v = testing::run_command("openssl verify -purpose sslserver -CAfile " +
                                  authority->cert_path().string() + " " + pem.string());
    EXPECT_EQ(v.exit_code, 0) << c.host << ": " << v.out << v.err;
    // The key is the leaf's, in PKCS#8.
    const unsigned char* p = leaf->key.data();
    EvpPkeyPtr k(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(leaf->key.size())));
    ASSERT_TRUE(k);
    EXPECT_EQ(X509_check_private_key(leaf->leaf.get(), k.get()), 1);
  }
}

TEST_F(Profiles, CacheFreshnessAndEviction) {
  auto t0 = std::chrono::steady_clock::now();
  auto now = t0;
  ca::CertCache cache(/*capacity=*/3, [&] { return now; });
  auto mint = [&](const std::string& host) {
    auto r = ca::cached_mint(cache, *authority, host);
    EXPECT_TRUE(r);
    return *r;
  };
  auto a = mint("a.qln");
  EXPECT_EQ(mint("a.qln"), a);
  now = t0 + std::chrono::milliseconds(3599900);
  EXPECT_EQ(mint("a.qln"), a);
  now = t0 + std::chrono::seconds(3600);
  auto a2 = mint("a.qln");
  EXPECT_NE(a2, a);
  EXPECT_EQ(mint("a.qln"), a2);

  // Least recently used goes first.
  auto b = mint("b.qln");
  auto c = mint("c.qln");
  EXPECT_EQ(mint("a.qln"), a2);  // a is now the most recent
  (void)mint("d.qln");           // evicts b
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(mint("a.qln"), a2);
  EXPECT_EQ(mint("c.qln"), c);
  EXPECT_NE(mint("b.qln"), b);

  // A renewed root does not serve leaves of the old one.
  testing::TempDir other;
  ::testing::internal::CaptureStdout();
  auto renewed = CertAuthority::load_or_create(other.path());
  (void)::testing::internal::GetCapturedStdout();
  auto r = ca::cached_mint(cache, **renewed, "a.qln");
  ASSERT_TRUE(r);
  EXPECT_NE(*r, a2);
  EXPECT_EQ((*r)->chain[1], (*renewed)->cert_der());
}

TEST_F(Profiles, ConcurrentMintsShareOneAuthority) {
  ca::CertCache cache;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string host = "h" + std::to_string((t + i) % 5) + ".qln";
        auto r = ca::cached_mint(cache, *authority, host);
        if (!r || (*r)->chain.size() != 2 || X509_verify((*r)->leaf.get(), authority->key_pair()) != 1)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cache.size(), 5u);
}

TEST_F(Profiles, ProcessWideCacheServesHits) {
  ca::CERT_CACHE().clear();
  auto first = ca::cached_mint(*authority, "shared.qln");
  auto second = ca::cached_mint(*authority, "shared.qln");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  ca::CERT_CACHE().clear();
}

}  // namespace
}  // namespace quorlane::proxy
