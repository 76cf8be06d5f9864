#pragma once
// The script interface both hosts publish to the page before its own scripts run:
// one frozen global, window.quorlaneShell = { invoke, listen, appVersion, window }.
#include <string>

namespace quorlane::shell {

enum class Transport {
  webkit,  // the web view's script-message channel (GTK host)
  http,    // POST /invoke and GET /events (loopback web host)
};

std::string shell_script(Transport transport);

// The global the host calls to hand an event to the page: (name, payload as JSON text).
inline constexpr const char* kEmitFunction = "__quorlaneShellEmit";
// Script-message channels of the GTK host.
inline constexpr const char* kInvokeChannel = "quorlane";
inline constexpr const char* kWindowChannel = "quorlaneWindow";

}  // namespace quorlane::shell
