// The JSON-RPC bridge against fixture servers: the request it sends, the four
// answer shapes, the retry rule, and calls on a silent node beside healthy ones.
#include "core/rpc.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/answer_wait.h"
#include "core/commands.h"
#include "core/glib_ptr.h"
#include "core/http_transfer.h"
#include "core/main_loop_borrower.h"
#include "support/fixture_servers.h"
#include "util/json_read.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::invoke;

TEST(RpcAnswer, MapsEveryReplyShape) {
  struct Case {
    std::string body;
    Json answer;
  };
  const Case cases[] = {
      {R"({"result":5,"error":null})", {{"result", 5}}},
      {R"({"id":1})", {{"result", nullptr}}},
      {R"({"result":{"a":[1,2]}})", {{"result", {{"a", {1, 2}}}}}},
      {R"({"error":{"code":-4}})", {{"error", "RPC error"}, {"errorCode", -4}}},
      {R"({"error":{"message":"wallet is locked","code":-13}})",
       {{"error", "wallet is locked"}, {"errorCode", -13}}},
      {R"({"error":{"message":"m","code":2.5}})", {{"error", "m"}, {"errorCode", -1}}},
      {R"({"error":{"message":7,"code":"x"}})", {{"error", "RPC error"}, {"errorCode", -1}}},
      {R"({"error":{"message":"big","code":9223372036854775807}})",
       {{"error", "big"}, {"errorCode", INT64_MAX}}},
      {R"({"error":{"message":"over","code":9223372036854775808}})", {{"error", "over"}, {"errorCode", -1}}},
      {R"({"error":"boom","result":1})", {{"error", "RPC error"}, {"errorCode", -1}}},
      {R"([1,2])", {{"result", nullptr}}},
      {R"("text")", {{"result", nullptr}}},
      {"not json", {{"error", "Invalid JSON response"}}},
      {"", {{"error", "Invalid JSON response"}}},
      {"{\"result\":\"\xff\"}", {{"error", "Invalid JSON response"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_answer_from_body(c.body), c.answer) << c.body;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

// Values nested deeper than any node reply are refused before anything copies
// them; up to the limit they pass through whole.
TEST(RpcAnswer, RefusesNestingDeeperThanTheLimit) {
  struct Case {
    std::string body;
    bool refused;
  };
  const Case cases[] = {
      {"{\"result\":" + nested(kMaxJsonDepth - 1) + "}", false},
      {"{\"result\":" + nested(kMaxJsonDepth) + "}", true},
      {"{\"result\":" + nested(100000) + "}", true},
      {"{\"error\":" + nested_objects(100000) + "}", true},
      {nested(100000), true},
  };
  for (const auto& c : cases) {
    Json answer = rpc_answer_from_body(c.body);
    if (c.refused) {
      EXPECT_EQ(answer, Json({{"error", "Invalid JSON response"}})) << c.body.substr(0, 40);
    } else {
      ASSERT_TRUE(answer.contains("result"));
      EXPECT_EQ(answer["result"].dump(), nested(kMaxJsonDepth - 1));
    }
  }
}

TEST(RpcBody, IsCompactWithSortedKeysAndTheWalletOnlyWhenGiven) {
  const Json params = Json::parse(R"([1,"two",{"z":1,"a":2}])");
  EXPECT_EQ(rpc_body("getinfo", params, std::nullopt),
            R"({"id":1,"method":"getinfo","params":[1,"two",{"a":2,"z":1}]})");
  EXPECT_EQ(rpc_body("getinfo", params, ""),
            R"({"id":1,"method":"getinfo","params":[1,"two",{"a":2,"z":1}],"wallet":""})");
  EXPECT_EQ(rpc_body("m", Json(nullptr), "w\u00e9"),
            "{\"id\":1,\"method\":\"m\",\"params\":null,\"wallet\":\"w\u00e9\"}");
}

class Rpc : public ::testing::Test {
 protected:
  Rpc() : app(testing::test_context(home.path()), Settings{}) {
    app.runtime = &runtime;
    register_rpc_commands(app.commands);
  }
  void point_at(std::uint16_t port) { app.ctx.ports.node_rpc = port; }
  CommandResult call(const Json& args) { return invoke(app, "rpc_call", args, 20s); }
  // A second wallet on the same runtime, asking the node at `port`.
  std::unique_ptr<Application> app_on(std::uint16_t port) {
    auto a = std::make_unique<Application>(testing::test_context(home.path()), Settings{});
    a->runtime = &runtime;
    a->ctx.ports.node_rpc = port;
    register_rpc_commands(a->commands);
    return a;
  }

  testing::TempDir home;
  CurlRuntime runtime;
  Application app;
};

TEST_F(Rpc, SendsTheBodyTheContentTypeAndTheKeyReadAfreshEachCall) {
  testing::FixtureNode node;
  point_at(node.port());

  // Neither apiKey nor a cookie: no authentication header at all.
  ASSERT_TRUE(call({{"method", "getinfo"}, {"params", Json::array()}}).ok());
  // The cookie, trimmed, and read again for the next call.
  testing::write_text(cookie_path_for(app.ctx.base_dir, "main"), "cookie-one\n");
  ASSERT_TRUE(call({{"method", "getinfo"}, {"params", {1}}, {"wallet", nullptr}}).ok());
  testing::write_text(cookie_path_for(app.ctx.base_dir, "main"), "  cookie-two  ");
  ASSERT_TRUE(call({{"method", "getinfo"}, {"params", {1}}, {"wallet", ""}}).ok());
  // apiKey wins over the cookie.
  app.state.settings.lock()->apiKey = "from-settings";
  ASSERT_TRUE(call({{"method", "getbalance"}, {"params", Json::array()}, {"wallet", "alice"}}).ok());
  // Without either again, nothing of the last call's key is sent.
  app.state.settings.lock()->apiKey.reset();
  std::filesystem::remove(cookie_path_for(app.ctx.base_dir, "main"));
  ASSERT_TRUE(call({{"method", "getinfo"}, {"params", Json::array()}}).ok());

  auto seen = node.seen();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.path, "/");
  }
  EXPECT_FALSE(seen[0].has_authorization);
  EXPECT_EQ(seen[0].body, R"({"id":1,"method":"getinfo","params":[]})");
  EXPECT_EQ(seen[1].authorization, "Basic eDpjb29raWUtb25l");
  EXPECT_EQ(seen[1].body, R"({"id":1,"method":"getinfo","params":[1]})");
  EXPECT_EQ(seen[2].authorization, "Basic eDpjb29raWUtdHdv");
  EXPECT_EQ(seen[2].body, R"({"id":1,"method":"getinfo","params":[1],"wallet":""})");
  EXPECT_EQ(seen[3].authorization, "Basic eDpmcm9tLXNldHRpbmdz");
  EXPECT_EQ(seen[3].body, R"({"id":1,"method":"getbalance","params":[],"wallet":"alice"})");
  EXPECT_FALSE(seen[4].has_authorization);
}

TEST_F(Rpc, HostAndPortComeFromTheSettingsWhenSet) {
  testing::FixtureNode node;
  point_at(testing::free_port());  // nothing there
  {
    auto s = app.state.settings.lock();
    s->host = "127.0.0.1";
    s->port = node.port();
  }
  auto r = call({{"method", "getinfo"}, {"params", Json::array()}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"result", "ok"}}));
}

