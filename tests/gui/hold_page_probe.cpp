// Test-only probe, preloaded into the real wallet by the early-quit test (never
// part of the program): the wallet's own page is never asked for, so its
// window stays up with a page that has not loaded for as long as the test
// likes. Loads of other pages go through.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include "probe_common.h"

extern "C" void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  if (uri && g_str_has_prefix(uri, "quorlane:")) return;
  using Load = void (*)(WebKitWebView*, const gchar*);
  static const Load load = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  if (load) load(view, uri);
}

namespace {

__attribute__((constructor)) void install_probe() { (void)quorlane::gui_probe::take_wallet_process(); }

}  // namespace
