/*
 * Builds the application manifest from build-time values: product identity, the one main window's
 * size and look, and the page's content security policy. A version that is not a semantic version
 * makes construction throw instead of returning.
 */
#include "shell/app_manifest.h"

#include <regex>
#include <stdexcept>

#include "build_info.h"
#include "shell/assets.h"

namespace quorlane::shell {

AppManifest generate_manifest() {
  AppManifest c;
  c.product_name = "Quorlane";
  c.version = build_info::kVersion;
  // Compiled once per process; "1.2.3" and "1.2.3-rc.1+build.5" match, while "01.2.3" (leading
  // zero) and "1.2" do not.
  static const std::regex semver(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  if (!std::regex_match(c.version, semver))
    throw std::runtime_error("version is not a semantic version: " + c.version);
  c.identifier = std::string(APP_IDENTIFIER);
  c.main_label = kMainLabel;
  interfaces::WindowOptions& w = c.main_window;
  w.url = std::string(kPageOrigin) + "/index.html";
  w.title = "Quorlane";
  w.width = 1000;
  w.height = 700;
  w.min_width = 600;
  w.min_height = 400;
  w.decorations = false;
  w.resizable = true;
  w.background_rgb = 0x09090b;
  c.content_security_policy = assets::kContentSecurityPolicy;
  return c;
}

}  // namespace quorlane::shell
