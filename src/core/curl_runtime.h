#pragma once
// The asynchronous runtime the host instantiates.
#include <functional>

#include "core/http_loop.h"
#include "core/runtime.h"

namespace quorlane {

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

}  // namespace quorlane
