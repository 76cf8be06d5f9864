/*
 * Derives where a node's files and ports are from the home directory and the network name, and
 * keeps no state of its own.
 */
#include "util/node_places.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorlane {
namespace fs = std::filesystem;

std::optional<fs::path> home_directory() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path settings_base_dir() {
  auto home = home_directory();
  return home ? *home / ".quorlane" : fs::path(".quorlane");
}

std::pair<std::uint16_t, std::uint16_t> network_ports(std::string_view network) {
  if (network == "testnet") return {42869, 42870};
  if (network == "regtest") return {52869, 52870};
  if (network == "simnet") return {62869, 62870};
  return {32869, 32870};
}

fs::path cookie_path_for(const fs::path& base_dir, std::string_view network) {
  fs::path data = base_dir / "qnd-data";
  // Only main keeps its cookie directly in qnd-data; testnet gives base/qnd-data/testnet/.cookie.
  if (network == "main") return data / ".cookie";
  return data / fs::path(std::string(network)) / ".cookie";
}

}  // namespace quorlane
