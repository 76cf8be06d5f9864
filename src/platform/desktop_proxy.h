#pragma once
// The places a Linux desktop keeps the automatic proxy setting that browsers in
// their default "system proxy" mode follow: GNOME's org.gnome.system.proxy and
// KDE's kioslaverc.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorlane::platform {

struct ProxySetting {
  std::string mode;  // the desktop's own value: GNOME "none"/"manual"/"auto", KDE ProxyType "0".."4"
  std::string url;   // the automatic configuration URL
  bool operator==(const ProxySetting&) const = default;
};

class ProxyTarget {
 public:
  virtual ~ProxyTarget() = default;
  virtual std::string name() const = 0;
  virtual Result<ProxySetting> read() = 0;
  virtual Status write(const ProxySetting& s) = 0;
  // The mode value that means "use the automatic configuration URL", and "no proxy".
  virtual std::string pac_mode() const = 0;
  virtual std::string off_mode() const = 0;
};

// GNOME's proxy settings, or null when the schema is not installed. With a keyfile
// path the settings live in that file instead of the desktop's own backend.
std::unique_ptr<ProxyTarget> gnome_proxy_target(
    const std::optional<std::filesystem::path>& keyfile = std::nullopt);

// KDE's proxy settings in the given kioslaverc, or null when that file does not exist.
std::unique_ptr<ProxyTarget> kde_proxy_target(const std::filesystem::path& kioslaverc);

// The targets present for a user: GNOME when its schema exists, KDE when
// `<config_home>/kioslaverc` exists.
std::vector<std::unique_ptr<ProxyTarget>> desktop_proxy_targets(const std::filesystem::path& config_home);

// $XDG_CONFIG_HOME when set and absolute, else ~/.config.
std::filesystem::path config_home_for(const std::filesystem::path& home);

}  // namespace quorlane::platform
