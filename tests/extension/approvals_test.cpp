// Requests waiting for the user: events to the page, the page's decisions
// turned into replies, time-outs, emit failures and the approved-origin list.
#include "extension/approvals.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/settings.h"
#include "ext_support.h"
#include "extension/messages.h"

namespace quorlane {
namespace {
using namespace extension;
using testing::invoke;
using testing::Json;

// Origin that most requests claim; most tests put it on the approved list with w.approve before
// sending anything.
constexpr const char* kSite = "https://site.example";

// Each test gets a fresh temporary home and wallet. install_focus_handover is a free call, so the
// destructor passes nullptr to leave no recorder from this fixture in place for the next test.
class Approvals : public ::testing::Test {
 protected:
  Approvals() : w(home.path()) {
    // A request waits this long for the page's decision before replying "approval request timed
    // out". Three seconds leaves the tests time to resolve; ResolvingTwiceOrLateFails lowers it to
    // 150 ms to force the time-out.
    w.app().ctx.timings.ext_request_wait = Millis(3000);
    w.app().ctx.timings.ext_address_wait = Millis(100);
    install_focus_handover(focus);
  }
  ~Approvals() override { install_focus_handover(nullptr); }

  // Sends a request as the extension would, on a thread of its own.
  std::future<Json> request(Json body) {
    // process_ipc_message blocks until the page resolves the request or the wait runs out, so it
    // needs its own thread while the test thread calls resolve. The body is dumped to text before
    // capture, so the thread owns its copy.
    return std::async(std::launch::async,
                      [this, text = body.dump()] { return process_ipc_message(text, w.app()); });
  }
  // Takes args by value and adds the id, then runs the same command the page would; on success the
  // command's result is JSON null.
  CommandResult resolve(const std::string& id, Json args) {
    args["id"] = id;
    return invoke(w.app(), "resolve_ext_request", args);
  }
  // Reads the settings file from disk rather than the in-memory copy, so tests can tell what was
  // saved from what is only held in memory.
  std::vector<std::string> file_origins() { return load_settings(w.app().ctx.base_dir).approvedOrigins; }

  testing::TempDir home;
  // Members are built in declaration order, and w's constructor uses home.path(), so home must
  // stay declared above w.
  testing::Wallet w;
  // Records each focus call; every request that waits adds "capture", "front" and "restore".
  std::shared_ptr<testing::RecordingFocus> focus = std::make_shared<testing::RecordingFocus>();
};

TEST_F(Approvals, DecisionsBecomeReplies) {
  w.approve({kSite});
  struct Case {
    Json args;  // approve, result, error
    std::string reply;
  };
  // When approving, a result becomes the reply; a null result on a non-connect request gives the
  // internal error. When denying, the result is ignored and the error string is the reply, even
  // when empty; a null or absent error becomes "user denied".
  const std::vector<Case> cases = {
      {{{"approve", true}, {"result", {{"txid", "ab"}}}, {"error", nullptr}}, R"({"txid":"ab"})"},
      {{{"approve", true}, {"result", nullptr}, {"error", "ignored"}},
       R"({"error":"internal: frontend sent bare approve for non-connect request"})"},
      {{{"approve", true}, {"result", {1, 2}}}, "[1,2]"},
      {{{"approve", false}, {"result", {{"txid", "ab"}}}, {"error", "no thanks"}},
       R"({"error":"no thanks"})"},
      {{{"approve", false}, {"error", ""}}, R"({"error":""})"},
      {{{"approve", false}, {"error", nullptr}}, R"({"error":"user denied"})"},
      {{{"approve", false}}, R"({"error":"user denied"})"},
  };
  // The shell keeps every event, so wait_event(++n) waits for the event of the request sent in
  // this round.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = request({{"type", "sendTx"}, {"origin", kSite}, {"to", "qln1to"}, {"amount", 1.5}});
    auto event = w.wait_event(++n);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->window, "main");
    EXPECT_EQ(event->event, "ext://tx-request");
    const std::string id = event->payload.value("id", "");
    // The page sees the request's "type" as "kind", with keys in sorted order: amount, id, kind,
    // origin, to.
    EXPECT_EQ(event->text, R"({"amount":1.5,"id":")" + id + R"(","kind":"sendTx","origin":")" + kSite +
                               R"(","to":"qln1to"})");
    auto r = resolve(id, c.args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(reply.get().dump(), c.reply);
    // Resolving removes the pending entry, which is why a second answer to the same id fails.
    EXPECT_FALSE(EXT_REQUESTS.contains(id));
  }
  // Every request that waited raised the wallet and gave the focus back.
  EXPECT_EQ(focus->calls().size(), 3 * cases.size());
  EXPECT_EQ(focus->calls()[0], "capture");
  EXPECT_EQ(focus->calls()[1], "front");
  EXPECT_EQ(focus->calls()[2], "restore");
}

TEST_F(Approvals, ResolvingTwiceOrLateFails) {
  w.approve({kSite});
  auto reply = request({{"type", "getPublicKey"}, {"origin", kSite}});
  auto event = w.wait_event(1);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "ext://swap-pubkey-request");
  const std::string id = event->payload["id"];
  ASSERT_TRUE(resolve(id, {{"approve", true}, {"result", {{"pubkey", "02ab"}}}}).ok());
  auto again = resolve(id, {{"approve", false}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "no such pending request");
  EXPECT_EQ(reply.get().dump(), R"({"pubkey":"02ab"})");

  // Time-out: the entry goes away and a later answer finds nothing.
  w.app().ctx.timings.ext_request_wait = Millis(150);
  auto late = request({{"type", "signMessage"}, {"origin", kSite}, {"message", "hello"}});
  event = w.wait_event(2);
  ASSERT_TRUE(event);
  // get() blocks for about 150 ms until the time-out reply arrives. Only then is the late answer
  // sent, and it finds no entry.
  EXPECT_EQ(late.get().dump(), R"({"error":"approval request timed out"})");
  auto r = resolve(event->payload["id"], {{"approve", true}, {"result", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no such pending request");
  // "ext-0-0" can never be issued, because fresh_id's first field starts with a non-zero digit, so
  // this tests an id that was never pending.
  EXPECT_EQ(invoke(w.app(), "resolve_ext_request", {{"id", "ext-0-0"}, {"approve", true}}).error(),
            "no such pending request");
}

TEST_F(Approvals, ConnectApprovalAddsTheOriginOnce) {
  // Neither origin is approved yet, so both connects raise an event and wait side by side.
  auto first = request({{"type", "connect"}, {"origin", kSite}});
  auto second = request({{"type", "connect"}, {"origin", kSite}});
  ASSERT_TRUE(w.wait_event(2));
  auto events = w.shell().events();
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "ext://request");
    // Written for the page in this order: id, origin, kind.
    EXPECT_EQ(e.text, R"({"id":")" + e.payload.value("id", "") + R"(","origin":")" + kSite +
                          R"(","kind":"connect"})");
  }
  // A result given with the approval is the reply, and the origin is still added.
  ASSERT_TRUE(resolve(events[0].payload["id"], {{"approve", true}, {"result", {{"address", "given"}}}}).ok());
  EXPECT_EQ(file_origins(), std::vector<std::string>{kSite});
  // Takes a snapshot of the file so the test can check that approving an already listed origin
  // neither adds a duplicate nor rewrites the file.
  auto before = testing::read_text(w.app().ctx.settings_file());
  ASSERT_TRUE(resolve(events[1].payload["id"], {{"approve", true}, {"result", nullptr}}).ok());
  EXPECT_EQ(w.app().state.settings.copy().approvedOrigins, std::vector<std::string>{kSite});
  EXPECT_EQ(testing::read_text(w.app().ctx.settings_file()), before);

  // The two threads race, so events[0] may belong to either request. Sorting fixes the order, and
  // '{"a' sorts before '{"e'.
  std::vector<std::string> replies = {first.get().dump(), second.get().dump()};
  std::sort(replies.begin(), replies.end());
  // A bare approval looks the address up; no wallet is open here.
  EXPECT_EQ(replies[0], R"({"address":"given"})");
  EXPECT_EQ(replies[1],
            R"({"error":"no wallet selected — open a wallet in the Quorlane app and try again"})");

  // Now approved: a connect goes straight to the address lookup, with no event.
  EXPECT_EQ(process_ipc_message(Json{{"type", "connect"}, {"origin", kSite}}.dump(), w.app()).dump(),
            R"({"error":"no wallet selected — open a wallet in the Quorlane app and try again"})");
  // Still two events, because the approved connect raised none. It did raise the wallet, which
  // makes 3 requests × 3 focus calls = 9.
  EXPECT_EQ(w.shell().events().size(), 2u);
  EXPECT_EQ(focus->calls().size(), 9u);  // the shortcut raises the wallet too
}

