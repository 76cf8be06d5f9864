#pragma once
// Bringing one of our windows to the front and giving it the focus, on the
// main thread.
#include <gtk/gtk.h>

namespace quorlane::platform {

// On X11 the request carries the X server's current time rather than the time
// of the user's last input in our windows: a window manager that holds back
// focus requests older than the user's last input anywhere (mutter does) would
// otherwise only mark the window as wanting attention. The call returns once
// the X server has the request, so that whatever the caller sends next on a
// connection of its own reaches the window manager after it.
void present_window(GtkWindow* window);

}  // namespace quorlane::platform
