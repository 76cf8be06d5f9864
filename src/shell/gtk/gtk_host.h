#pragma once
// The wallet window: GtkApplication with WebKitWebView, the page served from the
// quorlane scheme out of the embedded table.

namespace quorlane::shell {

// The whole start-up sequence and the event loop; returns the exit status.
int run_wallet(const char* argv0);

}  // namespace quorlane::shell
