// Inputs that once crashed the development node, threw out of its request
// handler or made it convert a number that does not fit (undefined behaviour):
// each is refused cleanly, as a JSON-RPC error or an unreadable state file.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "tx.h"

namespace qnd::testing {
namespace {

namespace fs = std::filesystem;
using quorlane::testing::read_text;
using quorlane::testing::write_text;

std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string regression(const std::string& name) {
  return read_text(fs::path(QUORLANE_DEVNODE_REGRESSIONS) / name);
}

// The reply must be JSON (so valid UTF-8) holding an error with the given code.
void expect_error(Node& node, const std::string& body, int code, const std::string& what) {
  const std::string text = handle_rpc_body(node, body);
  json reply = json::parse(text, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << what << ": " << text;
  EXPECT_EQ(reply["error"]["code"], code) << what << ": " << text;
  EXPECT_TRUE(reply["error"]["message"].is_string()) << what;
  EXPECT_FALSE(reply.contains("result")) << what;
}

TEST(DevnodeRegressions, RequestsWithBadBytesOrNumbersGetJsonRpcErrors) {
  InProcessNode f;
  const std::string address = f.wallet("w");
  const std::string pstx_1e19 = hex(to_bytes(regression("pstx_value_1e19.json")));
  struct Row {
    std::string what, body;
    int code;
  };
  const Row rows[] = {
      {"the byte 0xFF", regression("rpc_invalid_utf8_parse_error.bin"), -32700},
      {"bytes that are not UTF-8 inside a string", "{\"method\":\"x\xC3\x28\"}", -32700},
      {"a block count of 1e300", regression("rpc_integer_float_cast.json"), -32602},
      {"a transaction value of 1e19", regression("rpc_decoderawtransaction_1e19.json"), -32602},
      {"a block count of -1e300", R"({"method":"generatetoaddress","params":[-1e300,")" + address + "\"]}",
       -32602},
      {"a block count of 2^64-1",
       R"({"method":"generatetoaddress","params":[18446744073709551615,")" + address + "\"]}", -32602},
      {"a block count of 2.5", R"({"method":"generatetoaddress","params":[2.5,")" + address + "\"]}", -32602},
      {"a transaction value of 1e19 to combine",
       R"({"method":"combinetx","params":[[")" + pstx_1e19 + "\",\"" + pstx_1e19 + "\"]]}", -32602},
  };
  for (const Row& r : rows) expect_error(*f.node, r.body, r.code, r.what);
  EXPECT_EQ(f.height(), 0);
  // Whole floats in range still count as the integers they are.
  json ok = json::parse(
      handle_rpc_body(*f.node, R"({"method":"generatetoaddress","params":[2.0,")" + address + "\"]}"));
  EXPECT_EQ(ok["result"].size(), 2u) << ok.dump();
}

TEST(DevnodeRegressions, NumbersThatDoNotFitAreRefusedForEveryTargetType) {
  struct Row {
    json value;
    bool fits_int, fits_u32, fits_i64;
  };
  const Row rows[] = {
      {json(0), true, true, true},
      {json(-1), true, false, true},
      {json(2147483647), true, true, true},
      {json(2147483648LL), false, true, true},
      {json(4294967296LL), false, false, true},
      {json(9223372036854775807LL), false, false, true},
      {json(18446744073709551615ULL), false, false, false},
      {json(9223372036854775808.0), false, false, false},
      {json(-9223372036854775808.0), false, false, true},
      {json(1e19), false, false, false},
      {json(1e300), false, false, false},
      {json(-1e300), false, false, false},
      {json(3.0), true, true, true},
      {json(0.5), false, false, false},
      {json("7"), false, false, false},
  };
  for (const Row& r : rows) {
    auto fits = [&](auto convert) {
      try {
        convert();
        return true;
      } catch (const BadNumber&) {
        return false;
      }
    };
    EXPECT_EQ(fits([&] { checked_integer<int>(r.value, "n"); }), r.fits_int) << r.value.dump();
    EXPECT_EQ(fits([&] { checked_integer<std::uint32_t>(r.value, "n"); }), r.fits_u32) << r.value.dump();
    EXPECT_EQ(fits([&] { checked_integer<std::int64_t>(r.value, "n"); }), r.fits_i64) << r.value.dump();
  }
}

