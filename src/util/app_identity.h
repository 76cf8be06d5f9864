#pragma once
// The application identifier: it names the GTK application, the keyring schema
// and the native-messaging host. Browsers accept only [a-z0-9_.] in host names,
// so it stays lower case. It views a literal, so data() is NUL-terminated for C APIs.
#include <string_view>

namespace quorlane {

inline constexpr std::string_view APP_IDENTIFIER = "org.quorlane.wallet";

}  // namespace quorlane