TEST_F(Approvals, RefusedConnectLeavesTheListAlone) {
  // Another origin is listed so the test can see that a refused connect neither adds kSite nor
  // touches the list.
  w.approve({"https://a.example"});
  auto reply = request({{"type", "connect"}, {"origin", kSite}});
  auto event = w.wait_event(1);
  ASSERT_TRUE(event);
  ASSERT_TRUE(
      resolve(event->payload["id"], {{"approve", false}, {"result", nullptr}, {"error", nullptr}}).ok());
  EXPECT_EQ(reply.get().dump(), R"({"error":"user denied"})");
  EXPECT_EQ(file_origins(), std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(w.app().state.settings.copy().approvedOrigins, std::vector<std::string>{"https://a.example"});
}

TEST_F(Approvals, EmitFailureRemovesTheEntry) {
  w.approve({kSite});
  // When an emit fails, the request answers at once with the error, so no thread of its own is
  // needed.
  w.shell().fail_emits = true;
  const auto before = EXT_REQUESTS.size();
  EXPECT_EQ(process_ipc_message(Json{{"type", "connect"}, {"origin", "https://new.example"}}.dump(), w.app())
                .dump(),
            R"({"error":"emit failed: emit failed"})");
  EXPECT_EQ(
      process_ipc_message(
          Json{{"type", "fundHtlc"}, {"origin", kSite}, {"witnessScriptHex", "ab"}, {"amount", 1}}.dump(),
          w.app())
          .dump(),
      R"({"error":"emit failed: emit failed"})");
  // Each request made an entry before emitting; an unchanged count shows that a failed emit
  // removes it again.
  EXPECT_EQ(EXT_REQUESTS.size(), before);
  // The focus is captured and given back even when the emit fails.
  EXPECT_EQ(focus->calls(),
            (std::vector<std::string>{"capture", "front", "restore", "capture", "front", "restore"}));
}

TEST_F(Approvals, ConcurrentRequestsResolvedInReverseOrder) {
  w.approve({kSite});
  auto a = request({{"type", "signMessage"}, {"origin", kSite}, {"message", "one"}});
  ASSERT_TRUE(w.wait_event(1));
  // The second request is sent only after the first one's event, so events[0] belongs to a.
  // Resolving b first must not disturb a.
  auto b = request({{"type", "signMessage"}, {"origin", kSite}, {"message", "two"}, {"name", "w2"}});
  ASSERT_TRUE(w.wait_event(2));
  auto events = w.shell().events();
  EXPECT_EQ(events[1].payload["name"], "w2");
  EXPECT_FALSE(events[0].payload.contains("name"));
  EXPECT_NE(events[0].payload["id"], events[1].payload["id"]);
  ASSERT_TRUE(resolve(events[1].payload["id"], {{"approve", true}, {"result", {{"signature", "two"}}}}).ok());
  EXPECT_EQ(b.get().dump(), R"({"signature":"two"})");
  ASSERT_TRUE(resolve(events[0].payload["id"], {{"approve", true}, {"result", {{"signature", "one"}}}}).ok());
  EXPECT_EQ(a.get().dump(), R"({"signature":"one"})");
}

// Ids take the form ext-<nanosecond wall-clock time in hex>-<counter in hex>, with no leading
// zeros. Two calls in a row differ by one in the counter, and the time is no earlier than a
// reading taken just before.
TEST(FreshId, FormAndOrder) {
  const std::regex form("ext-([1-9a-f][0-9a-f]*)-(0|[1-9a-f][0-9a-f]*)");
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  std::smatch m1, m2;
  const std::string a = fresh_id(), b = fresh_id();
  ASSERT_TRUE(std::regex_match(a, m1, form)) << a;
  ASSERT_TRUE(std::regex_match(b, m2, form)) << b;
  EXPECT_EQ(std::stoull(m2[2], nullptr, 16), std::stoull(m1[2], nullptr, 16) + 1);
  const auto t = std::stoull(m1[1], nullptr, 16);
  EXPECT_GE(t, now);
  EXPECT_LT(t - now, 60ull * 1000000000ull);
}

// Dropping the receiver makes send return false. Dropping the sender makes receive_for give up at
// once, well under the 1 s bound rather than the full 5 s.
TEST(DecisionChannel, ClosedEnds) {
  {
    auto ch = decision_channel();
    { DecisionReceiver gone = std::move(ch.rx); }
    EXPECT_FALSE(ch.tx.send(Decision::approve()));
  }
  {
    auto ch = decision_channel();
    { DecisionSender gone = std::move(ch.tx); }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch.rx.receive_for(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // A waiting thread that has dropped its end makes the page's answer fail.
  testing::TempDir home;
  testing::Wallet w(home.path());
  auto ch = decision_channel();
  { DecisionReceiver gone = std::move(ch.rx); }
  const std::string id = fresh_id();
  // Registers the pending entry by hand so that its receiver is already gone when the page
  // answers.
  EXT_REQUESTS.insert(id, PendingRequest{kSite, std::move(ch.tx), "sendTx"});
  auto r = invoke(w.app(), "resolve_ext_request", {{"id", id}, {"approve", true}, {"result", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "listener thread is gone: sending on a closed channel");
}

TEST(ExtensionCommands, ArgumentsAndOrigins) {
  testing::TempDir home;
  testing::Wallet w(home.path());
  // A missing required key and a key of the wrong type are both refused before any pending request
  // is looked up.
  EXPECT_EQ(invoke(w.app(), "resolve_ext_request", {{"approve", true}}).error(),
            "invalid args `id` for command `resolve_ext_request`: command resolve_ext_request missing "
            "required key id");
  EXPECT_EQ(
      invoke(w.app(), "resolve_ext_request", {{"id", "x"}, {"approve", true}, {"error", 5}}).error(),
      "invalid args `error` for command `resolve_ext_request`: invalid type: integer `5`, expected a string");

  // set_active_wallet: a name, then the empty string and null both clear it.
  ASSERT_TRUE(invoke(w.app(), "set_active_wallet", {{"name", "primary"}}).ok());
  EXPECT_EQ(w.app().state.active_wallet.copy(), std::optional<std::string>("primary"));
  ASSERT_TRUE(invoke(w.app(), "set_active_wallet", {{"name", ""}}).ok());
  EXPECT_EQ(w.app().state.active_wallet.copy(), std::nullopt);
  ASSERT_TRUE(invoke(w.app(), "set_active_wallet", {{"name", "b"}}).ok());
  ASSERT_TRUE(invoke(w.app(), "set_active_wallet", Json::object()).ok());
  EXPECT_EQ(w.app().state.active_wallet.copy(), std::nullopt);

  // list and revoke work on the in-memory copy and save it whole.
  w.approve({"a", "b", "a"});
  EXPECT_EQ(*invoke(w.app(), "list_approved_origins", Json::object()), (Json{"a", "b", "a"}));
  ASSERT_TRUE(invoke(w.app(), "revoke_approved_origin", {{"origin", "a"}}).ok());
  EXPECT_EQ(load_settings(w.app().ctx.base_dir).approvedOrigins, std::vector<std::string>{"b"});
  // After the file is deleted, revoking an origin that is not listed still writes the whole
  // in-memory list back, so "b" reappears on disk.
  std::filesystem::remove(w.app().ctx.settings_file());
  ASSERT_TRUE(invoke(w.app(), "revoke_approved_origin", {{"origin", "none"}}).ok());
  EXPECT_EQ(load_settings(w.app().ctx.base_dir).approvedOrigins, std::vector<std::string>{"b"});

  // An unwritable settings directory: the command fails, memory keeps the removal.
  testing::write_text(home.path() / "blocker", "file");
  w.app().ctx.base_dir = home.path() / "blocker" / ".quorlane";
  auto r = invoke(w.app(), "revoke_approved_origin", {{"origin", "b"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "write settings: Not a directory");
  EXPECT_TRUE(w.app().state.settings.copy().approvedOrigins.empty());
}

}  // namespace
}  // namespace quorlane
