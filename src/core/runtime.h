#pragma once
// The asynchronous runtime that asynchronous commands (rpc_call, scan_qr) are handed to.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlane {

class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  // Runs a short task that must not block (it may start asynchronous work and return).
  virtual void spawn(std::function<void()> task) = 0;
  // Runs a task that may block for a long time (a wait of up to minutes).
  virtual void spawn_blocking(std::function<void()> task) = 0;
  // Closes connections kept open between requests (before the node is stopped,
  // so none of them holds it).
  virtual void release_idle_connections() {}
};

// A plain pool: a fixed set of threads for `spawn`, a thread per `spawn_blocking` task.
class ThreadPoolRuntime final : public AsyncRuntime {
 public:
  explicit ThreadPoolRuntime(unsigned threads = 2);
  ~ThreadPoolRuntime() override;
  ThreadPoolRuntime(const ThreadPoolRuntime&) = delete;
  ThreadPoolRuntime& operator=(const ThreadPoolRuntime&) = delete;

  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;

 private:
  void worker();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorlane
