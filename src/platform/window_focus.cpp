#include "platform/window_focus.h"

#include <unistd.h>

#include <utility>

#include "interfaces/shell.h"
#include "platform/x11_windows.h"

namespace quorlane::platform {
namespace {

using interfaces::PreviousFocus;

constexpr const char* kMainWindow = "main";

class WindowFocus final : public interfaces::FocusHandover {
 public:
  explicit WindowFocus(std::optional<std::string> x11_display) : x11_display_(std::move(x11_display)) {
    if (x11_display_) x11::install_error_handler();
  }

  std::optional<PreviousFocus> capture_previous_focus() override {
    if (!x11_display_) return std::nullopt;
    auto active = x11::active_window(*x11_display_);
    // A window that names no process cannot be checked again before the
    // hand-back; the wallet's own window needs no hand-back at all.
    if (!active || active->pid <= 0 || active->pid == ::getpid()) return std::nullopt;
    return PreviousFocus{active->pid, active->window};
  }

  void bring_wallet_to_front(interfaces::Shell* shell) override {
    if (!shell || !shell->has_window(kMainWindow)) return;
    // Each step is worth trying even when the one before it failed.
    (void)shell->unminimize(kMainWindow);
    (void)shell->show(kMainWindow);
    (void)shell->set_focus(kMainWindow);
  }

  void restore_previous_focus(const std::optional<PreviousFocus>& previous) override {
    if (!x11_display_ || !previous || !previous->window_id) return;
    (void)x11::activate_window(*x11_display_, x11::ClientWindow{*previous->window_id, previous->pid});
  }

 private:
  const std::optional<std::string> x11_display_;
};

}  // namespace

std::shared_ptr<interfaces::FocusHandover> make_window_focus(std::optional<std::string> x11_display) {
  return std::make_shared<WindowFocus>(std::move(x11_display));
}

}  // namespace quorlane::platform
