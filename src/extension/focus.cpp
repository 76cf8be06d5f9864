/*
 * Holds the process's focus hand-over behind a mutex, with one that does nothing as the default.
 * Callers get a shared_ptr copy, so an implementation replaced mid-request stays alive for the
 * caller that fetched it.
 */
#include "extension/focus.h"

#include <mutex>

namespace quorlane::extension {
namespace {

class NoFocusHandover final : public interfaces::FocusHandover {
 public:
  std::optional<interfaces::PreviousFocus> capture_previous_focus() override { return std::nullopt; }
  void bring_wallet_to_front(interfaces::Shell*) override {}
  void restore_previous_focus(const std::optional<interfaces::PreviousFocus>&) override {}
};

struct Slot {
  std::mutex m;
  std::shared_ptr<interfaces::FocusHandover> impl = std::make_shared<NoFocusHandover>();
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

std::shared_ptr<interfaces::FocusHandover> focus_handover() {
  std::lock_guard g(slot().m);
  return slot().impl;
}

void install_focus_handover(std::shared_ptr<interfaces::FocusHandover> impl) {
  std::lock_guard g(slot().m);
  // Null is replaced by a new do-nothing instance, which keeps focus_handover from returning null.
  slot().impl = impl ? std::move(impl) : std::make_shared<NoFocusHandover>();
}

}  // namespace quorlane::extension
