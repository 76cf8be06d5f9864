// The loopback web host's wire contract: commands held until the setup hook has
// returned, {"ok"}/{"error"} answers, the event stream, the Origin/Host/peer
// checks, the page with the shell's script, and the executable's options and exit.
#include "shell/web_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "core/commands.h"
#include "core/curl_handles.h"
#include "core/rpc.h"
#include "proxy/net/net_io.h"
#include "shell/assets.h"
#include "support/child.h"
#include "support/fixture_servers.h"
#include "support/test_support.h"
#include "util/fd.h"
#include "util/http_server.h"

namespace quorlane {
namespace {
using namespace std::chrono_literals;
using testing::TempDir;

class WebHostTest : public ::testing::Test {
 protected:
  // The fixture's members are built in the order they are declared, so `home` already exists when
  // `app` is built from `home.path()` here; moving `home` below `app` would hand the context a
  // directory that is not there yet.
  WebHostTest() : app(testing::test_context(home.path()), Settings{}) {
    register_core_commands(app.commands);
    // Tests that swap in another runtime must point this back at the fixture's `runtime` before
    // the host and the swapped runtime go away.
    app.runtime = &runtime;
  }
  // Only a started host is quit, and the loop thread is joined because `run()` returns once
  // `quit()` has ended it. A test that has already quit and reset `host` leaves nothing for this
  // to do.
  ~WebHostTest() override {
    if (host) {
      host->quit();
      if (loop.joinable()) loop.join();
    }
  }
  // Any `stop_node` the caller set is replaced, so the exit path only raises `exited` and no real
  // node is stopped. `listen(0)` takes a free port, which `port()` then reports to the clients
  // below.
  void start(StartupSteps steps = {}) {
    steps.stop_node = [this](Application&) { exited = true; };
    host = std::make_unique<shell::WebHost>(app, std::move(steps));
    app.shell = host.get();
    ASSERT_TRUE(host->listen(0).ok());
    loop = std::thread([this] { host->run(); });
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", host->port());
    c.set_read_timeout(10, 0);
    return c;
  }
  // Without a response the result is the string "no response", which no expected answer equals,
  // and `*status` keeps its old value. A body that is not JSON parses to a discarded value rather
  // than throwing.
  Json post(const Json& body, httplib::Headers headers = {}, int* status = nullptr) {
    auto c = client();
    auto res = c.Post("/invoke", headers, body.dump(), "application/json");
    if (!res) return Json("no response");
    if (status) *status = res->status;
    return Json::parse(res->body, nullptr, false);
  }

  TempDir home;
  ThreadPoolRuntime runtime;
  Application app;
  std::unique_ptr<shell::WebHost> host;
  std::thread loop;
  std::atomic<bool> exited{false};
};

// The hook blocks on the shared future until `release` is set, so any answer that arrives early
// would show that commands run before setup finished.
TEST_F(WebHostTest, CommandsWaitForTheSetupHook) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> hook_running{false};
  // This returns null until a candidate is stored, so an answer naming /old and 2 proves the
  // command ran after the hook's result was kept.
  app.commands.add_sync("get_pending_migration", [](Application& a, const Json&) -> CommandResult {
    auto c = a.state.pending_migration.copy();
    return c ? Json{{"source", c->source.string()}, {"wallet_count", c->wallet_count}} : Json(nullptr);
  });
  StartupSteps steps;
  steps.detect_migration_candidate = [&](Application&) -> std::optional<MigrationCandidate> {
    hook_running = true;
    released.wait();
    return MigrationCandidate{"/old", 2};
  };
  // An asynchronous command waits as well.
  app.commands.add("pending_async", Mode::async, [](Application& a, const Json&, const Reply& reply) {
    reply.ok(Json(a.state.pending_migration.copy().has_value()));
  });
  ::testing::internal::CaptureStdout();
  start(std::move(steps));
  ASSERT_TRUE(testing::wait_until([&] { return hook_running.load(); }));
  auto answer = std::async(std::launch::async, [this] { return post({{"cmd", "get_pending_migration"}}); });
  auto async_answer = std::async(std::launch::async, [this] { return post({{"cmd", "pending_async"}}); });
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  // The sync wait has already spent 300 ms alongside this one, so 10 ms is enough here.
  EXPECT_EQ(async_answer.wait_for(10ms), std::future_status::timeout);
  release.set_value();
  Json r = answer.get();
  Json async_r = async_answer.get();
  // Once the hook has returned, a fresh call answers without any hold.
  EXPECT_EQ(post({{"cmd", "pending_async"}}), Json({{"ok", true}}));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, (Json{{"ok", {{"source", "/old"}, {"wallet_count", 2}}}}));
  EXPECT_EQ(async_r, Json({{"ok", true}}));
}

// A command that fails still answers 200 with {"error"}; only a body that is not a {"cmd": string,
// ...} object gets 400.
TEST_F(WebHostTest, InvokeAnswersOkOrError) {
  app.commands.add_sync("echo", [](Application&, const Json& a) -> CommandResult {
    auto v = args::value(a, "v", "echo");
    if (!v) return err(v.error());
    return *v;
  });
  start();
  struct Case {
    Json body;
    Json answer;
    int status;
  };
  // A missing "args" fails just as an empty one does, command names are matched case by case
  // ("GET_SETTINGS" is unknown), and a numeric "cmd" or an array body is rejected as a malformed
  // envelope.
  const std::vector<Case> cases = {
      {{{"cmd", "echo"}, {"args", {{"v", {1, "two"}}}}}, {{"ok", {1, "two"}}}, 200},
      {{{"cmd", "echo"}, {"args", Json::object()}},
       {{"error", "invalid args `v` for command `echo`: command echo missing required key v"}},
       200},
      {{{"cmd", "echo"}},
       {{"error", "invalid args `v` for command `echo`: command echo missing required key v"}},
       200},
      {{{"cmd", "get_settings"}},
       {{"ok", {{"minerAddress", ""}, {"minerThreads", 0}, {"miningEnabled", false}, {"network", "main"}}}},
       200},
      {{{"cmd", "GET_SETTINGS"}}, {{"error", "Command GET_SETTINGS not found"}}, 200},
      {{{"args", Json::object()}}, {{"error", "expected {\"cmd\": name, \"args\": {...}}"}}, 400},
      {{{"cmd", 7}}, {{"error", "expected {\"cmd\": name, \"args\": {...}}"}}, 400},
      {Json::array(), {{"error", "expected {\"cmd\": name, \"args\": {...}}"}}, 400},
  };
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_EQ(post(c.body, {}, &status), c.answer) << c.body.dump();
    EXPECT_EQ(status, c.status) << c.body.dump();
  }
  // A body that is not even JSON is a bad request too.
  auto res = client().Post("/invoke", "{not json", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// The page keeps its connection between calls: the host serves all of them
// on it, rather than closing it after a few and making the page connect again.
TEST_F(WebHostTest, AKeptConnectionCarriesEveryCall) {
  start();
  // The same easy handle is reused for all 20 calls, so curl keeps its connection open between
  // them.
  curl::global_init();
  curl::EasyPtr easy(curl_easy_init());
  ASSERT_TRUE(easy);
  curl::SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  const std::string url = "http://127.0.0.1:" + std::to_string(host->port()) + "/invoke";
  const std::string body = Json{{"cmd", "get_settings"}}.dump();
  std::string answer;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // An empty proxy makes curl ignore any proxy set in the environment and talk to the loopback
  // port directly.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  // The unary `+` turns the captureless lambda into a plain function pointer, which curl's
  // variadic `setopt` needs.
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, size * n);
        return size * n;
      });
  long connections = 0;
  for (int i = 0; i < 20; ++i) {
    answer.clear();
    ASSERT_EQ(curl_easy_perform(e), CURLE_OK) << "call " << i;
    EXPECT_NE(answer.find("\"ok\""), std::string::npos) << answer;
    long made = 0;
    // `CURLINFO_NUM_CONNECTS` counts the new connections the last transfer had to make, so a sum
    // of 1 means only the first call connected.
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &made);
    connections += made;
  }
  EXPECT_EQ(connections, 1);
}