TEST_F(Rpc, AnyHttpStatusIsAReplyAndRedirectsAreNotFollowed) {
  testing::FixtureNode node;
  point_at(node.port());
  struct Case {
    int status;
    std::string body;
    Json answer;
  };
  const Case cases[] = {
      {401, "", {{"error", "Invalid JSON response"}}},
      {500,
       R"({"result":null,"error":{"message":"Method not found","code":-32601}})",
       {{"error", "Method not found"}, {"errorCode", -32601}}},
      {404, R"({"result":3})", {{"result", 3}}},
      {200, "<html>busy</html>", {{"error", "Invalid JSON response"}}},
  };
  for (const auto& c : cases) {
    node.reply(c.status, c.body);
    auto r = call({{"method", "m"}, {"params", Json::array()}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.answer) << c.status << " " << c.body;
  }
  node.respond([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/") {
      res.status = 307;
      res.set_header("Location", "/elsewhere");
    } else {
      res.set_content(R"({"result":"followed"})", "application/json");
    }
  });
  auto r = call({{"method", "m"}, {"params", Json::array()}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"error", "Invalid JSON response"}}));
  EXPECT_EQ(node.seen().back().path, "/");
}

// Anything listening on the node's port can send a reply nested deeply enough to
// overflow a stack when copied: it is an invalid reply, and the wallet carries on.
TEST_F(Rpc, ADeeplyNestedReplyIsInvalidAndTheNextCallStillWorks) {
  testing::FixtureNode node;
  point_at(node.port());
  node.reply(200, "{\"result\":" + nested(100000) + "}");
  auto r = call({{"method", "m"}, {"params", Json::array()}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"error", "Invalid JSON response"}}));
  node.reply(200, R"({"result":7})");
  r = call({{"method", "m"}, {"params", Json::array()}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"result", 7}}));
}

TEST_F(Rpc, ProxyVariablesOfTheEnvironmentAreIgnored) {
  testing::FixtureNode node;
  point_at(node.port());
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_port());
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  auto r = call({{"method", "m"}, {"params", Json::array()}});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"result", "ok"}}));
}

