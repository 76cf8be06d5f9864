/*
 * Defines the host-hook cells and the one-shot channel that carries a scanned text from a host's
 * scanner to the waiting scan_qr task.
 */
#include "core/host_hooks.h"

namespace quorlane::hooks {

void StringChannel::send(std::string s) {
  {
    std::lock_guard g(m_);
    // Only the first text is kept: later sends, and any send after close, are dropped.
    if (closed_ || value_) return;
    value_ = std::move(s);
  }
  cv_.notify_all();
}

void StringChannel::close() {
  {
    std::lock_guard g(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> StringChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, timeout, [&] { return value_.has_value() || closed_; });
  // Empties the slot, so a text sent before close is still returned once; nullopt otherwise.
  return std::exchange(value_, std::nullopt);
}

Cell<const char*(const char*)> BIOMETRIC_LOAD;
Cell<bool(const char*, const char*)> BIOMETRIC_SAVE;
Cell<void(const char*)> BIOMETRIC_DELETE;
Cell<bool()> BIOMETRIC_AVAILABLE;
Cell<void(const char*, bool)> BROWSE_HANDLER;
Cell<void(const char*)> OPEN_URL_HANDLER;
Cell<void()> QR_SCAN_HANDLER;
Cell<void()> QR_SCAN_STOP_HANDLER;
Cell<void()> RESTART_NODE_HANDLER;
Guarded<std::vector<std::string>> MOBILE_LOG;
Guarded<std::unique_ptr<StringSender>> QR_SCAN_TX;

}  // namespace quorlane::hooks
