// resolve_full against the development node's DNS server: every ResolveError
// and the CNAME, A, AAAA and TLSA answers of names registered on its chain.
#include <gtest/gtest.h>

#include "proxy/dns.h"
#include "support/devnode_fixture.h"
#include "support/test_support.h"

namespace quorlane::proxy::dns {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

// One node serves the whole suite: it is started and filled with names once, and each test then
// resolves against its DNS port.
class ResolveAgainstNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // If the node cannot be started, node_ stays null, nothing is registered and SetUp skips every
    // test.
    node_ = testing::DevNode::start(testing::bin_dir() / "qnd", dir_->path() / "qnd-data").release();
    if (!node_) return;
    // Sixty-four hex 'a' characters, which the Answers test expects back as 32 bytes of 0xaa.
    const std::string digest(64, 'a');
    try {
      // website has A, AAAA and a port 443 TLSA record; aliased has only a CNAME to it; bareonly
      // has no records; tlsaonly has only a TLSA record for port 25.
      node_->register_names({
          {"website", json::array({{{"type", "A"}, {"address", "192.0.2.7"}},
                                   {{"type", "AAAA"}, {"address", "2001:db8::1"}},
                                   {{"type", "TLSA"},
                                    {"port", 443},
                                    {"protocol", 6},
                                    {"usage", 3},
                                    {"selector", 1},
                                    {"matchingType", 1},
                                    {"certificate", digest}}})},
          {"aliased", json::array({{{"type", "CNAME"}, {"target", "website."}}})},
          {"bareonly", json::array()},
          {"tlsaonly", json::array({{{"type", "TLSA"},
                                     {"port", 25},
                                     {"protocol", 6},
                                     {"usage", 3},
                                     {"selector", 0},
                                     {"matchingType", 1},
                                     {"certificate", digest}}})},
      });
    } catch (const std::exception& e) {
      // The error is stored rather than thrown from suite setup, so that SetUp can fail each test
      // with it.
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // node_ is deleted before dir_, whose path holds the node's data directory.
    delete node_;
    delete dir_;
    node_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // After the skip for a missing node, a registration error fails the test instead of letting it
    // run against names that were never registered.
    if (!node_) QUORLANE_NEEDS("no development node (qnd) beside the tests");
    ASSERT_EQ(setup_error_, "") << "registering the names failed";
  }
  static ResolveResult resolve(const std::string& name) {
    // Every query waits up to two seconds on the node's DNS port.
    return resolve_full(name, {node_->dns_port(), 2000ms});
  }

  static testing::TempDir* dir_;
  static testing::DevNode* node_;
  static inline std::string setup_error_;
};
testing::TempDir* ResolveAgainstNode::dir_ = nullptr;
testing::DevNode* ResolveAgainstNode::node_ = nullptr;

TEST_F(ResolveAgainstNode, Failures) {
  struct Case {
    const char* name;
    ResolveError expected;
  };
  const Case cases[] = {
      {"nothere", ResolveError::NotRegistered},
      {"bareonly", ResolveError::NoRecords},
      {"tlsaonly", ResolveError::NoWebsite},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.name);
    ASSERT_TRUE(std::holds_alternative<ResolveError>(r)) << c.name;
    EXPECT_EQ(std::get<ResolveError>(r), c.expected) << c.name;
  }
  // Nothing listening where the node is looked for.
  auto r = resolve_full("website", {testing::free_port(), 300ms});
  ASSERT_TRUE(std::holds_alternative<ResolveError>(r));
  EXPECT_EQ(std::get<ResolveError>(r), ResolveError::LookupFailed);
}

TEST_F(ResolveAgainstNode, Answers) {
  auto r = resolve("website");
  ASSERT_TRUE(std::holds_alternative<ResolvedName>(r));
  auto& site = std::get<ResolvedName>(r);
  EXPECT_FALSE(site.cname);
  EXPECT_EQ(site.ipv4, "192.0.2.7");
  // The IPv6 answer is written with all eight groups and no :: shortening.
  EXPECT_EQ(site.ipv6, "2001:db8:0:0:0:0:0:1");
  ASSERT_EQ(site.tlsa.size(), 1u);
  // The hex digest registered as text comes back decoded into raw bytes.
  EXPECT_EQ(site.tlsa[0], (TlsaRecord{3, 1, 1, std::vector<std::uint8_t>(32, 0xaa)}));

  // Case and a trailing dot do not matter to the node.
  auto upper = resolve("WEBSITE.");
  ASSERT_TRUE(std::holds_alternative<ResolvedName>(upper));
  EXPECT_EQ(std::get<ResolvedName>(upper).ipv4, "192.0.2.7");

  auto a = resolve("aliased");
  ASSERT_TRUE(std::holds_alternative<ResolvedName>(a));
  auto& alias = std::get<ResolvedName>(a);
  // The registered target website. comes back without its trailing dot.
  EXPECT_EQ(alias.cname, "website");
  EXPECT_FALSE(alias.ipv4);  // the A query is answered with the CNAME only
  EXPECT_TRUE(alias.tlsa.empty());
}

}  // namespace
}  // namespace quorlane::proxy::dns
