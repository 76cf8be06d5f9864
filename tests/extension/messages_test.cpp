// Request checks: every kind's checks in their order with their exact texts,
// the parameters handed on, and the replies that need no user.
#include "extension/messages.h"

#include <gtest/gtest.h>

#include "ext_support.h"

namespace quorlane {
namespace {
using namespace extension;
using testing::Json;

// Concatenates n copies of s. The table uses it to build messages whose byte count differs from
// their character count: 2730 three-byte sequences plus "ab" come to 2730*3+2 = 8192 bytes and
// pass, while 3000 of them come to 9000 bytes and are refused.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds a signHtlcSpend request that passes every check. Each key in changes overwrites the
// default with its value, and a null value deletes the key instead, so spend({{"feeRate",
// nullptr}}) yields a request with no feeRate at all. An empty changes value leaves all seven
// defaults as they are.
Json spend(Json changes) {
  Json r{{"fundingTxid", std::string(64, 'a')},
         {"fundingVout", 0},
         {"fundingAmount", 1000},
         {"witnessScriptHex", "ab"},
         {"branch", "refund"},
         {"destinationAddress", "qln1dest"},
         {"feeRate", 10}};
  for (auto& [k, v] : changes.items()) {
    // A null value means "drop the field", which is how the table tests missing fields. Passing a
    // JSON null itself as a field value therefore cannot be expressed through this helper.
    if (v.is_null())
      r.erase(k);
    else
      r[k] = v;
  }
  return r;
}

// Gives the parameters that a passing signHtlcSpend request is expected to hand on: the same
// object that spend builds, minus any "type" key. Erasing a key that is not there leaves the
// object unchanged.
Json spend_params(Json changes) {
  Json p = spend(std::move(changes));
  p.erase("type");
  return p;
}

// Each case names a request kind and a request, then either an exact error text or the exact
// parameters handed on. Several cases pin the order of the checks. With fundingTxid bad and
// fundingVout -1 the txid error wins. A 20001-character script fails the hex check because its
// length is odd, while a 20002-character one is valid hex and fails on size. So the fundHtlc size
// limit lies between 20000 and 20002 characters, and the 30000-character signHtlcSpend script
// shows that no such limit applies to that kind.
TEST(CheckRequest, Table) {
  const std::string hex64(64, 'a');
  const std::string bad_branch = "`branch` must be \"claim\" or \"refund\"";
  struct Case {
    std::string type;
    Json request;
    std::string error;  // empty: passes with `params`
    Json params;
  };
  // A double far above the largest uint64 (about 1.8e19). The case that uses it expects
  // fundingAmount to be clamped to that maximum and handed on, not refused.
  const Json big = 1e30;
  // Lessons read from the cases. Kind names match case-sensitively ("Connect" is unknown). sendTx
  // amounts are handed on as floats, while fundingVout 2.0 is handed on as the integer 2.
  // fundingVout accepts 4294967295 and refuses 4294967296. A non-number fundingAmount gets the
  // "(quorls)" text, and a non-integer one gets "positive integer". Empty or non-string optional
  // fields (name, memo, preimageHex) are dropped. Under the refund branch a non-hex preimageHex is
  // still passed through unchecked.
  const std::vector<Case> cases = {
      {"connect", Json::object(), "", Json::object()},
      {"getPublicKey", {{"anything", 1}}, "", Json::object()},
      {"Connect", Json::object(), "unknown request type: Connect", nullptr},
      // sendTx
      {"sendTx", {{"to", "a"}, {"amount", 1}}, "", {{"to", "a"}, {"amount", 1.0}}},
      {"sendTx", {{"to", " "}, {"amount", 0.000001}}, "", {{"to", " "}, {"amount", 0.000001}}},
      {"sendTx", {{"amount", 1}}, "missing `to` field", nullptr},
      {"sendTx", {{"to", 5}, {"amount", 1}}, "missing `to` field", nullptr},
      {"sendTx", {{"to", ""}, {"amount", 1}}, "`to` is empty", nullptr},
      {"sendTx", {{"to", "a"}, {"amount", "1"}}, "`amount` must be a positive number (QLN)", nullptr},
      {"sendTx", {{"to", "a"}, {"amount", 0}}, "`amount` must be a positive number (QLN)", nullptr},
      {"sendTx", {{"to", "a"}, {"amount", -1}}, "`amount` must be a positive number (QLN)", nullptr},
      {"sendTx", {{"to", "a"}}, "`amount` must be a positive number (QLN)", nullptr},
      // signMessage: sizes in bytes, three-byte characters included
      {"signMessage", {{"message", std::string(8192, 'm')}}, "", {{"message", std::string(8192, 'm')}}},
      {"signMessage",
       {{"message", repeat("\xE2\x82\xAC", 2730) + "ab"}},
       "",
       {{"message", repeat("\xE2\x82\xAC", 2730) + "ab"}}},
      {"signMessage", {{"message", std::string(8193, 'm')}}, "message too long (max 8 KB)", nullptr},
      {"signMessage", {{"message", repeat("\xE2\x82\xAC", 3000)}}, "message too long (max 8 KB)", nullptr},
      {"signMessage", {{"message", ""}, {"name", ""}}, "", {{"message", ""}}},
      {"signMessage", {{"message", "hi"}, {"name", "alice"}}, "", {{"message", "hi"}, {"name", "alice"}}},
      {"signMessage", {{"message", "hi"}, {"name", 5}}, "", {{"message", "hi"}}},
      {"signMessage", {{"message", 1}}, "missing `message` field", nullptr},
      // fundHtlc: the hex check comes before the size check
      {"fundHtlc",
       {{"witnessScriptHex", std::string(20000, 'f')}, {"amount", 2}},
       "",
       {{"witnessScriptHex", std::string(20000, 'f')}, {"amount", 2.0}}},
      {"fundHtlc",
       {{"witnessScriptHex", std::string(20002, 'f')}, {"amount", 2}},
       "`witnessScriptHex` is too large",
       nullptr},
      {"fundHtlc",
       {{"witnessScriptHex", std::string(20001, 'f')}, {"amount", 2}},
       "`witnessScriptHex` must be a hex string",
       nullptr},
      {"fundHtlc",
       {{"witnessScriptHex", "abc"}, {"amount", 2}},
       "`witnessScriptHex` must be a hex string",
       nullptr},
      {"fundHtlc",
       {{"witnessScriptHex", ""}, {"amount", 2}},
       "`witnessScriptHex` must be a hex string",
       nullptr},
      {"fundHtlc",
       {{"witnessScriptHex", "0g"}, {"amount", 2}},
       "`witnessScriptHex` must be a hex string",
       nullptr},
      {"fundHtlc", {{"amount", 2}}, "missing `witnessScriptHex` field", nullptr},
      {"fundHtlc",
       {{"witnessScriptHex", "AbCd"}, {"amount", 0}},
       "`amount` must be a positive number (QLN)",
       nullptr},
      {"fundHtlc",
       {{"witnessScriptHex", "AbCd"}, {"amount", 0.5}, {"memo", "m"}},
       "",
       {{"witnessScriptHex", "AbCd"}, {"amount", 0.5}, {"memo", "m"}}},
      {"fundHtlc",
       {{"witnessScriptHex", "AbCd"}, {"amount", 0.5}, {"memo", ""}},
       "",
       {{"witnessScriptHex", "AbCd"}, {"amount", 0.5}}},
      // signHtlcSpend
      {"signHtlcSpend", spend({}), "", spend_params({})},
      {"signHtlcSpend", spend({{"fundingVout", 4294967295u}}), "",
       spend_params({{"fundingVout", 4294967295u}})},
      {"signHtlcSpend", spend({{"fundingVout", 2.0}}), "", spend_params({{"fundingVout", 2}})},
      {"signHtlcSpend", spend({{"fundingVout", 4294967296}}), "`fundingVout` must be a non-negative integer",
       nullptr},
      {"signHtlcSpend", spend({{"fundingVout", -1}}), "`fundingVout` must be a non-negative integer",
       nullptr},
      {"signHtlcSpend", spend({{"fundingVout", 1.5}}), "`fundingVout` must be a non-negative integer",
       nullptr},
      {"signHtlcSpend", spend({{"fundingVout", "1"}}), "`fundingVout` must be a non-negative integer",
       nullptr},
      {"signHtlcSpend", spend({{"fundingAmount", 1.5}}), "`fundingAmount` must be a positive integer",
       nullptr},
      {"signHtlcSpend", spend({{"fundingAmount", 0}}), "`fundingAmount` must be a positive integer", nullptr},
      {"signHtlcSpend", spend({{"fundingAmount", "100"}}),
       "`fundingAmount` must be a positive number (quorls)", nullptr},
      {"signHtlcSpend", spend({{"fundingAmount", nullptr}}),
       "`fundingAmount` must be a positive number (quorls)", nullptr},
      {"signHtlcSpend", spend({{"fundingAmount", big}}), "",
       spend_params({{"fundingAmount", std::numeric_limits<std::uint64_t>::max()}})},
      {"signHtlcSpend", spend({{"fundingTxid", nullptr}}), "missing `fundingTxid`", nullptr},
      {"signHtlcSpend", spend({{"fundingTxid", std::string(63, 'a')}}), "`fundingTxid` must be 64 hex chars",
       nullptr},
      {"signHtlcSpend", spend({{"fundingTxid", std::string(63, 'a') + "g"}, {"fundingVout", -1}}),
       "`fundingTxid` must be 64 hex chars", nullptr},
      {"signHtlcSpend", spend({{"witnessScriptHex", nullptr}}), "missing `witnessScriptHex`", nullptr},
      {"signHtlcSpend", spend({{"witnessScriptHex", "a"}}), "`witnessScriptHex` must be a hex string",
       nullptr},
      {"signHtlcSpend", spend({{"witnessScriptHex", std::string(30000, 'a')}}), "",
       spend_params({{"witnessScriptHex", std::string(30000, 'a')}})},
      {"signHtlcSpend", spend({{"branch", nullptr}}), "missing `branch`", nullptr},
      {"signHtlcSpend", spend({{"branch", 1}}), "missing `branch`", nullptr},
      {"signHtlcSpend", spend({{"branch", "Claim"}}), bad_branch, nullptr},
      {"signHtlcSpend", spend({{"branch", "claim"}}), "claim branch requires `preimageHex` (64 hex chars)",
       nullptr},
      {"signHtlcSpend", spend({{"branch", "claim"}, {"preimageHex", std::string(63, 'b')}}),
       "claim branch requires `preimageHex` (64 hex chars)", nullptr},
      {"signHtlcSpend", spend({{"branch", "claim"}, {"preimageHex", ""}}),
       "claim branch requires `preimageHex` (64 hex chars)", nullptr},
      {"signHtlcSpend", spend({{"branch", "claim"}, {"preimageHex", hex64}}), "",
       spend_params({{"branch", "claim"}, {"preimageHex", hex64}})},
      {"signHtlcSpend", spend({{"preimageHex", "not hex at all"}}), "",
       spend_params({{"preimageHex", "not hex at all"}})},
      {"signHtlcSpend", spend({{"preimageHex", ""}}), "", spend_params({})},
      {"signHtlcSpend", spend({{"destinationAddress", nullptr}}), "missing `destinationAddress`", nullptr},
      {"signHtlcSpend", spend({{"destinationAddress", ""}}), "`destinationAddress` is empty", nullptr},
      {"signHtlcSpend", spend({{"feeRate", 0}}), "`feeRate` must be a positive integer", nullptr},
      {"signHtlcSpend", spend({{"feeRate", 1.5}}), "`feeRate` must be a positive integer", nullptr},
      {"signHtlcSpend", spend({{"feeRate", "1"}}), "`feeRate` must be a positive integer", nullptr},
      {"signHtlcSpend", spend({{"feeRate", nullptr}}), "`feeRate` must be a positive integer", nullptr},
  };
  // The origin passed is non-empty in every case, so each outcome here comes from the request
  // checks alone.
  for (const auto& c : cases) {
    // The dump is cut to 200 characters because some requests carry strings 20000 or more
    // characters long.
    SCOPED_TRACE(c.type + " " + c.request.dump().substr(0, 200));
    auto r = check_request(c.request, c.type, "https://site.example");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->kind, c.type);
      // nlohmann's equality treats 1 and 1.0 as equal. That is why the dump comparison on the next
      // line is needed to tell an integer from a float.
      EXPECT_EQ(r->params, c.params);
      EXPECT_EQ(r->params.dump(), c.params.dump());  // float stays float, integer stays integer
    } else {
      // ASSERT ends the whole test at the first failing case. The trace above names the case that
      // failed.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// An empty origin is refused with "missing origin" even though the sendTx body is valid, so the
// origin is checked before any request field. The loop then maps each kind to the event name that
// announces it.
TEST(CheckRequest, OriginIsCheckedFirstAndEventsAreNamed) {
  auto r = check_request(Json{{"to", "a"}, {"amount", 1}}, "sendTx", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "missing origin");
  const std::vector<std::pair<std::string, std::string>> events = {
      {"connect", "ext://request"},
      {"getPublicKey", "ext://swap-pubkey-request"},
      {"sendTx", "ext://tx-request"},
      {"signMessage", "ext://sign-request"},
      {"fundHtlc", "ext://htlc-fund-request"},
      {"signHtlcSpend", "ext://htlc-spend-request"}};
  // One object carries the fields that sendTx, signMessage and fundHtlc need, all at once. Extra
  // fields do not make a kind fail, and connect and getPublicKey pass with it too. signHtlcSpend
  // needs its own full request.
  const Json valid = {{"to", "a"}, {"amount", 1}, {"message", "m"}, {"witnessScriptHex", "ab"}};
  for (const auto& [type, event] : events) {
    Json req = type == "signHtlcSpend" ? spend({}) : valid;
    auto h = check_request(req, type, "o");
    ASSERT_TRUE(h.ok()) << type << ": " << h.error();
    EXPECT_EQ(h->event, event);
  }
}

// Replies that come without the user: nothing is emitted and the focus is untouched.
TEST(ProcessMessage, RepliesWithoutTheUser) {
  testing::TempDir home;
  testing::Wallet w(home.path());
  auto focus = std::make_shared<testing::RecordingFocus>();
  install_focus_handover(focus);
  // Lenient read: a number among the origins and a wrongly typed key do not matter.
  testing::write_text(w.app().ctx.settings_file(),
                      R"({"approvedOrigins":[1,"https://ok.example"],"proxyEnabled":"yes"})");

  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"{", R"({"error":"invalid json frame"})"},
      {"{\"type\":\"info\"} x", R"({"error":"invalid json frame"})"},
      {std::string("{\"type\":\"info\"}\0{\"x\":1}", 23), R"({"error":"invalid json frame"})"},
      {std::string("{\"type\":\"info\"}\0", 16), R"({"error":"invalid json frame"})"},
      {std::string("{\"type\":\"in\0fo\"}", 16), R"({"error":"invalid json frame"})"},
      {"{\"type\":\"info\",\"origin\":\"\xff\"}", R"({"error":"invalid json frame"})"},
      {R"({"type":"info"})", testing::info_reply(false)},
      {R"({"type":"info","origin":"https://ok.example"})", testing::info_reply(true)},
      {R"({"type":"info","origin":"https://OK.example"})", testing::info_reply(false)},
      {R"({"type":"Info"})", R"({"error":"unknown request type: Info"})"},
      {R"({"origin":"https://ok.example"})", R"({"error":"unknown request type: "})"},
      {R"({"type":5})", R"({"error":"unknown request type: "})"},
      {"[1,2]", R"({"error":"unknown request type: "})"},
      {R"({"type":"sendTx","to":"a","amount":1})", R"({"error":"missing origin"})"},
      {R"({"type":"connect","origin":7})", R"({"error":"missing origin"})"},
      {R"({"type":"sendTx","origin":"https://ok.example","to":"a","amount":"1"})",
       R"j({"error":"`amount` must be a positive number (QLN)"})j"},
      {R"({"type":"signHtlcSpend","origin":"https://ok.example","branch":"x"})",
       R"({"error":"missing `fundingTxid`"})"},
      // Numbers too large for a double are still JSON: the number checks answer.
      {R"({"type":"sendTx","origin":"https://ok.example","to":"a","amount":1e400})",
       R"j({"error":"`amount` must be a positive number (QLN)"})j"},
      {R"({"type":"fundHtlc","origin":"https://ok.example","witnessScriptHex":"ab","amount":-1E+400})",
       R"j({"error":"`amount` must be a positive number (QLN)"})j"},
      {R"({"type":"signHtlcSpend","origin":"https://ok.example","fundingTxid":")" + std::string(64, 'a') +
           R"(","fundingVout":0,"fundingAmount":)" + std::string(400, '9') + "}",
       R"j({"error":"`fundingAmount` must be a positive number (quorls)"})j"},
      {R"({"type":"sendTx","origin":"https://other.example","to":"1e400 \" 1e400","amount":1e400})",
       R"j({"error":"`amount` must be a positive number (QLN)"})j"},
      {R"({"type":"sendTx","origin":"https://other.example","to":"1e400","amount":1,"x":1e400})",
       R"j({"error":"origin not connected — call window.quorlane.connect() first"})j"},
      {R"({"type":"info","x":1e400} x)", R"({"error":"invalid json frame"})"},
      {R"({"type":"info","x":1e-400})", testing::info_reply(false)},
      {R"({"type":"sendTx","origin":"https://other.example","to":"a","amount":1})",
       R"j({"error":"origin not connected — call window.quorlane.connect() first"})j"},
      {R"({"type":"getPublicKey","origin":"https://other.example"})",
       R"j({"error":"origin not connected — call window.quorlane.connect() first"})j"},
  };
  // Each body goes through the whole message path, and the reply is compared as serialized text,
  // so key order and number formatting count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(process_ipc_message(c.body, w.app()).dump(), c.reply);
  }
  // All of these replies come without the user: no shell event was emitted for any of them.
  EXPECT_TRUE(w.shell().events().empty());
  EXPECT_TRUE(focus->calls().empty());
  install_focus_handover(nullptr);
}

}  // namespace
}  // namespace quorlane
