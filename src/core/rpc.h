#pragma once
// The JSON-RPC bridge to the node and the asynchronous runtime it runs on: one
// libcurl multi loop drives every request and every retry pause, so calls that
// wait on a silent node hold no thread. Connections to a node are kept for a
// short while between calls, never across a change of its key or a failed call.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/runtime.h"

namespace quorlane {

struct HttpRequest {
  std::string url;
  std::string body;                     // POSTed as application/json
  std::optional<std::string> password;  // basic authentication as user "x" when set
  Millis timeout{120000};               // for the whole request
};

// A reply (any status) or the client's text for why there was none.
struct HttpOutcome {
  bool replied = false;
  bool body_unreadable = false;  // the reply's head arrived, its body did not
  long status = 0;
  std::string body;
  std::string error;
};

// One thread running a libcurl multi handle, with timers. A request is started on
// the thread that posts it; its callback runs on the loop thread, or in `post`
// itself when the request ends at once. Callbacks must not block.
class HttpLoop {
 public:
  HttpLoop();
  ~HttpLoop();
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  using Done = std::function<void(HttpOutcome)>;
  // Starts a request. When the loop is shutting down, `done` runs at once with an error.
  void post(HttpRequest request, Done done);
  // Runs `fn` after `delay`; false (and `fn` dropped) when the loop is shutting down.
  bool after(Millis delay, std::function<void()> fn);

  // Runs `fn` on the loop thread soon; tasks still queued at shutdown run then.
  // False (and `fn` dropped) once the loop is shutting down.
  bool run_soon(std::function<void()> fn);

  // Requests currently in flight (for tests and benchmarks).
  std::size_t in_flight() const;

  // Connections are kept between requests to the same node under the same key,
  // idle for at most this long (2 s unless set).
  void set_idle_limit(Millis limit);
  // Shuts every idle connection down, so none holds a node that is being stopped.
  void release_idle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The runtime the host instantiates: a small pool for short tasks, a thread per
// blocking task, and the HTTP loop for the node bridge.
class CurlRuntime final : public AsyncRuntime {
 public:
  explicit CurlRuntime(unsigned threads = 2);
  ~CurlRuntime() override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  void release_idle_connections() override;
  HttpLoop& http() { return http_; }

 private:
  HttpLoop http_;
  ThreadPoolRuntime pool_;
};

// The page's JSON-RPC call: {method, params, wallet?}. Always answers an object
// ({result} / {error, errorCode} / {error}); fails only for bad arguments.
void rpc_call(App& app, const Json& args, const Reply& reply);

// Maps a node reply body (any bytes) to the answer object; never throws.
Json rpc_answer_from_body(std::string_view body);

// The request body: compact JSON with sorted keys.
std::string rpc_body(const std::string& method, const Json& params, const std::optional<std::string>& wallet);

void register_rpc_commands(CommandTable& table);

}  // namespace quorlane