// A client that is slow to send its request after connecting (a browser on a
// busy machine) still gets its answer.
TEST_F(WebHostTest, AClientSlowToSendItsFirstRequestIsAnswered) {
  start();
  UniqueFd fd = testing::connect_to(host->port());
  ASSERT_TRUE(fd);
  // The 10 s timeouts bound the `recv` loop below if the host never answers.
  ASSERT_TRUE(proxy::net::set_timeouts(fd.get(), 10s, 10s).ok());
  // The slowness under test: more than the second the host used to wait.
  std::this_thread::sleep_for(1500ms);
  const std::string body = Json{{"cmd", "get_settings"}}.dump();
  const std::string request =
      "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  ASSERT_TRUE(proxy::net::send_all(fd.get(), request).ok());
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"ok\""), std::string::npos) << answer;
}

// A page (or anything that reaches the port) sending arguments nested far deeper
// than any real call, or a node answering that way, gets a clear error; the host
// keeps serving.
TEST_F(WebHostTest, DeeplyNestedArgumentsAndRepliesGetAClearError) {
  // The same 100000-deep array is used both as the page's params and as the node's result.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  testing::FixtureNode node;
  node.reply(200, "{\"result\":" + deep + "}");
  app.ctx.ports.node_rpc = node.port();
  register_rpc_commands(app.commands);
  start();

  auto res =
      client().Post("/invoke", "{\"cmd\":\"rpc_call\",\"args\":{\"method\":\"m\",\"params\":" + deep + "}}",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body), Json({{"error", "expected {\"cmd\": name, \"args\": {...}}"}}));
  // The over-deep request is refused before any call reaches the node.
  EXPECT_TRUE(node.seen().empty());

  // The node's over-deep reply comes back inside "ok" as the rpc command's own error, not as an
  // envelope error.
  EXPECT_EQ(post({{"cmd", "rpc_call"}, {"args", {{"method", "m"}, {"params", Json::array()}}}}),
            Json({{"ok", {{"error", "Invalid JSON response"}}}}));
  node.reply(200, R"({"result":[[1]]})");
  EXPECT_EQ(post({{"cmd", "rpc_call"}, {"args", {{"method", "m"}, {"params", {{1, 2}}}}}}),
            Json({{"ok", {{"result", {{1}}}}}}));
  // Params of ordinary depth are passed to the node exactly as given.
  EXPECT_EQ(node.seen().back().body, R"({"id":1,"method":"m","params":[[1,2]]})");
}

