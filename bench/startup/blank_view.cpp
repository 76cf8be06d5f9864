// The baseline for the start-up benchmark: the same kind of window and web view
// as the wallet's, showing a blank local page.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Blank");
  gtk_window_set_default_size(GTK_WINDOW(w), 1000, 700);
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  GtkWidget* view = webkit_web_view_new();
  GdkRGBA bg{9 / 255.0, 9 / 255.0, 11 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html style=\"background:#09090b\"></html>", "about:blank");
  gtk_container_add(GTK_CONTAINER(w), view);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