// A reply past the limit is refused while it arrives: the node's writing ends
// long before it has sent everything it announced.
TEST_F(Rpc, RepliesOverTheLimitAreRefusedWithoutBeingReadWhole) {
  struct Case {
    std::size_t limit, announced;
    Json answer;
  };
  const std::size_t shipped = Limits{}.node_reply_bytes;
  const std::vector<Case> cases = {
      {shipped, std::size_t{1} << 32, Json{{"error", "Invalid JSON response"}}},
      {65536, 65536, Json{{"result", nullptr}}},
      {65536, 65537, Json{{"error", "Invalid JSON response"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.announced));
    testing::FloodingNode node(c.announced);
    point_at(node.port());
    app.ctx.limits.node_reply_bytes = c.limit;
    auto r = call({{"method", "m"}, {"params", Json::array()}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.answer);
    ASSERT_TRUE(testing::wait_until([&] { return node.sent().has_value(); }, 10s));
    if (c.announced > c.limit) {
      EXPECT_LT(*node.sent(), c.limit + (std::size_t{16} << 20));
    }
  }
}

// The body a reply is read into never takes more than the limit: its buffer
// stays within it, and no growth copies so much that old and new buffers
// together pass it (doubling alone reserved up to twice the limit, and held
// both halves while it copied).
TEST(ReplyBody, NeverHoldsMoreThanTheLimitWhileItGrows) {
  struct Case {
    std::size_t limit, piece;
  };
  const Case cases[] = {{std::size_t{1} << 20, 16375},
                        {std::size_t{1} << 20, 16384},
                        {1000001, 1},
                        {std::size_t{4} << 20, 16300},
                        {10, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " in pieces of " + std::to_string(c.piece));
    transfer::Transfer t;
    t.request.max_body = c.limit;
    std::string piece(c.piece, 'x');
    std::size_t held_at_growth = 0;
    for (;;) {
      const std::size_t size = t.body.size(), capacity = t.body.capacity();
      if (transfer::on_body(piece.data(), 1, piece.size(), &t) == 0) break;
      ASSERT_EQ(t.body.size(), size + c.piece);
      ASSERT_LE(t.body.capacity(), std::max(c.limit, capacity));
      if (t.body.capacity() != capacity) held_at_growth = std::max(held_at_growth, 2 * size);
    }
    EXPECT_GT(t.body.size() + c.piece, c.limit);
    EXPECT_LE(t.body.size(), c.limit);
    EXPECT_LE(held_at_growth, c.limit);
  }
}

TEST_F(Rpc, ArgumentErrorsRejectTheCallBeforeAnythingIsSent) {
  testing::FixtureNode node;
  point_at(node.port());
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"params", Json::array()}},
       "invalid args `method` for command `rpc_call`: command rpc_call missing required key method"},
      {{{"method", "m"}},
       "invalid args `params` for command `rpc_call`: command rpc_call missing required key params"},
      {{{"method", "m"}, {"params", Json::array()}, {"wallet", 5}},
       "invalid args `wallet` for command `rpc_call`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call(c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(node.seen().empty());
}

TEST_F(Rpc, ANodeDownForEveryAttemptGivesTheClientsTextAfterTwoPauses) {
  point_at(testing::free_port());
  auto t0 = std::chrono::steady_clock::now();
  auto r = call({{"method", "m"}, {"params", Json::array()}});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->contains("error"));
  EXPECT_FALSE(r->contains("errorCode"));
  EXPECT_THAT((*r)["error"].get<std::string>(), HasSubstr("onnect"));
  // One text whatever the client's words, so the page can tell the user the node is not running.
  EXPECT_EQ((*r)["error"], "Cannot connect to the node");
  EXPECT_GE(took, 2 * app.ctx.timings.rpc_retry_pause);
}

// A node that starts listening during the second pause.
TEST_F(Rpc, TheThirdAttemptReachesANodeThatCameUpMeanwhile) {
  app.ctx.timings.rpc_retry_pause = 400ms;
  const std::uint16_t port = testing::free_port();
  point_at(port);
  std::unique_ptr<testing::FixtureNode> late;
  std::thread starter([&] {
    std::this_thread::sleep_for(600ms);  // between the second attempt (~400 ms) and the third (~800 ms)
    late = std::make_unique<testing::FixtureNode>(port);
  });
  auto r = call({{"method", "m"}, {"params", Json::array()}});
  starter.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"result", "ok"}}));
  EXPECT_EQ(late->seen().size(), 1u);
}

// A connection that is never made: every attempt runs out of its own time-out
// while connecting, and the request is tried again each time.
TEST_F(Rpc, EachAttemptHasItsOwnTimeout) {
  testing::UnconnectableNode unconnectable;
  point_at(unconnectable.port());
  app.ctx.timings.rpc_attempt_timeout = 200ms;
  app.ctx.timings.rpc_retry_pause = 50ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = call({{"method", "m"}, {"params", Json::array()}});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok());
  EXPECT_THAT((*r)["error"].get<std::string>(), HasSubstr("timed out"));
  EXPECT_GE(took, 3 * 200ms + 2 * 50ms);
  EXPECT_LT(took, 5s);
}

