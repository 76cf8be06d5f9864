#pragma once
// What an event stream of the web host waits on: filled by emit, drained by its route.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace quorlane::shell {

struct WebHostSubscriber {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> queue;
};

}  // namespace quorlane::shell
