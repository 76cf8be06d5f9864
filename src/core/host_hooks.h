#pragma once
// Host-hook cells: set-once slots through which a host build may replace the
// built-in path of some commands. Nothing in this program fills them; each
// reader checks its cell before every use.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"

namespace quorlane::hooks {

template <class Fn>
class Cell {
 public:
  // Fills the cell; false when it was already filled.
  bool set(Fn* fn) {
    Fn* expected = nullptr;
    return fn_.compare_exchange_strong(expected, fn);
  }
  Fn* get() const { return fn_.load(std::memory_order_acquire); }

 private:
  std::atomic<Fn*> fn_{nullptr};
};

// A one-way channel of strings: one sender, one receiver, closed when the sender goes.
class StringChannel {
 public:
  void send(std::string s);
  void close();
  // Waits until a text arrives, the channel closes (nullopt) or the time runs out (nullopt).
  std::optional<std::string> receive_for(std::chrono::milliseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
  bool closed_ = false;
};

// The sending end: dropping it closes the channel.
class StringSender {
 public:
  explicit StringSender(std::shared_ptr<StringChannel> ch) : ch_(std::move(ch)) {}
  ~StringSender() {
    if (ch_) ch_->close();
  }
  StringSender(const StringSender&) = delete;
  StringSender& operator=(const StringSender&) = delete;
  void send(std::string s) { ch_->send(std::move(s)); }

 private:
  std::shared_ptr<StringChannel> ch_;
};

extern Cell<const char*(const char* wallet)> BIOMETRIC_LOAD;
extern Cell<bool(const char* wallet, const char* passphrase)> BIOMETRIC_SAVE;
extern Cell<void(const char* wallet)> BIOMETRIC_DELETE;
extern Cell<bool()> BIOMETRIC_AVAILABLE;
extern Cell<void(const char* url, bool dark)> BROWSE_HANDLER;
extern Cell<void(const char* url)> OPEN_URL_HANDLER;
extern Cell<void()> QR_SCAN_HANDLER;
extern Cell<void()> QR_SCAN_STOP_HANDLER;
extern Cell<void()> RESTART_NODE_HANDLER;
extern Guarded<std::vector<std::string>> MOBILE_LOG;
extern Guarded<std::unique_ptr<StringSender>> QR_SCAN_TX;

}  // namespace quorlane::hooks
