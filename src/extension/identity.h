#pragma once
// Build-time names the browser side knows us by.
#include <string_view>

#include "build_info.h"
#include "util/app_identity.h"

namespace quorlane::extension {

// The companion extension in the Chromium stores and on Firefox's add-on site.
inline constexpr std::string_view CHROMIUM_EXTENSION_ID = "kgmhbjdoapmecfnlplgkdlfoeeidknph";
inline constexpr std::string_view FIREFOX_EXTENSION_ID = "extension@quorlane.org";

// Reported to the extension by `info`.
inline constexpr std::string_view kWalletVersion = build_info::kVersion;

}  // namespace quorlane::extension
