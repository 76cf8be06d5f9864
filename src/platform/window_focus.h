#pragma once
// The desktop side of the extension bridge's focus hand-over on Linux.
//
// On X11 the window in front before a request is the one the window manager
// reports as active; it is remembered with its process and activated again
// once the request is answered. Wayland lets no client learn or set another
// client's focus, so there the wallet window is only presented.
#include <memory>
#include <optional>
#include <string>

#include "interfaces/focus_handover.h"

namespace quorlane::platform {

// `x11_display` names the X display the wallet's own windows live on ("" for
// the default one); without one, only the wallet window is presented. Create
// it on the main thread before other threads use X: that is where the X error
// handler goes in.
std::shared_ptr<interfaces::FocusHandover> make_window_focus(std::optional<std::string> x11_display);

}  // namespace quorlane::platform
