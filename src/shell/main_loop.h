#pragma once
// A plain task loop for a host without a toolkit: one thread runs posted
// functions in order until asked to stop.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quorlane::shell {

class MainLoop {
 public:
  // Any thread. After quit() posted functions are dropped.
  void post(std::function<void()> fn);
  // Runs on the calling thread until quit(); that thread becomes the main thread.
  void run();
  void quit();
  bool stopped();
  bool on_loop_thread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread::id owner_;
};

}  // namespace quorlane::shell
