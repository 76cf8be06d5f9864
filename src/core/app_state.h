#pragma once
// The one managed state object of the native side.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/settings.h"

namespace quorlane {

// A value behind its own mutex. `lock()` gives access for as long as the handle lives.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  class Handle {
   public:
    Handle(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Handle lock() { return Handle(mutex_, value_); }
  T copy() {
    std::lock_guard g(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard g(mutex_);
    value_ = std::move(v);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// An older installation's wallet directory offered to the user once.
struct MigrationCandidate {
  std::filesystem::path source;
  std::uint64_t wallet_count = 0;
};

// A node that keeps exiting as soon as it starts (on its options, say) is not
// restarted for ever: after a few such exits in a row supervision gives up and
// keeps the node's own words for the page. A restart asked for starts afresh.
struct NodeFailure {
  int quick_exits = 0;                // consecutive runs that ended at start
  std::optional<std::string> reason;  // set once supervision gave up
};

// Lock order: no operation holds two of these mutexes at once, except that the
// node-restart path appends log lines while it holds node_pid (node_pid, then logs).
struct AppState {
  explicit AppState(Settings s) : settings(std::move(s)) {}

  Guarded<Settings> settings;
  Guarded<std::deque<std::string>> logs;  // oldest first, at most 500 lines
  Guarded<std::optional<std::uint32_t>> node_pid;
  Guarded<NodeFailure> node_failure;
  Guarded<std::optional<MigrationCandidate>> pending_migration;
  Guarded<std::optional<std::string>> active_wallet;
  // The main network's cookie, for the node bridge's calls.
  CookieKeyCache main_cookie;
  std::atomic<bool> stopping{false};
};

}  // namespace quorlane
