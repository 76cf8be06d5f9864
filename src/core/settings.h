#pragma once
// The user's settings and their file, settings.json in the settings directory.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/node_places.h"
#include "util/result.h"

namespace quorlane {

struct Settings {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> apiKey;
  bool proxySetupDone = false;
  bool proxyEnabled = false;
  std::optional<std::string> minerAddress;
  bool miningEnabled = false;
  std::uint32_t minerThreads = 0;
  std::vector<std::string> approvedOrigins;

  bool operator==(const Settings&) const = default;
};

// Reads settings.json from `base_dir`; the defaults on any problem, silently.
Settings load_settings(const std::filesystem::path& base_dir);
Settings load_settings();

// Parses a settings file's bytes strictly (the rules load_settings applies).
Result<Settings> parse_settings(std::string_view bytes);

// The exact bytes save_settings writes.
std::string serialize_settings(const Settings& s);

struct SaveHooks {
  std::function<void()> before_rename;  // test seam: runs after the data is on disk
};

// Writes the record whole as settings.json: a private temporary file beside it,
// flushed to disk, then renamed over the old one. A file that exists but does
// not read is kept as settings.json.bad first. The caller holds the settings lock.
Status save_settings(const std::filesystem::path& base_dir, const Settings& s, const SaveHooks& hooks = {});

// Removes the temporary files of saves that were cut short.
void remove_leftover_settings_temporaries(const std::filesystem::path& base_dir);

// Creates the settings directory (mode 0700, tightened when it exists).
void ensure_base_dir(const std::filesystem::path& base_dir);

// The key in a network's cookie file, trimmed; none when unreadable or blank.
std::optional<std::string> read_cookie_key(const std::filesystem::path& base_dir, std::string_view network);

// The key to present to the node: apiKey from the settings, else the main cookie, trimmed.
std::optional<std::string> get_api_key(const std::filesystem::path& base_dir, const Settings& s);

// A cookie file's key as read_cookie_key gives it, read again only when the
// file may have changed since the last read: its identity, size and times are
// compared on every call. A file whose times are too recent to tell a later
// write apart (they have the clock's coarse tick) is read every time until
// they are a second old.
class CookieKeyCache {
 public:
  std::optional<std::string> read(const std::filesystem::path& file);
  // The main network's cookie under `base_dir`; its path is worked out once,
  // not on every call.
  std::optional<std::string> read_main(const std::filesystem::path& base_dir);

 private:
  struct Stamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = -1;
    timespec mtime{}, ctime{};
    bool operator==(const Stamp& o) const;
  };
  std::mutex m_;
  std::filesystem::path file_;
  Stamp stamp_;
  bool settled_ = false;  // the stamp is old enough to be trusted
  std::optional<std::string> key_;
  std::filesystem::path main_base_;
  std::shared_ptr<const std::filesystem::path> main_file_;  // shared, so a call reads it outside the lock
};

}  // namespace quorlane
