#pragma once
// The event stream's fan-out: every subscriber has its own bounded queue, so a
// slow reader loses its oldest messages instead of holding up the node.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qnd {

class EventHub {
 public:
  struct Subscriber {
    std::string wallet;  // wallet messages are only for this wallet's stream
    std::deque<std::string> queue;
    bool closed = false;
  };
  using Handle = std::shared_ptr<Subscriber>;

  Handle subscribe(const std::string& wallet);
  void unsubscribe(const Handle& h);
  // A message for everyone, or only for streams of one wallet.
  void publish(const std::string& data);
  void publish_to_wallet(const std::string& wallet, const std::string& data);
  void push_to(const Handle& h, const std::string& data);
  // Waits up to `wait_ms` for the next message; nothing on time-out or when closed.
  std::optional<std::string> next(const Handle& h, int wait_ms);
  void close_all();
  std::size_t count();

  static constexpr std::size_t kMaxQueue = 1000;

 private:
  void push(Subscriber& s, const std::string& data);
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Handle> subs_;
};

// Log lines start with their level letter and ")"; each also goes to the event stream.
class Log {
 public:
  enum Level { debug = 0, info = 1, warn = 2, error = 3 };
  void set_level(Level l) { level_ = l; }
  void set_hub(EventHub* hub) { hub_ = hub; }
  void line(Level l, const std::string& text);
  void d(const std::string& t) { line(debug, t); }
  void i(const std::string& t) { line(info, t); }
  void w(const std::string& t) { line(warn, t); }
  void e(const std::string& t) { line(error, t); }

 private:
  Level level_ = info;
  EventHub* hub_ = nullptr;
  std::mutex m_;
};

}  // namespace qnd
