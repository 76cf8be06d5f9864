#pragma once
// Which top-level window of the X desktop is active, and asking the window
// manager to activate another one, through the EWMH root-window properties.
// Every call opens a connection of its own, so any thread may use these while
// GTK owns its display on the main thread. Nothing here fails loudly: a
// missing display, a window that is gone or an X error all read as "nothing".
#include <cstdint>
#include <optional>
#include <string>

namespace quorlane::platform::x11 {

// Puts the error handler these calls rely on in place. Call it on the main
// thread at start-up, while no GDK error trap is pushed; the calls below do it
// themselves if nobody has.
void install_error_handler();

struct ClientWindow {
  std::uint32_t window = 0;
  std::int32_t pid = 0;  // _NET_WM_PID; 0 when the window does not say
};

// The window _NET_ACTIVE_WINDOW names on `display` ("" for the default
// display), with the process it says owns it. Nothing when the display cannot
// be opened or no window is active.
std::optional<ClientWindow> active_window(const std::string& display);

// The process id `window` carries in _NET_WM_PID; nothing when the window is
// gone or carries none.
std::optional<std::int32_t> window_pid(const std::string& display, std::uint32_t window);

// Asks the window manager to activate `w.window` (a pager's request, source
// indication 2), but only while that window still exists and still belongs to
// `w.pid`: a window id freed by a browser that quit may name another
// program's window later. Returns whether the request was sent.
bool activate_window(const std::string& display, const ClientWindow& w);

}  // namespace quorlane::platform::x11
