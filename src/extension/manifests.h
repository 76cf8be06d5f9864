#pragma once
// Native-messaging host manifests: where each browser looks for them and what
// they say.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorlane {
struct Application;
}

namespace quorlane::extension {

struct BrowserEntry {
  std::string_view dir;        // relative to the home directory
  std::string_view hosts_dir;  // the manifest folder inside it
  std::string_view label;      // used in printed lines
};

inline constexpr BrowserEntry kChromiumBrowsers[] = {
    {".config/google-chrome", "NativeMessagingHosts", "Chrome"},
    {".config/chromium", "NativeMessagingHosts", "Chromium"},
    {".config/BraveSoftware/Brave-Browser", "NativeMessagingHosts", "Brave"},
    {".config/microsoft-edge", "NativeMessagingHosts", "Edge"},
    {".config/vivaldi", "NativeMessagingHosts", "Vivaldi"},
};
inline constexpr BrowserEntry kFirefoxBrowsers[] = {
    {".mozilla", "native-messaging-hosts", "Firefox"},
};

inline constexpr std::string_view kBridgeExecutable = "quorlane-bridge";

// The manifest texts for a bridge at `bridge_path` (already valid UTF-8).
std::string chromium_manifest(const std::string& bridge_path);
std::string firefox_manifest(const std::string& bridge_path);

// Writes `text` as the manifest of every installed browser among `browsers`
// under `home`, leaving files that already hold exactly that text alone.
void install_host_json_unix(const std::string& text, std::span<const BrowserEntry> browsers,
                            const std::filesystem::path& home);

// Start-up step: the manifests for the bridge beside the executable, if it is there.
void install_native_messaging_host(Application& app);

}  // namespace quorlane::extension
