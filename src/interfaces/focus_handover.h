#pragma once
// Focus hand-over around a request that waits for the user: remember the
// window in front, raise the wallet, give the focus back afterwards. The
// desktop-specific implementation is installed at start-up; until one is, the
// three calls do nothing and the bridge works the same without them.
#include <cstdint>
#include <memory>
#include <optional>

namespace quorlane {
struct App;
}

namespace quorlane::proxy::extension {

struct PreviousFocus {
  std::int32_t pid = 0;
  std::optional<std::uint32_t> window_id;
};

class FocusHandover {
 public:
  virtual ~FocusHandover() = default;
  virtual std::optional<PreviousFocus> capture_previous_focus() = 0;
  virtual void bring_wallet_to_front(App& app) = 0;
  virtual void restore_previous_focus(const std::optional<PreviousFocus>& previous) = 0;
};

// The implementation in use (never null). Any thread.
std::shared_ptr<FocusHandover> focus_handover();
// Replaces it; null puts back the one that does nothing.
void install_focus_handover(std::shared_ptr<FocusHandover> impl);

}  // namespace quorlane::proxy::extension