// Once a request may have reached the node it is never sent again, on either
// path to the node: the node may have acted on it (a payment made three times)
// though no reply came. Its failure is the answer at once.
TEST_F(Rpc, ARequestThatMayHaveReachedTheNodeIsNeverSentAgain) {
  app.ctx.timings.rpc_attempt_timeout = 500ms;
  struct Case {
    std::string name;
    int answers;  // answered on the connection before the request that goes unanswered
    bool hold;
    std::string error;
  };
  const Case cases[] = {
      {"read, then the connection closed", 0, false, "Empty reply from server"},
      {"read, then no reply within the time-out", 0, true, "timed out"},
      // libcurl itself would send it again on a fresh connection.
      {"read on a kept connection, which then closed", 1, false,
       "Connection to the node lost after the request was sent"},
  };
  ThreadPoolRuntime pool;
  for (bool loop : {true, false}) {
    app.runtime = loop ? static_cast<AsyncRuntime*>(&runtime) : &pool;
    for (const auto& c : cases) {
      if (!loop && c.answers) continue;  // the plain path keeps no connection
      SCOPED_TRACE(c.name + (loop ? "" : ", without the curl runtime"));
      testing::DroppingNode node(c.answers, c.hold);
      point_at(node.port());
      const Json args = {{"method", "sendbid"}, {"params", Json::array({"name", 1, 2})}};
      for (int i = 0; i < c.answers; ++i) {
        auto ok = call(args);
        ASSERT_TRUE(ok.ok() && ok->contains("result")) << (ok.ok() ? ok->dump() : ok.error());
      }
      auto r = call(args);
      ASSERT_TRUE(r.ok());
      EXPECT_THAT(r->value("error", std::string()), HasSubstr(c.error)) << r->dump();
      EXPECT_EQ(node.requests(), c.answers + 1);
      EXPECT_EQ(node.connections(), 1);
    }
  }
  app.runtime = &runtime;
}

// A burst to one node is served over a bounded set of connections: the calls
// beyond them wait for one to come free, and their wait counts towards their
// time-out, so no call waits longer than the time-out it was given.
TEST_F(Rpc, CallsBeyondTheConnectionsToANodeWaitTheirTurnWithinTheirTimeout) {
  testing::SilentNode silent;
  testing::FixtureNode healthy;
  auto silent_app = app_on(silent.port());
  silent_app->ctx.timings.rpc_attempts = 1;
  silent_app->ctx.timings.rpc_attempt_timeout = 1500ms;
  point_at(healthy.port());

  std::mutex m;
  std::vector<std::string> errors;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    Reply reply([&](CommandResult r) {
      std::lock_guard g(m);
      errors.push_back(r.ok() && r->contains("error") ? (*r)["error"].get<std::string>() : "no error");
    });
    ASSERT_TRUE(invoke_handler(*silent_app, "rpc_call", {{"method", "m"}, {"params", Json::array()}}, reply));
  }
  // Sixteen connections and no more, whether a call was started as it was
  // posted or left for the loop to start.
  ASSERT_TRUE(testing::wait_until([&] { return runtime.http().connections() >= 16u; }));
  EXPECT_EQ(runtime.http().connections(), 16u);
  EXPECT_EQ(runtime.http().in_flight(), 40u);
  // A healthy node beside it is not held up by the silent one's queue.
  auto r = call({{"method", "m"}, {"params", Json::array()}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"result", "ok"}}));

  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard g(m);
        return errors.size() == 40;
      },
      20s));
  // Had the waiting ones started their time-out only with a connection, the
  // last would have ended after twice the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  // libcurl's words for a time-out, whichever stage it ran out in.
  for (const auto& e : errors)
    EXPECT_THAT(e, ::testing::AnyOf(HasSubstr("timed out"), HasSubstr("timeout"), HasSubstr("time-out")));
}

