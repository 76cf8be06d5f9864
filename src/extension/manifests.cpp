/*
 * Writes native-messaging host manifests so that the browsers can start the bridge executable that
 * sits in the wallet's resource folder. install_native_messaging_host finds the bridge, makes it
 * executable and renders one Chromium manifest and one Firefox manifest, stopping before any write
 * if either fails to serialize. It then hands each text and its browser table to
 * install_host_json_unix. That function visits only browsers whose config folder exists under the
 * home directory, removes the old launcher-named file, and writes the manifest atomically only
 * when its content differs.
 */
#include "extension/manifests.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "core/application.h"
#include "extension/identity.h"
#include "interfaces/shell.h"
#include "util/files.h"
#include "util/log.h"
#include "util/utf8.h"

namespace quorlane::extension {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kDescription = "Quorlane Wallet bridge for the browser extension";

// The strict error handler makes invalid UTF-8 throw Json::exception instead of being replaced;
// install_native_messaging_host catches it.
std::string manifest_text(const Json& m) {
  // Two-space indentation, keys sorted, slashes unescaped, no final newline.
  return m.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

// These are the four keys both browsers share, and each builder adds its own allow-list key; the
// same APP_IDENTIFIER also names the file in install_host_json_unix.
Json manifest_base(const std::string& bridge_path) {
  return Json{
      {"description", kDescription}, {"name", APP_IDENTIFIER}, {"path", bridge_path}, {"type", "stdio"}};
}

}  // namespace

std::string chromium_manifest(const std::string& bridge_path) {
  Json m = manifest_base(bridge_path);
  m["allowed_origins"] = Json::array({"chrome-extension://" + std::string(CHROMIUM_EXTENSION_ID) + "/"});
  return manifest_text(m);
}

std::string firefox_manifest(const std::string& bridge_path) {
  Json m = manifest_base(bridge_path);
  // Firefox allows callers by extension ID rather than by origin.
  m["allowed_extensions"] = Json::array({std::string(FIREFOX_EXTENSION_ID)});
  return manifest_text(m);
}

void install_host_json_unix(const std::string& text, std::span<const BrowserEntry> browsers,
                            const fs::path& home) {
  // An empty home would make `home / b.dir` a relative path, resolved against whatever the working
  // directory is.
  if (home.empty()) return;
  const std::string file_name = std::string(APP_IDENTIFIER) + ".json";
  const std::string legacy_name = std::string(APP_IDENTIFIER) + ".launcher.json";
  for (const BrowserEntry& b : browsers) {
    const fs::path browser_dir = home / b.dir;
    struct stat st {};
    if (::stat(browser_dir.c_str(), &st) != 0) continue;  // not installed

    // The hosts folder is created only after the browser's own folder is known to exist, so no
    // folders appear for absent browsers.
    const fs::path hosts = browser_dir / b.hosts_dir;
    std::error_code ec;
    fs::create_directories(hosts, ec);
    if (ec) {
      say("native host install: mkdir " + std::string(b.label) + " failed: " + std::strerror(ec.value()));
      continue;
    }
    ::unlink((hosts / legacy_name).c_str());

    const fs::path target = hosts / file_name;
    // An unreadable or missing file falls through to the write; identical content skips both the
    // write and the "installed" line.
    if (auto current = read_file(target); current && *current == text) continue;
    // The whole file or nothing: a browser starting meanwhile never reads half a manifest.
    if (auto w = write_file_atomically(target, text, 0644); !w) {
      // A failure for one browser is printed and the loop moves on to the next.
      say("native host install: write " + std::string(b.label) + " failed: " + w.error());
      continue;
    }
    say("installed native messaging host for " + std::string(b.label));
  }
}

void install_native_messaging_host(Application& app) {
  const fs::path resources = app.shell ? app.shell->resource_dir() : app.ctx.resource_dir;
  // A folder that is not known for certain is not guessed at: a relative one
  // would point the browsers at whatever folder the wallet was started from.
  if (resources.empty() || !resources.is_absolute()) return;
  const fs::path bridge = resources / kBridgeExecutable;
  struct stat st {};
  // Without the bridge beside the resources, no manifest is written for any browser.
  if (::stat(bridge.c_str(), &st) != 0) return;
  (void)::chmod(bridge.c_str(), 0755);

  // The bridge path is converted to UTF-8, which is what the manifest builders take.
  const std::string path = utf8::lossy(bridge.native());
  std::string chromium, firefox;
  // Both texts are built before anything is written, so a failure leaves the files of both browser
  // families as they were.
  try {
    chromium = chromium_manifest(path);
  } catch (const Json::exception& e) {
    say(std::string("failed to serialize chromium host manifest: ") + e.what());
    return;
  }
  try {
    firefox = firefox_manifest(path);
  } catch (const Json::exception& e) {
    say(std::string("failed to serialize firefox host manifest: ") + e.what());
    return;
  }
  install_host_json_unix(chromium, kChromiumBrowsers, app.ctx.home_dir);
  install_host_json_unix(firefox, kFirefoxBrowsers, app.ctx.home_dir);
}

}  // namespace quorlane::extension
