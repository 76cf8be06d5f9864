#pragma once
// The fingerprint check that releases a stored passphrase, behind an interface
// so the store can be tested with a double (fprintd is in platform/fprintd_fingerprint.h).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorlane::interfaces {

enum class FingerprintResult { match, no_match, cancelled, failed };

// Lets another thread (the prompt's Cancel button, shutdown) end a running check.
class CheckCancel {
 public:
  // Any thread; only the first call counts.
  void cancel();
  bool cancelled() const;
  // Runs `fn` when cancel() is called (at once when it already was). One
  // subscriber at a time; after clear_on_cancel() returns, `fn` is not running
  // and will not run.
  void on_cancel(std::function<void()> fn);
  void clear_on_cancel();

 private:
  mutable std::mutex m_;
  bool cancelled_ = false;
  std::function<void()> fn_;
};

class Fingerprint {
 public:
  virtual ~Fingerprint() = default;
  // A reader is there and the user has at least one finger enrolled on it.
  virtual bool available() = 0;
  // Blocks until the user touches the reader, the check is cancelled or `timeout`
  // passes (a failed check).
  virtual FingerprintResult verify(std::chrono::milliseconds timeout, CheckCancel& cancel) = 0;
};

}  // namespace quorlane::interfaces
