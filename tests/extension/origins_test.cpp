// The lenient approved-origins reader and the connect address lookup against
// a stand-in node on the main RPC port.
#include "extension/origins.h"

#include <gtest/gtest.h>

#include <cctype>
#include <future>

#include "core/settings.h"
#include "ext_support.h"
#include "support/child.h"

namespace quorlane {
namespace {
using namespace extension;
using testing::invoke;
using testing::Json;

// Builds a JSON array nested depth levels deep. Inside an object, deep(64) reaches level 65, one
// past the 64-level bound named in the decode error.
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Only string entries of an array-valued approvedOrigins count. They keep their order and
// duplicates. A missing file, text that is not JSON, a top-level array, a non-array value or a
// mistyped sibling key each yield either no origins or leave the strings unaffected.
TEST(ApprovedOrigins, LenientRead) {
  testing::TempDir home;
  const auto base = home.path() / ".quorlane";
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::vector<std::string> origins;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"not json", {}},
      {"[]", {}},
      {R"({"approvedOrigins":"https://a"})", {}},
      {R"({"approvedOrigins":[1,"https://a",null,"https://b","https://a"],"port":"nope"})",
       {"https://a", "https://b", "https://a"}},
      {R"({"host":7,"approvedOrigins":["x"]})", {"x"}},
      // Nested past the bound anywhere, the file does not read: no origin counts as approved.
      {R"({"approvedOrigins":["x"],"y":)" + deep(64) + "}", {}},
      {deep(70000), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<none>"));
    // The file is removed before every case so that the no-file case does not read the previous
    // case's contents. Removing a file that does not exist is not an error.
    std::filesystem::remove(base / "settings.json");
    if (c.file) testing::write_text(base / "settings.json", *c.file);
    EXPECT_EQ(approved_origins(base), c.origins);
  }
}

// Members initialize in declaration order: home before w, because w uses home's path, and w before
// node, because node listens on w's node RPC port. Reordering the declarations would use members
// before they are built. The active wallet is set so that lookups do not wait for one.
class AddressLookup : public ::testing::Test {
 protected:
  AddressLookup() : w(home.path()), node(w.app().ctx.ports.node_rpc) {
    w.app().ctx.timings.ext_address_wait = Millis(2000);
    w.app().state.active_wallet.set("primary");
  }
  testing::TempDir home;
  testing::Wallet w;
  testing::FixtureNode node;
};

TEST_F(AddressLookup, NodeRepliesTable) {
  struct Case {
    std::string body;
    std::string reply;  // a prefix when it ends in '*'
  };
  // A string error message is reported even when a result is present. A non-string message is
  // ignored, and the address is returned. An empty or blank message falls back to a text naming
  // the call, and the code when one is given.
  const std::vector<Case> cases = {
      {R"({"result":{"address":"qln1abc","balance":5},"error":null,"id":1})",
       R"({"address":"qln1abc","origin":"https://site.example"})"},
      {R"({"result":{"address":"qln1abc"},"error":{"code":-18,"message":"Wallet not found"}})",
       R"({"error":"wallet RPC failed: Wallet not found"})"},
      {R"({"result":{"address":"qln1abc"},"error":{"message":5}})",
       R"({"address":"qln1abc","origin":"https://site.example"})"},
      {R"({"result":{},"error":null})", R"({"error":"wallet RPC failed: getwalletinfo: no address field"})"},
      {R"({"result":{"address":7}})", R"({"error":"wallet RPC failed: getwalletinfo: no address field"})"},
      {R"([1,2])", R"({"error":"wallet RPC failed: getwalletinfo: no address field"})"},
      {"<html>401 Unauthorized</html>", R"({"error":"wallet RPC failed: decode: *)"},
      {"", R"({"error":"wallet RPC failed: decode: *)"},
      {R"({"result":)" + deep(64) + "}",
       R"({"error":"wallet RPC failed: decode: nested deeper than 64 levels"})"},
      // An error without words still says what failed.
      {R"({"error":{"message":""}})",
       R"({"error":"wallet RPC failed: getwalletinfo failed with no message"})"},
      {R"({"error":{"code":-4,"message":" "}})",
       R"({"error":"wallet RPC failed: getwalletinfo failed with code -4 and no message"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    node.reply_with(c.body);
    const std::string got = address_value(w.app(), "https://site.example").dump();
    // Decode errors end in the parser's own wording, so only the part before the '*' is compared.
    if (c.reply.back() == '*')
      EXPECT_EQ(got.substr(0, c.reply.size() - 1), c.reply.substr(0, c.reply.size() - 1)) << got;
    else
      EXPECT_EQ(got, c.reply);
  }
  // The node saw exactly one request per case. The first one shows the call's shape: a POST to "/"
  // with getwalletinfo and the active wallet's name in the body.
  auto seen = node.seen();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].path, "/");
  EXPECT_EQ(seen[0].body, R"({"id":1,"method":"getwalletinfo","params":[],"wallet":"primary"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
}

// The settings point to another loopback host and port and carry their own key. The requests still
// reach the fixture on the main port, and the settings key is never sent.
TEST_F(AddressLookup, MainCookieOnlyAndSettingsIgnored) {
  node.reply_with(R"({"result":{"address":"qln1abc"}})");
  // Settings that point somewhere else (still loopback) and carry their own key.
  const auto elsewhere = testing::free_port();
  {
    auto s = w.app().state.settings.lock();
    s->host = "127.0.0.2";
    s->port = elsewhere;
    s->apiKey = "settings-key";
    ASSERT_TRUE(save_settings(w.app().ctx.base_dir, *s));
  }
  ASSERT_TRUE(current_address(w.app(), "primary").ok());
  testing::write_text(cookie_path_for(w.app().ctx.base_dir, "main"), "  cookie-secret\n");
  ASSERT_TRUE(current_address(w.app(), "primary").ok());
  testing::write_text(cookie_path_for(w.app().ctx.base_dir, "main"), " \n");
  ASSERT_TRUE(current_address(w.app(), "primary").ok());
  auto seen = node.seen();
  ASSERT_EQ(seen.size(), 3u);
  // No cookie file means no Authorization header. A cookie of "  cookie-secret\n" is trimmed and
  // sent as Basic credentials. A cookie that is only whitespace counts as none.
  EXPECT_EQ(seen[0].authorization, std::nullopt);
  EXPECT_EQ(seen[1].authorization, std::optional<std::string>("Basic eDpjb29raWUtc2VjcmV0"));
  EXPECT_EQ(seen[2].authorization, std::nullopt);
}

TEST_F(AddressLookup, UnreachableNode) {
  // A fresh free port with nothing listening on it, so the connection itself fails.
  w.app().ctx.ports.node_rpc = testing::free_port();
  auto r = current_address(w.app(), "primary");
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 is a starts-with test. address_value wraps the bare "send: " error from
  // current_address in the "wallet RPC failed: " prefix.
  EXPECT_EQ(r.error().rfind("send: ", 0), 0u) << r.error();
  EXPECT_EQ(address_value(w.app(), "o")["error"].get<std::string>().rfind("wallet RPC failed: send: ", 0),
            0u);
}

TEST_F(AddressLookup, WaitsForTheWalletToOpen) {
  node.reply_with(R"({"result":{"address":"qln1late"}})");
  w.app().state.active_wallet.set(std::nullopt);
  // With no active wallet the lookup blocks, so it runs on another thread while this thread opens
  // a wallet 500 ms later.
  auto reply = std::async(std::launch::async, [&] { return address_value(w.app(), "https://site.example"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the page opens a wallet a little later
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(invoke(w.app(), "set_active_wallet", {{"name", "late"}}).ok());
  EXPECT_EQ(reply.get().dump(), R"({"address":"qln1late","origin":"https://site.example"})");
  // The reply arrives within 600 ms of the wallet opening, well before the 2000 ms limit, so the
  // lookup is woken by the change rather than by its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(600));
  EXPECT_EQ(node.seen().back().body, R"({"id":1,"method":"getwalletinfo","params":[],"wallet":"late"})");

  // Nobody opens one: the wait ends after ext_address_wait.
  w.app().ctx.timings.ext_address_wait = Millis(300);
  ASSERT_TRUE(invoke(w.app(), "set_active_wallet", {{"name", nullptr}}).ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(address_value(w.app(), "o").dump(),
            R"({"error":"no wallet selected — open a wallet in the Quorlane app and try again"})");
  // With no wallet ever opened, the error comes only after the full 300 ms wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace quorlane

namespace quorlane {
namespace {
using namespace extension;
using testing::Json;

// The development node on the test's ports, with its cookie in the wallet's data directory.
class DevNode {
 public:
  // Starts the development node with its data directory and both ports taken from the context and
  // with no peers. Its cookie therefore lands where cookie_path_for(base_dir, "main") looks for
  // it.
  explicit DevNode(const RuntimeContext& ctx)
      : child_({(testing::bin_dir() / "qnd").string(), "--log-level", "error", "--datadir",
                ctx.node_data_dir().string(), "--rpc-port", std::to_string(ctx.ports.node_rpc), "--dns-port",
                std::to_string(ctx.ports.node_dns), "--peers", "0"},
               errors_only()) {}
  bool running() { return child_.running(); }

 private:
  // Only its errors reach the test's output.
  static testing::ChildOptions errors_only() {
    testing::ChildOptions o;
    o.err = testing::Stdio::inherit();
    return o;
  }
  testing::Child child_;
};

// Posts one JSON-RPC body with Basic auth, using user "x" and the given key. It returns null when
// the request cannot be sent. Parsing without exceptions turns a body that is not JSON into a
// discarded value, whose is_object() and contains() are false.
Json node_call(const Application& app, const std::string& key, const Json& body) {
  httplib::Client c("127.0.0.1", app.ctx.ports.node_rpc);
  c.set_basic_auth("x", key.c_str());
  auto res = c.Post("/", body.dump(), "application/json");
  if (!res) return nullptr;
  return Json::parse(res->body, nullptr, false);
}

TEST(AddressLookupNode, DevelopmentNode) {
  // The test is skipped, not failed, when the build has no node binary.
  if (!std::filesystem::exists(testing::bin_dir() / "qnd"))
    QUORLANE_NEEDS("no development node in this build");
  testing::TempDir home;
  testing::Wallet w(home.path());
  DevNode node(w.app().ctx);
  ASSERT_TRUE(node.running());
  const auto cookie = cookie_path_for(w.app().ctx.base_dir, "main");
  std::string key;
  // Polls for up to 15 seconds until the cookie exists and the node answers listwallets with a
  // JSON object. Trailing whitespace is stripped from the cookie before it is used as the key.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        key = testing::read_text(cookie);
        while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
        return !key.empty() &&
               node_call(w.app(), key, {{"id", 1}, {"method", "listwallets"}, {"params", Json::array()}})
                   .is_object();
      },
      std::chrono::seconds(15)));
  // The wallet has to exist on the node before getwalletinfo can report its address.
  ASSERT_TRUE(node_call(w.app(), key, {{"id", 1}, {"method", "createwallet"}, {"params", {"primary"}}})
                  .contains("result"));
  const Json info =
      node_call(w.app(), key,
                {{"id", 1}, {"method", "getwalletinfo"}, {"params", Json::array()}, {"wallet", "primary"}});
  const std::string address = info["result"]["address"];
  ASSERT_FALSE(address.empty());

  w.app().state.active_wallet.set("primary");
  EXPECT_EQ(address_value(w.app(), "https://site.example"),
            (Json{{"address", address}, {"origin", "https://site.example"}}));
  w.app().state.active_wallet.set("ghost");
  // For a wallet the node does not know, the node's own error message is passed through after the
  // "wallet RPC failed: " prefix.
  EXPECT_EQ(address_value(w.app(), "o"), (Json{{"error", "wallet RPC failed: wallet \"ghost\" not found"}}));
  // Without the main cookie the node refuses with an empty body, which is no JSON.
  std::filesystem::rename(cookie, cookie.string() + ".moved");
  w.app().state.active_wallet.set("primary");
  // With the cookie renamed away the lookup sends no credentials, so the refusal fails to decode
  // as JSON.
  const std::string refused = address_value(w.app(), "o")["error"];
  EXPECT_EQ(refused.rfind("wallet RPC failed: decode: ", 0), 0u) << refused;
}

}  // namespace
}  // namespace quorlane
