// Test-only probe, preloaded into the real wallet by the focus test (never part
// of the program). It stands in for the user at the approval dialog: once the
// page has loaded it listens for the extension's request events and writes
// "ready" into the directory named by QUORLANE_FOCUS_DIR; whenever a file
// "answer" appears there it refuses every request seen so far through the
// page's own command, then writes "answered" with how many it refused.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../gui/probe_common.h"

namespace {

std::string g_dir;
bool g_ready = false;
bool g_busy = false;

// The wallet's view once it shows the page itself.
WebKitWebView* main_view() {
  WebKitWebView* found = quorlane::gui_probe::wallet_view();
  if (!found || webkit_web_view_is_loading(found) ||
      !g_str_has_prefix(webkit_web_view_get_uri(found) ? webkit_web_view_get_uri(found) : "", "quorlane://"))
    return nullptr;
  return found;
}

void write_file(const char* name, const std::string& text) {
  std::string path = g_dir + "/" + name;
  std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

std::string result_text(GObject* view, GAsyncResult* res) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  std::string out = "error";
  if (v) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
    g_object_unref(v);
  } else if (error) {
    out = std::string("error: ") + error->message;
  }
  if (error) g_error_free(error);
  return out;
}

const char* kListen = R"JS(
  const s = window.quorlaneShell;
  window.__focusIds = [];
  for (const name of ['ext://request', 'ext://tx-request', 'ext://sign-request',
                      'ext://swap-pubkey-request', 'ext://htlc-fund-request', 'ext://htlc-spend-request'])
    await s.listen(name, (e) => window.__focusIds.push(e.payload.id));
  return 'ready';
)JS";

// Waits (bounded by a minute: a busy machine is slow to pass a request on) for a
// request to have arrived, then refuses all of them.
const char* kAnswer = R"JS(
  const s = window.quorlaneShell;
  for (let i = 0; i < 1200 && window.__focusIds.length === 0; i++)
    await new Promise((r) => setTimeout(r, 50));
  const ids = window.__focusIds.splice(0);
  for (const id of ids)
    await s.invoke('resolve_ext_request', { id, approve: false, error: 'refused by the test' });
  return String(ids.length);
)JS";

gboolean tick(gpointer) {
  if (g_busy) return G_SOURCE_CONTINUE;
  WebKitWebView* v = main_view();
  if (!v) return G_SOURCE_CONTINUE;
  if (!g_ready) {
    g_busy = true;
    webkit_web_view_call_async_javascript_function(
        v, kListen, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* o, GAsyncResult* res, gpointer) {
          std::string r = result_text(o, res);
          g_ready = r == "ready";
          g_busy = false;
          write_file(g_ready ? "ready" : "failed", r);
        },
        nullptr);
    return G_SOURCE_CONTINUE;
  }
  std::string trigger = g_dir + "/answer";
  if (::access(trigger.c_str(), F_OK) != 0) return G_SOURCE_CONTINUE;
  ::unlink(trigger.c_str());
  g_busy = true;
  webkit_web_view_call_async_javascript_function(
      v, kAnswer, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* o, GAsyncResult* res, gpointer) {
        write_file("answered", result_text(o, res));
        g_busy = false;
      },
      nullptr);
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void install_probe() {
  const char* dir = std::getenv("QUORLANE_FOCUS_DIR");
  if (!dir) return;
  // Only the wallet itself is probed, not the web processes it starts.
  if (!quorlane::gui_probe::take_wallet_process()) return;
  // Runs before this file's own static strings are constructed: the directory
  // is read on the first tick instead.
  g_timeout_add(
      100,
      +[](gpointer) -> gboolean {
        if (g_dir.empty()) {
          const char* d = std::getenv("QUORLANE_FOCUS_DIR");
          if (!d) return G_SOURCE_REMOVE;
          g_dir = d;
        }
        return tick(nullptr);
      },
      nullptr);
}

}  // namespace
