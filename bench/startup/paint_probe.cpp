// Benchmark-only preload: writes the wall-clock time (seconds since the epoch)
// of the first frame painted after the first web view finished loading to
// $QUORLANE_BENCH_PAINT_OUT, then ends the process with SIGTERM.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool g_done = false;

void after_paint(GdkFrameClock*, gpointer) {
  if (g_done) return;
  g_done = true;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (const char* out = std::getenv("QUORLANE_BENCH_PAINT_OUT")) {
    if (FILE* f = std::fopen(out, "w")) {
      std::fprintf(f, "%ld.%09ld\n", static_cast<long>(ts.tv_sec), ts.tv_nsec);
      std::fclose(f);
    }
  }
  if (!std::getenv("QUORLANE_BENCH_KEEP")) kill(getpid(), SIGTERM);
}

gboolean poll_views(gpointer) {
  GList* all = gtk_window_list_toplevels();
  bool hooked = false;
  for (GList* l = all; l && !hooked; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (!child || !WEBKIT_IS_WEB_VIEW(child) || !gtk_widget_get_mapped(w)) continue;
    WebKitWebView* v = WEBKIT_WEB_VIEW(child);
    if (webkit_web_view_is_loading(v) || !webkit_web_view_get_uri(v)) continue;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(w);
    if (!clock) continue;
    g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), nullptr);
    gtk_widget_queue_draw(child);
    hooked = true;
  }
  g_list_free(all);
  return hooked ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void install() {
  if (!std::getenv("QUORLANE_BENCH_PAINT_OUT")) return;
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return;
  if (std::strstr(exe, "WebKit")) return;  // only the program itself
  unsetenv("LD_PRELOAD");
  g_timeout_add(5, poll_views, nullptr);
}

}  // namespace
