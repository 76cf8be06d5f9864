#pragma once
// One libcurl multi loop drives every request and every timer of the node
// bridge, so calls that wait on a silent node hold no thread. Connections to a
// node are kept for a short while between calls, never across a change of its
// key or a failed call, and are few: calls beyond them wait for a free one
// within their own time-out.
#include <cstddef>
#include <functional>
#include <memory>

#include "core/http_request.h"
#include "core/runtime_context.h"

namespace quorlane {

// The name of the loop's thread (as /proc/self/task/*/comm shows it).
inline constexpr const char* kLoopThreadName = "quorlane-http";

// One thread running a libcurl multi handle, with timers. A request is started on
// the thread that posts it, or by the loop when it is busy (posting never waits
// for the loop's work); its callback runs on the loop thread, or in `post`
// itself when the request ends at once, or on the thread of the borrower it
// was posted under (see answer_wait.h), which reads its reply itself.
// Callbacks must not block.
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

  // Requests currently in flight, waiting ones included (for tests and benchmarks).
  std::size_t in_flight() const;
  // Connections open now, in use or kept (for tests).
  std::size_t connections() const;

  // Connections are kept between requests to the same node under the same key,
  // idle for at most this long (2 s unless set).
  void set_idle_limit(Millis limit);
  // Shuts every idle connection down, so none holds a node that is being stopped.
  void release_idle();

 private:
  struct Impl;
  // Shared with the sockets lent to waiting callers, which may give theirs back
  // after the loop has ended.
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorlane
