/*
 * Raises a GTK window and gives it focus, using the X server's current time on X11, then waits
 * until the display has processed the request.
 */
#include "platform/gtk/present_gtk.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace quorlane::platform {

void present_window(GtkWindow* window) {
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(window, time);
  gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
}

}  // namespace quorlane::platform
