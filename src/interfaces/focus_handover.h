#pragma once
// Focus hand-over around a request that waits for the user: remember the
// window in front, raise the wallet, give the focus back afterwards. The
// desktop-specific implementation lives in platform/window_focus.h; the bridge
// keeps the one in use (extension/focus.h).
#include <cstdint>
#include <optional>

#include "interfaces/shell.h"

namespace quorlane::interfaces {

struct PreviousFocus {
  std::int32_t pid = 0;
  std::optional<std::uint32_t> window_id;
};

class FocusHandover {
 public:
  virtual ~FocusHandover() = default;
  virtual std::optional<PreviousFocus> capture_previous_focus() = 0;
  // Through the host's shell; nothing when there is none yet.
  virtual void bring_wallet_to_front(Shell* shell) = 0;
  virtual void restore_previous_focus(const std::optional<PreviousFocus>& previous) = 0;
};

}  // namespace quorlane::interfaces
