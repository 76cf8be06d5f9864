/*
 * Builds the default runtime context, rooting the settings directory under the home directory and
 * looking for resources beside the running executable.
 */
#include "core/runtime_context.h"

#include <system_error>

namespace quorlane {

std::filesystem::path executable_dir(const std::filesystem::path& self_link) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(self_link, ec);
  if (ec || !exe.is_absolute()) return {};
  return exe.parent_path();
}

RuntimeContext RuntimeContext::for_home(const std::filesystem::path& home) {
  RuntimeContext c;
  c.home_dir = home;
  // With no home directory, base_dir is the relative ".quorlane", resolved against the current
  // directory.
  c.base_dir = home.empty() ? std::filesystem::path(".quorlane") : home / ".quorlane";
  c.resource_dir = executable_dir();
  return c;
}

RuntimeContext RuntimeContext::defaults() {
  return for_home(home_directory().value_or(std::filesystem::path()));
}

}  // namespace quorlane