// A state file with a number that does not fit is unreadable: the chain is set
// aside, a wallet is skipped with a log line, and the node starts and answers.
TEST(DevnodeRegressions, StateFilesWithBadNumbersOrKeysAreUnreadableNotFatal) {
  const std::string tx_1e19 = regression("pstx_value_1e19.json");
  struct Row {
    std::string what, chain, wallet;
  };
  auto wallet_with_secret = [](const std::string& secret) {
    return R"({"name":"w","type":"regular","pool":[")" + std::string(64, 'a') + R"("],"next":1,"account":")" +
           std::string(64, 'b') + R"(","swap":")" + std::string(64, 'c') +
           R"(","m":1,"keys":[],"bids":{},"secret":)" + secret + "}";
  };
  // Copied, a secret this deep overflows the stack at start; printed indented on
  // the next save, one of 10,000 levels took a hundred megabytes.
  const Row rows[] = {
      {"a wallet whose secret is nested 200,000 deep", "", wallet_with_secret(deep(200000))},
      {"a wallet whose secret is nested 10,000 deep", "", wallet_with_secret(deep(10000))},
      {"a wallet whose secret is nested past the bound", "", wallet_with_secret(deep(64))},
      {"a chain nested 200,000 deep", R"({"version":1,"network":"main","blocks":)" + deep(200000) + "}", ""},
      {"a mempool transaction worth 1e19",
       R"({"version":1,"network":"main","blocks":[],"mempool":[{"tx":)" + tx_1e19 + R"(,"time":0}]})", ""},
      {"a block time of 1e300", R"({"version":1,"network":"main","blocks":[{"height":1e300}],"mempool":[]})",
       ""},
      {"a version of 1e300", R"({"version":1e300,"network":"main","blocks":[],"mempool":[]})", ""},
      {"a wallet whose swap key is not hex", "", regression("wallet_min_swap.json")},
      {"a wallet whose account key is not hex", "", regression("wallet_min_account.json")},
      {"a wallet with a bid of 1e19", "",
       R"({"name":"w","type":"regular","pool":[")" + std::string(64, 'a') + R"("],"next":1,"account":")" +
           std::string(64, 'b') + R"(","swap":")" + std::string(64, 'c') +
           R"(","m":1,"keys":[],"bids":{"x":1e19},"secret":{}})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    InProcessNode f;
    const fs::path data = f.dir.path() / "qnd-data";
    if (!r.chain.empty()) write_text(data / "chain.json", r.chain);
    if (!r.wallet.empty()) write_text(data / "wallets" / "w" / "wallet.json", r.wallet);
    f.node = std::make_unique<Node>(f.node->opts);
    ASSERT_TRUE(f.node->open());
    if (!r.chain.empty()) {
      EXPECT_TRUE(fs::exists(data / "chain.json.bad"));
    }
    EXPECT_EQ(f.height(), 0);
    EXPECT_EQ(f.call("listwallets"), json::array());
    expect_error(*f.node, R"({"method":"getwalletinfo","params":[],"wallet":"w"})", -18, "getwalletinfo");
  }
}

// The folder a wallet lives in names it: the name its file holds never decides
// where the wallet is saved.
TEST(DevnodeRegressions, AWalletIsSavedInItsOwnFolderWhateverItsFileSays) {
  InProcessNode f;
  f.wallet("w");
  const fs::path data = f.dir.path() / "qnd-data";
  const fs::path file = data / "wallets" / "w" / "wallet.json";
  json j = json::parse(read_text(file));
  const std::string absolute = (f.dir.path() / "abs").string();
  for (const std::string& name : {std::string("../../x"), absolute, std::string("other")}) {
    SCOPED_TRACE(name);
    j["name"] = name;
    write_text(file, j.dump());
    f.node = std::make_unique<Node>(f.node->opts);
    ASSERT_TRUE(f.node->open());
    EXPECT_EQ(f.call("listwallets"), json::array({"w"}));
    (void)f.call("getnewaddress", json::array(), "w");
    EXPECT_FALSE(fs::exists(f.dir.path() / "x"));
    EXPECT_FALSE(fs::exists(data / "wallets" / "other"));
    EXPECT_EQ(json::parse(read_text(file))["name"], "w");
    EXPECT_EQ(json::parse(read_text(file))["next"], j["next"].get<int>() + 1);
  }
  EXPECT_FALSE(fs::exists(absolute));
}

// A sealed secret opens to whatever its box holds: one nested past the bound is
// an unlock that fails, not a node that falls over on its next use.
TEST(DevnodeRegressions, ASealedSecretNestedDeeplyIsAFailedUnlock) {
  InProcessNode f;
  f.wallet("w");
  const fs::path file = f.dir.path() / "qnd-data" / "wallets" / "w" / "wallet.json";
  json j = json::parse(read_text(file));
  j.erase("secret");
  j["box"] = seal("pw", deep(200000), Wallet::kKdfIterations);
  write_text(file, j.dump());
  f.node = std::make_unique<Node>(f.node->opts);
  ASSERT_TRUE(f.node->open());
  EXPECT_EQ(f.fails("walletpassphrase", {"pw", 60}, "w"),
            "the wallet's sealed secret is unreadable: nested deeper than 64 levels");
  EXPECT_EQ(f.fails("getwalletsecret", json::array(), "w"), "wallet is locked");
}

}  // namespace
}  // namespace qnd::testing
