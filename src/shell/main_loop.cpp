/*
 * Callers on any thread post tasks into a mutex-guarded deque, and run() takes them one at a time
 * on its own thread. quit() sets the shared flag, which stops the loop and discards whatever is
 * still queued.
 */
#include "shell/main_loop.h"

#include <exception>

#include "core/log.h"

namespace quorlane::shell {

void MainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard g(m_);
    if (quit_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void MainLoop::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
      // The flag is checked before the queue, so tasks still queued when quit() is called never
      // run.
      if (quit_) {
        queue_.clear();
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      print_error(std::string("main loop task failed: ") + e.what());
    }
  }
}

void MainLoop::quit() {
  {
    std::lock_guard g(m_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool MainLoop::stopped() {
  std::lock_guard g(m_);
  return quit_;
}

}  // namespace quorlane::shell