// A connection is kept for the next call to the same node under the same key;
// whatever may mean a node that started afresh (a new key, a call that got no
// reply, the wallet stopping the node) or a long pause means a new connection.
TEST_F(Rpc, KeptConnectionsServeTheNextCallOnlyWhileNothingChanged) {
  testing::FixtureNode node(testing::free_port(), /*keep_alive=*/true);
  point_at(node.port());
  runtime.http().set_idle_limit(2000ms);
  app.ctx.timings.rpc_attempts = 1;
  // Nothing here measures how long a call takes: on a busy machine a call may be slow, never lost.
  app.ctx.timings.rpc_attempt_timeout = 30s;
  const Json args = {{"method", "m"}, {"params", Json::array()}};
  auto port_of_call = [&] {
    auto r = invoke(app, "rpc_call", args, 60s);
    EXPECT_TRUE(r.ok() && r->contains("result")) << (r.ok() ? r->dump() : r.error());
    const auto seen = node.seen();
    if (seen.empty()) {
      ADD_FAILURE() << "the node saw no call";
      return -1;
    }
    return seen.back().remote_port;
  };
  struct Case {
    std::string between;
    std::function<void()> action;
    bool reused;
  };
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"a new cookie", [&] { testing::write_text(cookie_path_for(app.ctx.base_dir, "main"), "fresh-key\n"); },
       false},
      {"the same cookie again", [] {}, true},
      {"a pause past the idle time", [] { std::this_thread::sleep_for(2500ms); }, false},
      {"the node being stopped", [&] { runtime.release_idle_connections(); }, false},
      {"a call that got no reply",
       [&] {
         // Two connections kept: the call without a reply takes one, the other must go too.
         node.respond([](const httplib::Request&, httplib::Response& res) {
           std::this_thread::sleep_for(200ms);
           res.set_content("{}", "application/json");
         });
         std::atomic<int> answered{0};
         for (int i = 0; i < 2; ++i)
           ASSERT_TRUE(invoke_handler(app, "rpc_call", args, Reply([&](CommandResult) { ++answered; })));
         ASSERT_TRUE(testing::wait_until([&] { return answered.load() == 2; }));
         node.respond([](const httplib::Request&, httplib::Response& res) {
           std::this_thread::sleep_for(1500ms);
           res.set_content("{}", "application/json");
         });
         // It ends well within the idle time.
         const Millis usual = std::exchange(app.ctx.timings.rpc_attempt_timeout, 1000ms);
         auto r = call(args);
         app.ctx.timings.rpc_attempt_timeout = usual;
         ASSERT_TRUE(r.ok());
         EXPECT_THAT((*r)["error"].get<std::string>(), HasSubstr("timed out"));
         node.respond(nullptr);
       },
       false},
  };
  (void)port_of_call();  // the server's first answer can be slow on a busy machine
  for (const auto& c : cases) {
    SCOPED_TRACE(c.between);
    const int before = port_of_call();
    c.action();
    std::set<int> earlier;
    for (const auto& s : node.seen()) earlier.insert(s.remote_port);
    const int after = port_of_call();
    if (c.reused)
      EXPECT_EQ(after, before);
    else
      EXPECT_FALSE(earlier.count(after)) << "an earlier connection was used again";
  }
}

// A node closing a kept connection while it is idle: the bridge neither spins
// on the closed socket nor sends the next call down it.
TEST_F(Rpc, AKeptConnectionTheNodeClosesWhileIdleIsLeftQuietly) {
  testing::FixtureNode node(testing::free_port(), /*keep_alive=*/true, /*idle_close_s=*/1);
  point_at(node.port());
  runtime.http().set_idle_limit(10000ms);
  app.ctx.timings.rpc_attempts = 1;
  const Json args = {{"method", "m"}, {"params", Json::array()}};
  auto first = call(args);
  ASSERT_TRUE(first.ok() && first->contains("result"));
  const int before = node.seen().back().remote_port;
  const double cpu0 = testing::process_cpu_seconds();
  std::this_thread::sleep_for(2500ms);  // the node closes the connection after 1 s
  EXPECT_LT(testing::process_cpu_seconds() - cpu0, 0.5) << "the closed socket kept the loop busy";
  auto second = call(args);
  ASSERT_TRUE(second.ok() && second->contains("result")) << (second.ok() ? second->dump() : second.error());
  EXPECT_NE(node.seen().back().remote_port, before);
}

// A kept connection is in request-and-answer mode, where the client delays its
// acknowledgements; a node that leaves Nagle's algorithm on would then hold each
// answer's body for that delay (about 40 ms) if the bridge did not acknowledge at once.
TEST_F(Rpc, KeptConnectionsAreNotSlowedByANodeWithNaglesAlgorithm) {
  testing::NagleNode node(R"({"result":1})");
  point_at(node.port());
  const Json args = {{"method", "m"}, {"params", Json::array()}};
  auto answers_one = [&] {
    auto r = call(args);
    return r.ok() && *r == Json({{"result", 1}});
  };
  ASSERT_TRUE(answers_one());
  // The middle call time: a held body costs every call its 40 ms at least, while a busy
  // machine slows a few calls by much and most by little.
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 21; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(answers_one());
    took.push_back(std::chrono::steady_clock::now() - t0);
  }
  std::nth_element(took.begin(), took.begin() + 10, took.end());
  EXPECT_LT(took[10], 30ms);
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(Rpc, CallsOnASilentNodeHoldNoThreadAndDoNotDelayHealthyOnes) {
  testing::SilentNode silent;
  testing::FixtureNode healthy;
  auto silent_app = app_on(silent.port());
  point_at(healthy.port());

  // Warm up the pool and the loop before counting threads.
  ASSERT_TRUE(call({{"method", "m"}, {"params", Json::array()}}).ok());
  const std::size_t threads_before = thread_count();

  std::atomic<int> silent_answers{0};
  for (int i = 0; i < 64; ++i) {
    Reply reply([&](CommandResult) { ++silent_answers; });
    ASSERT_TRUE(invoke_handler(*silent_app, "rpc_call", {{"method", "m"}, {"params", Json::array()}}, reply));
  }
  ASSERT_TRUE(testing::wait_until([&] { return runtime.http().in_flight() >= 64; }));
  EXPECT_LE(thread_count(), threads_before + 2);

  std::atomic<int> healthy_answers{0};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) {
    Reply reply([&](CommandResult r) {
      if (r.ok() && *r == Json({{"result", "ok"}})) ++healthy_answers;
    });
    ASSERT_TRUE(invoke_handler(app, "rpc_call", {{"method", "m"}, {"params", Json::array()}}, reply));
  }
  EXPECT_TRUE(testing::wait_until([&] { return healthy_answers.load() == 32; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(silent_answers.load(), 0);
  EXPECT_LE(thread_count(), threads_before + 2);
}

// Calls posted from several threads while replies keep the loop busy (so some
// are left for the loop to start rather than started by their caller) are
// each answered once, with the node's result.
TEST_F(Rpc, CallsPostedFromManyThreadsAtOnceAreEachAnsweredOnce) {
  testing::FixtureNode node(testing::free_port(), /*keep_alive=*/true);
  point_at(node.port());
  constexpr int kThreads = 8, kEach = 64;
  std::vector<std::atomic<int>> answers(kThreads * kEach);
  std::atomic<int> results{0}, total{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kThreads; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const int id = p * kEach + i;
        Reply reply([&, id](CommandResult r) {
          ++answers[static_cast<std::size_t>(id)];
          if (r.ok() && *r == Json({{"result", "ok"}})) ++results;
          ++total;
        });
        invoke_handler(app, "rpc_call", {{"method", "m"}, {"params", Json::array()}}, reply);
      }
    });
  for (auto& t : posters) t.join();
  ASSERT_TRUE(testing::wait_until([&] { return total.load() == kThreads * kEach; }, 30s)) << total.load();
  EXPECT_EQ(results.load(), kThreads * kEach);
  for (std::size_t id = 0; id < answers.size(); ++id) EXPECT_EQ(answers[id].load(), 1) << "call " << id;
  EXPECT_TRUE(testing::wait_until([&] { return runtime.http().in_flight() == 0; }));
  EXPECT_LE(runtime.http().connections(), 16u);
  // The node stops without waiting for the kept connections to idle out.
  runtime.release_idle_connections();
}

// A reply the fixture node holds back until the test lets it go.
struct HeldReply {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // From now on every request to `node` waits for release(), then gets `body`.
  void hold(testing::FixtureNode& node, std::string body) {
    node.respond([this, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return open; });
      res.set_content(body, "application/json");
    });
  }
  void release() {
    {
      std::lock_guard g(m);
      open = true;
    }
    cv.notify_all();
  }
};

// A caller that waits for its answer (as the web host's /invoke does) is lent
// the connection its request went out on and reads the reply itself; the
// connection goes back to the loop when the call ends or the caller stops
// waiting, and stays kept either way.
TEST_F(Rpc, AWaitingCallerReadsItsOwnReplyAndGivesTheConnectionBack) {
  testing::FixtureNode node(testing::free_port(), /*keep_alive=*/true);
  point_at(node.port());
  // No sweep falls within the test: the loop has nothing to wake for.
  runtime.http().set_idle_limit(60000ms);
  app.ctx.timings.rpc_attempts = 1;
  app.ctx.timings.rpc_attempt_timeout = 30s;
  const Json args = {{"method", "m"}, {"params", Json::array()}};
  struct Answer {
    std::mutex m;
    std::optional<CommandResult> r;
    std::thread::id on;
    AnswerWait wait;
  };
  auto start = [&](const std::shared_ptr<Answer>& a, bool waited = true) {
    Reply reply([a](CommandResult r) {
      {
        std::lock_guard g(a->m);
        a->r.emplace(std::move(r));
        a->on = std::this_thread::get_id();
      }
      a->wait.notify();
    });
    std::optional<AnswerWait::Starting> starting;
    if (waited) starting.emplace(a->wait);
    ASSERT_TRUE(invoke_handler(app, "rpc_call", args, reply));
  };
  auto answered = [](const std::shared_ptr<Answer>& a) {
    std::lock_guard g(a->m);
    return a->r && a->r->ok() && (*a->r)->contains("result");
  };

  // Five calls in all, as many as the fixture serves on one connection.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("waited call " + std::to_string(i));
    auto a = std::make_shared<Answer>();
    start(a);
    ASSERT_TRUE(a->wait.wait_until(std::chrono::steady_clock::now() + 30s));
    a->wait.finish();
    ASSERT_TRUE(answered(a));
    EXPECT_EQ(a->on, std::this_thread::get_id()) << "the answer was handed over from another thread";
  }
  const int kept = node.seen().back().remote_port;

  // Nobody waits: the loop reads the reply, on the same kept connection.
  {
    auto a = std::make_shared<Answer>();
    start(a, /*waited=*/false);
    ASSERT_TRUE(testing::wait_until([&] { return answered(a); }, 30s));
    EXPECT_EQ(node.seen().back().remote_port, kept);
  }

  // The caller stops waiting before the node answers: the loop takes the call over.
  HeldReply held;
  held.hold(node, R"({"result":2})");
  {
    auto a = std::make_shared<Answer>();
    start(a);
    EXPECT_FALSE(a->wait.wait_until(std::chrono::steady_clock::now() + 20ms));
    a->wait.finish();
    held.release();
    ASSERT_TRUE(testing::wait_until([&] { return answered(a); }, 30s));
    std::lock_guard g(a->m);
    EXPECT_EQ(**a->r, Json({{"result", 2}}));
    EXPECT_NE(a->on, std::this_thread::get_id());
  }
  node.respond(nullptr);
  // And the connection is still the one kept for the next waited call.
  auto a = std::make_shared<Answer>();
  start(a);
  ASSERT_TRUE(a->wait.wait_until(std::chrono::steady_clock::now() + 30s));
  a->wait.finish();
  EXPECT_EQ(a->on, std::this_thread::get_id());
  EXPECT_EQ(node.seen().back().remote_port, kept);
  EXPECT_EQ(node.seen().size(), 5u);
  runtime.release_idle_connections();
}

// A main loop's thread cannot block for an answer, but it can watch the
// connection of the call it started: the reply is read in that loop, on its
// thread, and the connection stays kept. A borrower that finishes before the
// node answers hands the call back to the HTTP loop.
TEST_F(Rpc, AMainLoopReadsTheReplyOfTheCallItStarted) {
  testing::FixtureNode node(testing::free_port(), /*keep_alive=*/true);
  point_at(node.port());
  runtime.http().set_idle_limit(60000ms);
  app.ctx.timings.rpc_attempts = 1;
  app.ctx.timings.rpc_attempt_timeout = 30s;
  GMainContextPtr context(g_main_context_new());
  struct Answer {
    std::mutex m;
    std::optional<CommandResult> r;
    std::thread::id on;
  };
  auto start = [&](Borrower& borrower) {
    auto a = std::make_shared<Answer>();
    Reply reply([a, ctx = context.get()](CommandResult r) {
      {
        std::lock_guard g(a->m);
        a->r.emplace(std::move(r));
        a->on = std::this_thread::get_id();
      }
      g_main_context_wakeup(ctx);
    });
    Borrower::Starting starting(borrower);
    EXPECT_TRUE(invoke_handler(app, "rpc_call", {{"method", "m"}, {"params", Json::array()}}, reply));
    return a;
  };
  auto answered = [](const std::shared_ptr<Answer>& a) {
    std::lock_guard g(a->m);
    return a->r.has_value();
  };
  // Runs the loop until the answer has come, or for at most 30 s.
  auto run_until_answered = [&](const std::shared_ptr<Answer>& a) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!answered(a) && std::chrono::steady_clock::now() < end) {
      GSourcePtr tick(g_timeout_source_new(100));
      g_source_set_callback(
          tick.get(), +[](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick.get(), context.get());
      g_main_context_iteration(context.get(), TRUE);
    }
    return answered(a);
  };

  int kept = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    MainLoopBorrower borrower(context.get());
    auto a = start(borrower);
    ASSERT_TRUE(run_until_answered(a));
    borrower.finish();
    std::lock_guard g(a->m);
    EXPECT_EQ(**a->r, Json({{"result", "ok"}}));
    EXPECT_EQ(a->on, std::this_thread::get_id()) << "the reply was read on the HTTP loop's thread";
    if (i == 0) kept = node.seen().back().remote_port;
    EXPECT_EQ(node.seen().back().remote_port, kept);
  }

  // Finished before the node answers: the HTTP loop reads the reply.
  HeldReply held;
  held.hold(node, R"({"result":2})");
  {
    auto borrower = std::make_unique<MainLoopBorrower>(context.get());
    auto a = start(*borrower);
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    borrower.reset();
    held.release();
    ASSERT_TRUE(testing::wait_until([&] { return answered(a); }, 30s));
    std::lock_guard g(a->m);
    EXPECT_EQ(**a->r, Json({{"result", 2}}));
    EXPECT_NE(a->on, std::this_thread::get_id());
  }
  node.respond(nullptr);
  runtime.release_idle_connections();
}

