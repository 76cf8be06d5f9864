/*
 * The pool's threads all run worker, taking tasks from one shared deque under mutex_; spawn queues
 * a task and wakes one worker, while spawn_blocking bypasses the pool with a detached thread per
 * task.
 */
#include "core/runtime.h"

namespace quorlane {

ThreadPoolRuntime::ThreadPoolRuntime(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

ThreadPoolRuntime::~ThreadPoolRuntime() {
  {
    std::lock_guard g(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPoolRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard g(mutex_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void ThreadPoolRuntime::spawn_blocking(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void ThreadPoolRuntime::worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mutex_);
      cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      // Returns only once the queue is empty, so tasks still queued when closing_ is set are run
      // before the destructor's joins finish.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace quorlane
