/*
 * CheckCancel's flag and callback share one mutex, so a subscriber runs at most once and
 * clear_on_cancel() cannot return while it runs.
 */
#include "interfaces/fingerprint.h"

namespace quorlane::interfaces {

void CheckCancel::cancel() {
  std::lock_guard g(m_);
  if (cancelled_) return;
  cancelled_ = true;
  if (fn_) fn_();
}

bool CheckCancel::cancelled() const {
  std::lock_guard g(m_);
  return cancelled_;
}

void CheckCancel::on_cancel(std::function<void()> fn) {
  std::lock_guard g(m_);
  if (cancelled_) {
    fn();
    return;
  }
  fn_ = std::move(fn);
}

void CheckCancel::clear_on_cancel() {
  std::lock_guard g(m_);
  fn_ = nullptr;
}

}  // namespace quorlane::interfaces