// Each case is checked twice, on /invoke and on the page itself, and both must agree.
TEST_F(WebHostTest, OnlyItsOwnOriginAndHost) {
  start();
  const std::string own = "http://127.0.0.1:" + std::to_string(host->port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  // With no Origin a call is allowed, and localhost on the same port counts as the host's own
  // origin. "null", a foreign host, and an origin that only begins with the host's own (an extra
  // "0" on the port) are all refused, as is a foreign Host header.
  const std::vector<Case> cases = {
      {{}, 200},
      {{{"Origin", own}}, 200},
      {{{"Origin", "http://localhost:" + std::to_string(host->port())}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", own + "0"}}, 403},
      {{{"Host", "evil.example:" + std::to_string(host->port())}}, 403},
  };
  for (const auto& c : cases) {
    int status = 0;
    Json r = post({{"cmd", "get_settings"}}, c.headers, &status);
    EXPECT_EQ(status, c.status) << (c.headers.empty() ? "none" : c.headers.begin()->second);
    if (c.status == 403) {
      EXPECT_EQ(r, (Json{{"error", "forbidden"}}));
    }
    auto page = client().Get("/", c.headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.status == 200 ? 200 : 403);
  }
}

TEST_F(WebHostTest, RefusesPeersOtherThan127001) {
  start();
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(host->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply.substr(0, 40);
}

// Calls waiting on a node that never answers, more of them than any fixed
// set of threads the server might keep, hold up neither the page nor other
// commands.
TEST_F(WebHostTest, CallsOnASilentNodeHoldUpNeitherThePageNorOtherCommands) {
  // Each call makes one attempt with a 60 s timeout against a node that never replies, so all 80
  // stay open until the host quits.
  testing::SilentNode silent;
  auto curl = std::make_unique<CurlRuntime>();
  app.runtime = curl.get();
  register_rpc_commands(app.commands);
  app.ctx.ports.node_rpc = silent.port();
  app.ctx.timings.rpc_attempts = 1;
  app.ctx.timings.rpc_attempt_timeout = 60s;
  start();
  constexpr int kWaiting = 80;
  std::vector<std::future<Json>> waiting;
  for (int i = 0; i < kWaiting; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      return post({{"cmd", "rpc_call"}, {"args", {{"method", "m"}, {"params", Json::array()}}}});
    }));
  // Holding the checks below until the curl runtime reports all 80 calls in flight means the page
  // and the other command are really served while those calls wait.
  ASSERT_TRUE(testing::wait_until([&] { return curl->http().in_flight() >= kWaiting; }, 20s));

  auto c = client();
  c.set_read_timeout(5, 0);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  int status = 0;
  EXPECT_EQ(post({{"cmd", "GET_SETTINGS"}}, {}, &status),
            (Json{{"error", "Command GET_SETTINGS not found"}}));
  EXPECT_EQ(status, 200);

  host->quit();
  loop.join();
  // Quitting answers every held call with the shutting-down error instead of leaving it waiting
  // for its timeout.
  for (auto& w : waiting) EXPECT_EQ(w.get(), (Json{{"error", "the wallet is shutting down"}}));
  // The calls still on the silent node are answered as the runtime goes; those
  // the host took before it served pass their answers to it, so it goes last.
  curl.reset();
  // The pointer is restored before `host` is reset, so the app never points at the runtime that
  // `curl.reset()` destroyed.
  app.runtime = &runtime;
  host.reset();
}

TEST_F(WebHostTest, ServesThePageWithTheShellScriptAndPolicy) {
  start();
  auto c = client();
  auto page = c.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page carries the policy constant exactly as `assets` declares it.
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), shell::assets::kContentSecurityPolicy);
  const std::string tag = "<script src=\"/__quorlane/shell.js\"></script>";
  EXPECT_EQ(page->body, shell::inject_shell_script(*shell::assets::load("/index.html")));
  EXPECT_NE(page->body.find(tag), std::string::npos);
  auto script = c.Get(shell::kShellScriptPath);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->body.find("quorlaneShell"), std::string::npos);
  EXPECT_NE(script->body.find("'/invoke'"), std::string::npos);
  // Every other embedded file is served unchanged; only /index.html gets the script tag.
  for (const auto& e : shell::assets::table()) {
    if (std::string(e.key) == "/index.html") continue;
    auto r = c.Get(e.key);
    ASSERT_TRUE(r) << e.key;
    EXPECT_EQ(r->body, *shell::assets::load(e.key)) << e.key;
  }
  auto missing = c.Get("/no/such/file.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(InjectShellScript, GoesFirstIntoTheHead) {
  const std::string tag = "<script src=\"/__quorlane/shell.js\"></script>";
  // The tag goes right after the first real head tag, matched without regard to case and with its
  // attributes. `<header>` is not taken for it, and with no head the tag is put at the very start.
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><title>x</title></head></html>", "<html><head>" + tag + "<title>x</title></head></html>"},
      {"<HTML><HEAD lang=en><script src=a.js></script>",
       "<HTML><HEAD lang=en>" + tag + "<script src=a.js></script>"},
      {"<header></header><head>", "<header></header><head>" + tag},
      {"<p>no head</p>", tag + "<p>no head</p>"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(shell::inject_shell_script(in), out) << in;
}

// The reader first waits for the ": connected" comment, so the event is emitted only once the
// stream is open. It then takes the first "data: " line up to its blank line and returns false to
// end the stream.
TEST_F(WebHostTest, EventsReachTheStream) {
  start();
  std::promise<std::string> got;
  std::atomic<bool> connected{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", host->port());
    c.set_read_timeout(5, 0);
    std::string buffer;
    bool done = false;
    c.Get("/events", [&](const char* data, std::size_t n) {
      buffer.append(data, n);
      if (buffer.find(": connected") != std::string::npos) connected = true;
      auto pos = buffer.find("data: ");
      // The search for the blank line starts at "data: ", so the blank line after ": connected" is
      // not mistaken for the end of the event.
      auto end = buffer.find("\n\n", pos == std::string::npos ? 0 : pos);
      // `done` makes sure the promise is set only once, even if more data arrives before the
      // stream ends.
      if (pos != std::string::npos && end != std::string::npos && !done) {
        done = true;
        got.set_value(buffer.substr(pos + 6, end - pos - 6));
        return false;
      }
      return true;
    });
  });
  ASSERT_TRUE(testing::wait_until([&] { return connected.load(); }));
  // A target named "browser" is refused; events for the page go to "main".
  EXPECT_FALSE(host->emit("browser", "x", 1).ok());
  ASSERT_TRUE(host->emit("main", "ext://request",
                         nlohmann::ordered_json{{"id", "a1"}, {"origin", "https://x"}, {"kind", "connect"}})
                  .ok());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The payload's keys keep the order they were given in.
  EXPECT_EQ(f.get(),
            R"({"event":"ext://request","payload":{"id":"a1","origin":"https://x","kind":"connect"}})");
  reader.join();
}

TEST_F(WebHostTest, QuitRunsTheExitPath) {
  start();
  host->quit();
  loop.join();
  // The exit path ran the `stop_node` step that `start()` installed.
  EXPECT_TRUE(exited);
  // Resetting here leaves the destructor nothing to quit or join a second time.
  host.reset();
}

TEST(WebHostOptions, Table) {
  struct Case {
    std::vector<const char*> argv;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {{"x", "--port", "8080"}, ""},
      {{"x", "--port", "8080", "--node-rpc-port", "1", "--node-dns-port", "2", "--proxy-http-port", "3",
        "--proxy-socks-port", "4"},
       ""},
      {{"x"}, "--port is required"},
      {{"x", "--port"}, "--port needs a port number"},
      {{"x", "--port", "70000"}, "--port: not a port number: 70000"},
      {{"x", "--port", "12ab"}, "--port: not a port number: 12ab"},
      {{"x", "--port", "1", "--verbose"}, "unknown option --verbose"},
  };
  for (const auto& c : cases) {
    auto r = shell::parse_webhost_args(static_cast<int>(c.argv.size()), c.argv.data());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // 11 is the number of arguments in `cases[1]`, so all four node and proxy ports are parsed.
  auto r = shell::parse_webhost_args(11, cases[1].argv.data());
  ASSERT_TRUE(r.ok());
  RuntimeContext ctx = RuntimeContext::for_home("/tmp/x");
  shell::apply_ports(*r, ctx);
  EXPECT_EQ(ctx.ports.node_rpc, 1);
  EXPECT_EQ(ctx.ports.node_dns, 2);
  // Setting the node ports on the command line marks them as moved.
  EXPECT_TRUE(ctx.ports.node_ports_moved);
  EXPECT_EQ(ctx.ports.proxy_http, 3);
  EXPECT_EQ(ctx.ports.proxy_socks, 4);
}

// The real executable: HOME from the environment, served at once, gone on SIGTERM.
TEST(WebHostExecutable, ServesAndQuitsOnSigterm) {
  TempDir home;
  std::string port = std::to_string(testing::free_port());
  std::string exe = (testing::bin_dir() / "quorlane-webhost").string();
  testing::ChildOptions options;
  // The exit path turns the desktop's proxy setting off: keep it in the temporary home.
  options.env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "GSETTINGS_BACKEND=keyfile",
                 "XDG_CONFIG_HOME=" + (home.path() / ".config").string()};
  options.in = options.out = options.err = testing::Stdio::inherit();
  testing::Child host({exe, "--port", port, "--node-rpc-port", std::to_string(testing::free_port()),
                       "--node-dns-port", std::to_string(testing::free_port())},
                      options);
  httplib::Client c("127.0.0.1", static_cast<int>(std::stoi(port)));
  // A 200 ms connection timeout keeps each poll short while the process is still starting.
  c.set_connection_timeout(0, 200000);
  bool up = testing::wait_until(
      [&] {
        auto r = c.Post("/invoke", R"({"cmd":"get_settings"})", "application/json");
        return r && r->status == 200 && r->body.find("\"ok\"") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(up);
  std::optional<int> status = host.stop(SIGTERM, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  // Bad options: a usage message and status 2.
  options.err = testing::Stdio::null();
  testing::Child bad({exe, "--port"}, options);
  status = bad.wait(10s);
  ASSERT_TRUE(status);
  // Options that fail to parse end the process with status 2; stderr is discarded to keep the
  // usage text out of the log.
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

}  // namespace
}  // namespace quorlane
