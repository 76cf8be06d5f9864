// The body of a page's POST /invoke, through the loopback web host's route:
// a body that holds no command call is refused with 400 and the host's one
// reason; a call is answered 200 with its envelope, here the arguments (an
// object, or an empty one for anything else) echoed back whole by a synchronous
// and an asynchronous command, or the error of a command that does not exist.
#include <httplib.h>

#include <memory>
#include <thread>

#include "core/application.h"
#include "core/runtime.h"
#include "fuzz_support.h"
#include "shell/web_host.h"

using namespace quorlane;

namespace {

struct Host {
  ThreadPoolRuntime runtime;
  Application app;
  shell::WebHost host;
  std::thread loop;
  std::unique_ptr<httplib::Client> client;

  Host()
      : app(RuntimeContext::for_home(fuzz::scratch_dir() / "home"), Settings{}), host(app, StartupSteps{}) {
    app.runtime = &runtime;
    app.shell = &host;
    app.commands.add_sync("echo", [](Application&, const Json& args) -> CommandResult { return args; });
    app.commands.add("echo_async", Mode::async,
                     [](Application&, const Json& args, const Reply& reply) { reply.ok(args); });
    FUZZ_CHECK(host.listen(0).ok());
    loop = std::thread([this] { host.run(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", host.port());
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_read_timeout(60, 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host* h = [] {
    fuzz::silence_stdout();
    return new Host();
  }();
  const std::string body(fuzz::as_text(data, size));
  auto res = h->client->Post("/invoke", body, "application/json");
  FUZZ_CHECK(res);
  const Json answer = Json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  auto call = shell::read_page_call(body);
  if (!call) {
    FUZZ_CHECK(res->status == 400);
    FUZZ_CHECK(answer == Json({{"error", "expected {\"cmd\": name, \"args\": {...}}"}}));
    return 0;
  }
  FUZZ_CHECK(res->status == 200);
  // A command looks its arguments up by key: anything but an object holds none.
  const Json args = call->args.is_object() ? call->args : Json::object();
  if (call->cmd == "echo" || call->cmd == "echo_async")
    FUZZ_CHECK(answer == Json({{"ok", args}}));
  else
    FUZZ_CHECK(answer.is_object() && answer.size() == 1 && answer.contains("error") &&
               answer["error"].is_string());
  return 0;
}
