#pragma once
// Start-up and shutdown. The setup hook runs its steps through this table so the
// order, the printed lines and the fatal errors live in one place, and tests can
// record the calls. A step that is not set is skipped.
#include <functional>
#include <optional>

#include "core/app.h"
#include "core/result.h"

namespace quorlane {

struct StartupSteps {
  std::function<std::optional<MigrationCandidate>(App&)> detect_migration_candidate;
  std::function<void(App&)> start_node;
  // Loads or creates the local authority into app.authority; an error is fatal.
  std::function<Status(App&)> load_authority;
  std::function<bool(App&)> is_ca_installed;
  std::function<bool(App&)> is_pac_installed;
  std::function<void(App&)> install_pac;
  std::function<void(App&)> start_proxy;
  std::function<void(App&)> start_ipc_listener;
  std::function<void(App&)> install_native_messaging_host;
  // On exit.
  std::function<void(App&)> stop_node;
  std::function<void(App&)> remove_pac;
};

}  // namespace quorlane
