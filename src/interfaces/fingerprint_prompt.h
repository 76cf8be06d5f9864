#pragma once
// The small window shown while a fingerprint check waits: a line of text and a
// Cancel button. The window toolkit lives in the GTK host; the store only sees this.
#include <functional>
#include <memory>
#include <string>

namespace quorlane::interfaces {

class FingerprintPrompt {
 public:
  virtual ~FingerprintPrompt() = default;
  // Any thread. `on_cancel` runs (on the toolkit's thread) when the user cancels.
  virtual void show(const std::string& text, std::function<void()> on_cancel) = 0;
  // Any thread; closes the window shown last, if it is still open.
  virtual void close() = 0;
};

// Shows nothing: for hosts without a window toolkit.
std::unique_ptr<FingerprintPrompt> make_no_prompt();

}  // namespace quorlane::interfaces
