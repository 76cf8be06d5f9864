#pragma once
// The commands that reach beyond the wallet window: browse (the in-app browser
// window), open_external (the system's default handler), scan_qr and scan_qr_stop
// (a scanner a host build may provide through the host-hook cells).
#include <string>
#include <string_view>

#include "core/commands.h"
#include "interfaces/shell.h"
#include "util/result.h"

namespace quorlane {

void register_host_commands(CommandTable& table);

// Checks a URL for browse and open_external: it must parse as an absolute URL
// (the parser's text otherwise) with the scheme http or https.
Status check_web_url(std::string_view url);

// The browser window's options for a URL.
interfaces::WindowOptions browser_window_options(const std::string& url);

}  // namespace quorlane
