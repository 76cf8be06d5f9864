// Test-only probe, preloaded into the real wallet by the window test (never part
// of the program): it runs scripts in the wallet's page for a test that drives
// the window from outside. The test writes a script to $QUORLANE_PAGE_PROBE/request;
// the probe runs it in the main view and writes its value, as a string, to
// $QUORLANE_PAGE_PROBE/answer.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "probe_common.h"

namespace {

std::string g_dir;
bool g_busy = false;

WebKitWebView* main_view() { return quorlane::gui_probe::wallet_view(); }

void answer(const std::string& text) {
  std::string tmp = g_dir + "/answer.tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), (g_dir + "/answer").c_str());
  }
  g_busy = false;
}

gboolean tick(gpointer) {
  if (g_busy) return G_SOURCE_CONTINUE;
  std::string request = g_dir + "/request";
  gchar* script = nullptr;
  if (!g_file_get_contents(request.c_str(), &script, nullptr, nullptr)) return G_SOURCE_CONTINUE;
  unlink(request.c_str());
  WebKitWebView* view = main_view();
  if (!view) {
    g_free(script);
    answer("probe: no page");
    return G_SOURCE_CONTINUE;
  }
  g_busy = true;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      +[](GObject* o, GAsyncResult* res, gpointer) {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, &error);
        std::string out;
        if (!quorlane::gui_probe::result_text(v, error, out)) out = "probe error: " + out;
        answer(out);
      },
      nullptr);
  g_free(script);
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void install_probe() {
  const char* dir = std::getenv("QUORLANE_PAGE_PROBE");
  if (!dir) return;
  if (!quorlane::gui_probe::take_wallet_process()) return;
  // Static strings of this file are not built yet: the first tick fills them.
  g_timeout_add(
      50,
      +[](gpointer) -> gboolean {
        g_dir = std::getenv("QUORLANE_PAGE_PROBE");
        g_timeout_add(50, tick, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace
