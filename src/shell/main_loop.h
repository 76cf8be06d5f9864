#pragma once
// A plain task loop for a host without a toolkit: one thread runs posted
// functions in order until asked to stop.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace quorlane::shell {

class MainLoop {
 public:
  // Any thread. After quit() posted functions are dropped.
  void post(std::function<void()> fn);
  // Runs on the calling thread until quit(); that thread becomes the main thread.
  void run();
  void quit();
  bool stopped();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

}  // namespace quorlane::shell
