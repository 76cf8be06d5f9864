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
