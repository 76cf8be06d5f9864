#pragma once
// What the wallet and quorlane-bridge must agree on. Both sides include this
// header, so a change here changes both at once.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorlane::bridge {

// The socket lives in the settings directory under the home directory.
inline constexpr std::string_view kSettingsDirName = ".quorlane";
inline constexpr std::string_view kSocketName = "extension.sock";

// Frames on the socket: a little-endian u32 length, then that many bytes of
// UTF-8 JSON. A request body holds 1 to kMaxFrameSize bytes; replies are not
// limited.
inline constexpr std::uint32_t kMaxFrameSize = 1024 * 1024;

// Browsers refuse a native-messaging message above 1 MB from the host.
inline constexpr std::size_t kMaxBrowserMessage = 1024 * 1024;

}  // namespace quorlane::bridge
