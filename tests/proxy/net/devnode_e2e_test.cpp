// The proxy against the development node's DNS server: names registered
// through a whole auction, records set with sendupdate, and curl through both
// proxies. Skipped when no qnd was built beside the tests.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "proxy/dns.h"
#include "support/devnode_fixture.h"
#include "support/net_fixtures.h"
#include "support/test_support.h"

namespace quorlane::testing::net {
namespace {

using nlohmann::json;

// Two lowercase digits per byte, high nibble first: {0x0f, 0xa0} gives "0fa0".
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Port 443, protocol 6 (TCP), usage 3, selector 0 and matching type 1 are fixed; only the digest
// varies between records.
json tlsa_record(const std::string& digest_hex) {
  return {{"type", "TLSA"},
          {"port", 443},
          {"protocol", 6},
          {"usage", 3},
          {"selector", 0},
          {"matchingType", 1},
          {"certificate", digest_hex}};
}

class ProxyWithDevNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ProxyFixture::get();
    // Everything here is built once per suite; if the node fails to start, node_ stays null and
    // SetUp skips each test.
    dir_ = new TempDir;
    site_ = new TlsUpstream(dir_->path() / "site", "127.0.0.5");
    write_text(site_->dir() / "index.html", "served through the node's records\n");
    node_ = DevNode::start(bin_dir() / "qnd", dir_->path() / "node").release();
    if (!node_) return;
    auto matching = site_->matching_tlsa();
    // The first three bytes of matching_tlsa() are dropped, and the remainder is the digest
    // written into the record.
    std::vector<std::uint8_t> digest(matching.begin() + 3, matching.end());
    const json a = {{"type", "A"}, {"address", "127.0.0.5"}};
    try {
      // dnpass matches the site, dnwrong carries 64 'e' digits that match nothing, dnnotlsa has
      // only an address and dnempty no records; dnnobody is never registered.
      node_->register_names({
          {"dnpass", json::array({a, tlsa_record(hex(digest))})},
          {"dnwrong", json::array({a, tlsa_record(std::string(64, 'e'))})},
          {"dnnotlsa", json::array({a})},
          {"dnempty", json::array()},
      });
    } catch (const std::exception& e) {
      // The error is stored rather than thrown out of suite setup, so each test reports it through
      // SetUp's ASSERT_EQ.
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // DNS lookups go back to the fixture's server before the node is deleted, so later suites
    // never query a stopped node.
    proxy::dns::set_qnd_dns_port(ProxyFixture::get().dns->port());
    delete node_;
    delete site_;
    // dir_ goes last because the site and the node both live inside it.
    delete dir_;
  }
  void SetUp() override {
    if (!node_) QUORLANE_NEEDS("no development node (qnd) beside the tests");
    ASSERT_EQ(setup_error_, "");
    // Each test points the proxy's lookups at the node's DNS port.
    proxy::dns::set_qnd_dns_port(node_->dns_port());
  }

  static CommandOutput curl(const std::string& proxy, const std::string& url) {
    // --noproxy '' overrides any no_proxy setting, -v writes handshake details such as the issuer
    // to stderr, and --cacert trusts only the local CA.
    return run_command("curl -sS -v --max-time 15 --noproxy '' --proxy " + proxy + " --cacert '" +
                       ProxyFixture::get().ca_file().string() + "' '" + url + "'");
  }
  static std::string url(const std::string& name) {
    return "https://" + name + ":" + std::to_string(site_->port()) + "/index.html";
  }

  static TempDir* dir_;
  static TlsUpstream* site_;
  static DevNode* node_;
  static std::string setup_error_;
};
TempDir* ProxyWithDevNode::dir_ = nullptr;
TlsUpstream* ProxyWithDevNode::site_ = nullptr;
DevNode* ProxyWithDevNode::node_ = nullptr;
std::string ProxyWithDevNode::setup_error_;

TEST_F(ProxyWithDevNode, MatchingTlsaRelaysOnALocalLeaf) {
  auto out = curl(ProxyFixture::get().http_proxy(), url("dnpass"));
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "served through the node's records\n");
  // An issuer of the local CA shows that the proxy presented its own leaf rather than passing the
  // site's certificate through.
  EXPECT_NE(out.err.find("issuer: CN=Quorlane Local CA"), std::string::npos) << out.err;
}

TEST_F(ProxyWithDevNode, EveryFailureHasItsPage) {
  struct Row {
    const char* name;
    const char* badge;
  };
  for (const Row& r : {Row{"dnwrong", "DANE VALIDATION FAILED"}, Row{"dnnotlsa", "NO DANE RECORD"},
                       Row{"dnempty", "NO RECORDS"}, Row{"dnnobody", "NAME NOT FOUND"}}) {
    auto out = curl(ProxyFixture::get().http_proxy(), url(r.name));
    // Exit code 0 is expected even on failure, because error pages go out as a 200 response.
    ASSERT_EQ(out.exit_code, 0) << r.name << out.err;
    EXPECT_NE(out.out.find(std::string("<div class=\"badge\">") + r.badge + "</div>"), std::string::npos)
        << r.name << out.out;
  }
  // Plain pages through SOCKS5 on a port other than 443.
  auto plain = curl(ProxyFixture::get().socks_proxy(), "http://dnnobody/");
  EXPECT_NE(plain.out.find("NAME NOT FOUND"), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace quorlane::testing::net
