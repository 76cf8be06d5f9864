// Test-only probe, preloaded into the real wallet by the GUI smoke test (never
// part of the program). Once the wallet's page has loaded it runs its own checks
// inside the main view and in the browser window, and writes one JSON object to
// the file named by QUORLANE_PROBE_OUT. QUORLANE_PROBE_PORT names a loopback
// test server.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "probe_common.h"

namespace {

std::string g_out;
std::string g_port;
std::string g_main_result;
int g_step = 0;
int g_ticks = 0;

// Returns null, so the caller retries on a later tick, while no visible window has this exact
// title, while its view is still loading, or while it has no URI yet.
WebKitWebView* find_view(const char* title) {
  GList* all = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (!t || g_strcmp0(t, title) != 0 || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  if (found && (webkit_web_view_is_loading(found) || !webkit_web_view_get_uri(found))) return nullptr;
  return found;
}

// An empty result is written as null so the file stays one JSON object. Step 99 makes the next
// tick remove itself.
void finish(const std::string& browser_result) {
  std::string json = "{\"main\":" + (g_main_result.empty() ? std::string("null") : g_main_result) +
                     ",\"browser\":" + (browser_result.empty() ? std::string("null") : browser_result) + "}";
  if (FILE* f = std::fopen(g_out.c_str(), "w")) {
    std::fputs(json.c_str(), f);
    std::fclose(f);
  }
  g_step = 99;
}

// A failed script still yields JSON: its error message is escaped with g_strescape and wrapped as
// {"probe_error":"…"}.
std::string take_string(GObject* view, GAsyncResult* res) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  std::string out;
  if (quorlane::gui_probe::result_text(v, error, out)) return out;
  char* quoted = g_strescape(out.c_str(), nullptr);
  out = std::string("{\"probe_error\":\"") + quoted + "\"}";
  g_free(quoted);
  return out;
}

// Run as the body of an async function, so await works and `port` is the argument built by
// port_args. The final browse call opens the browser window that step 2 waits for.
const char* kMainProbe = R"JS(
  const r = {};
  const s = window.quorlaneShell;
  r.present = !!s;
  r.frozen = Object.isFrozen(s) && Object.isFrozen(s.window);
  r.version = await s.appVersion();
  r.hash = await s.invoke('get_wallet_build_hash');
  try { await s.invoke('no_such_command', {}); r.unknown = 'resolved'; } catch (e) { r.unknown = e; }
  let seen = null;
  const unlisten = await s.listen('probe://event', (e) => { seen = e; });
  r.unlisten = typeof unlisten;
  window.__quorlaneShellEmit('probe://event', JSON.stringify({ a: 1 }));
  r.event = seen;
  unlisten();
  window.__quorlaneShellEmit('probe://event', JSON.stringify({ a: 2 }));
  r.afterUnlisten = seen && seen.payload.a;
  window.__probeInline = false;
  const sc = document.createElement('script');
  sc.textContent = 'window.__probeInline = true;';
  document.body.appendChild(sc);
  const b = document.createElement('button');
  b.setAttribute('onclick', 'window.__probeOnclick = true;');
  document.body.appendChild(b);
  b.click();
  b.remove();
  sc.remove();
  r.inline = window.__probeInline === true;
  r.onclick = window.__probeOnclick === true;
  try { await fetch('http://localhost:' + port + '/other'); r.other = 'fetched'; } catch (e) { r.other = 'blocked'; }
  try { const x = await fetch('http://127.0.0.1:' + port + '/ok.txt'); r.local = x.status; } catch (e) { r.local = String(e); }
  await s.invoke('browse', { url: 'http://127.0.0.1:' + port + '/page.html', dark: true });
  r.browse = 'ok';
  return JSON.stringify(r);
)JS";

// Checks that neither the shell object nor the quorlane message handler is visible in the browser
// window, and which page it ended on.
const char* kBrowserProbe = R"JS(
  const r = {};
  r.shell = typeof window.quorlaneShell;
  const h = window.webkit && window.webkit.messageHandlers;
  r.handler = !!(h && h.quorlane);
  r.uri = location.href;
  return JSON.stringify(r);
)JS";

// Each key of the a{sv} dictionary becomes a named argument of the called function, here `port` as
// a string.
GVariant* port_args() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "port", g_variant_new_string(g_port.c_str()));
  return g_variant_builder_end(&b);
}

// 400 ticks of 100 ms give the 40 s limit.
gboolean tick(gpointer) {
  // install_probe already checked both variables, so getenv is not null here.
  if (g_out.empty()) {
    g_out = std::getenv("QUORLANE_PROBE_OUT");
    g_port = std::getenv("QUORLANE_PROBE_PORT");
  }
  if (++g_ticks > 400) {  // 40 s
    finish("{\"probe_error\":\"timed out at step " + std::to_string(g_step) + "\"}");
    return G_SOURCE_REMOVE;
  }
  if (g_step == 0) {
    WebKitWebView* v = find_view("Quorlane");
    // find_view returned a view only with a URI set, so the prefix check has a string to test.
    if (!v || !g_str_has_prefix(webkit_web_view_get_uri(v), "quorlane://")) return G_SOURCE_CONTINUE;
    // Moved on before the async call so that later ticks do not start the script a second time.
    g_step = 1;
    webkit_web_view_call_async_javascript_function(
        v, kMainProbe, -1, port_args(), nullptr, nullptr, nullptr,
        +[](GObject* o, GAsyncResult* res, gpointer) {
          g_main_result = take_string(o, res);
          g_step = 2;
        },
        nullptr);
  } else if (g_step == 2) {
    WebKitWebView* v = find_view("Quorlane Browser");
    if (!v) return G_SOURCE_CONTINUE;
    g_step = 3;
    // Our scheme must stay out of reach of the browser window.
    webkit_web_view_load_uri(v, "quorlane://localhost/index.html");
  } else if (g_step == 3) {
    // Counts only ticks on which the browser view is found loaded, because `!v` short-circuits the
    // increment. The fifth such tick (about half a second) runs the probe.
    static int settle = 0;
    WebKitWebView* v = find_view("Quorlane Browser");
    if (!v || ++settle < 5) return G_SOURCE_CONTINUE;
    g_step = 4;
    webkit_web_view_call_async_javascript_function(
        v, kBrowserProbe, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* o, GAsyncResult* res, gpointer) { finish(take_string(o, res)); }, nullptr);
  }
  // Steps 1 and 4 fall through here and keep ticking until their callback moves the step on.
  return g_step == 99 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Installs nothing unless both variables are set and this is the wallet process itself.
__attribute__((constructor)) void install_probe() {
  const char* out = std::getenv("QUORLANE_PROBE_OUT");
  const char* port = std::getenv("QUORLANE_PROBE_PORT");
  if (!out || !port) return;
  if (!quorlane::gui_probe::take_wallet_process()) return;
  // Runs before this file's own static strings are constructed: they are set
  // on the first tick instead.
  g_timeout_add(100, tick, nullptr);
}

}  // namespace
