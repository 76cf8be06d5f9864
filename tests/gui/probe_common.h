#pragma once
// Shared by the test-only probes preloaded into the real wallet.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <string>

namespace quorlane::gui_probe {

// True in the wallet itself, not in the web processes it starts; the processes
// it starts from here on load no probe.
inline bool take_wallet_process() {
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0 || std::string(exe).rfind("/quorlane") != std::string(exe).size() - 9) return false;
  unsetenv("LD_PRELOAD");
  return true;
}

// The wallet's main window's web view, or null while there is none.
inline WebKitWebView* wallet_view() {
  GList* all = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (g_strcmp0(gtk_window_get_title(w), "Quorlane") != 0) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  return found;
}

// A finished script's value as text into `out` (true), or its error's message
// (false). Takes both the value and the error.
inline bool result_text(JSCValue* v, GError* error, std::string& out) {
  if (v) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
    g_object_unref(v);
  } else {
    out = error ? error->message : "failed";
  }
  if (error) g_error_free(error);
  return v != nullptr;
}

}  // namespace quorlane::gui_probe
