#pragma once
// Build-time names the browser side knows us by.
#include <string_view>

namespace quorlane::proxy::extension {

// The application identifier names the native-messaging host, so it must be
// lower case: browsers accept only [a-z0-9_.] in host names.
inline constexpr std::string_view APP_IDENTIFIER = "org.quorlane.wallet";

// The companion extension in the Chromium stores and on Firefox's add-on site.
inline constexpr std::string_view CHROMIUM_EXTENSION_ID = "kgmhbjdoapmecfnlplgkdlfoeeidknph";
inline constexpr std::string_view FIREFOX_EXTENSION_ID = "extension@quorlane.org";

// Reported to the extension by `info`.
inline constexpr std::string_view kWalletVersion = "0.2.1";

}  // namespace quorlane::proxy::extension
