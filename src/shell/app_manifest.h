#pragma once
// The application manifest, generated from the build: the product's identity, the one main
// window and the page's policy, built once at start-up on its own thread.
#include <string>

#include "interfaces/shell.h"
#include "util/app_identity.h"

namespace quorlane::shell {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kPageScheme = "quorlane";
inline constexpr const char* kPageOrigin = "quorlane://localhost";

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string main_label;
  interfaces::WindowOptions main_window;
  std::string content_security_policy;
};

// Throws std::runtime_error when a value does not parse (the version).
AppManifest generate_manifest();

}  // namespace quorlane::shell