// Many callers waiting at once share the kept connections: each reads its own
// answer, whichever connection it was given.
TEST_F(Rpc, ManyWaitingCallersAtOnceEachGetTheirAnswer) {
  testing::FixtureNode node(testing::free_port(), /*keep_alive=*/true);
  point_at(node.port());
  constexpr int kThreads = 8, kEach = 32;
  std::atomic<int> results{0};
  std::vector<std::thread> callers;
  for (int p = 0; p < kThreads; ++p)
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = call({{"method", "m"}, {"params", Json::array()}});
        if (r.ok() && *r == Json({{"result", "ok"}})) ++results;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(results.load(), kThreads * kEach);
  EXPECT_EQ(runtime.http().in_flight(), 0u);
  EXPECT_LE(runtime.http().connections(), 16u);
  runtime.release_idle_connections();
}

TEST(CurlRuntimeShutdown, CallsStillWaitingAreAnsweredWhenTheRuntimeEnds) {
  testing::TempDir home;
  testing::SilentNode silent;
  Application app(testing::test_context(home.path()), Settings{});
  app.ctx.ports.node_rpc = silent.port();
  register_rpc_commands(app.commands);
  std::atomic<int> answers{0};
  {
    CurlRuntime runtime;
    app.runtime = &runtime;
    for (int i = 0; i < 8; ++i) {
      Reply reply([&](CommandResult r) {
        if (r.ok() && r->contains("error")) ++answers;
      });
      ASSERT_TRUE(invoke_handler(app, "rpc_call", {{"method", "m"}, {"params", Json::array()}}, reply));
    }
    ASSERT_TRUE(testing::wait_until([&] { return runtime.http().in_flight() == 8; }));
  }
  app.runtime = nullptr;
  EXPECT_EQ(answers.load(), 8);
}

// Whether the call is still queued, sending, or in its pause between attempts
// when the runtime ends, it is answered with an error object.
TEST(CurlRuntimeShutdown, CallsAreAnsweredAtEveryStage) {
  for (bool wait_for_first_attempt : {false, true}) {
    SCOPED_TRACE(wait_for_first_attempt);
    testing::TempDir home;
    // No connection is ever made, so the call is tried again after its pause.
    testing::UnconnectableNode unconnectable;
    Application app(testing::test_context(home.path()), Settings{});
    app.ctx.ports.node_rpc = unconnectable.port();
    app.ctx.timings.rpc_attempt_timeout = std::chrono::milliseconds(1000);
    app.ctx.timings.rpc_retry_pause = std::chrono::milliseconds(60000);
    register_rpc_commands(app.commands);
    std::atomic<int> answers{0};
    std::optional<CommandResult> answer;
    {
      CurlRuntime runtime;
      app.runtime = &runtime;
      Reply reply([&](CommandResult r) {
        answer.emplace(std::move(r));
        ++answers;
      });
      ASSERT_TRUE(invoke_handler(app, "rpc_call", {{"method", "m"}, {"params", Json::array()}}, reply));
      if (wait_for_first_attempt) {
        // Connecting, then given up after the attempt's time-out: the pause has begun.
        ASSERT_TRUE(testing::wait_until([&] { return runtime.http().connections() == 1; }));
        ASSERT_TRUE(testing::wait_until([&] { return runtime.http().in_flight() == 0; }));
      }
    }
    app.runtime = nullptr;
    ASSERT_EQ(answers.load(), 1);
    ASSERT_TRUE(answer->ok());
    EXPECT_TRUE((**answer).contains("error")) << (**answer).dump();
  }
}

TEST(RpcWithoutTheCurlRuntime, APlainPoolStillGetsEveryAnswerShape) {
  testing::TempDir home;
  testing::FixtureNode node;
  ThreadPoolRuntime pool;
  Application app(testing::test_context(home.path()), Settings{});
  app.runtime = &pool;
  app.ctx.ports.node_rpc = node.port();
  register_rpc_commands(app.commands);
  node.reply(200, R"({"error":{"message":"no","code":-2}})");
  auto r = invoke(app, "rpc_call", {{"method", "m"}, {"params", Json::array()}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"error", "no"}, {"errorCode", -2}}));
  // A node that is not listening is tried three times here too.
  app.ctx.ports.node_rpc = testing::free_port();
  const auto t0 = std::chrono::steady_clock::now();
  r = invoke(app, "rpc_call", {{"method", "m"}, {"params", Json::array()}});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2 * app.ctx.timings.rpc_retry_pause);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"error", "Cannot connect to the node"}}));
}

}  // namespace
}  // namespace quorlane
