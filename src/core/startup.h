#pragma once
// Start-up and shutdown. The setup hook runs its steps through this table so the
// order, the printed lines and the fatal errors live in one place, and tests can
// record the calls. A step that is not set is skipped.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/application.h"
#include "util/result.h"

namespace quorlane {

struct StartupSteps {
  // Removes what an earlier run left half-done (temporary settings files,
  // migration staging copies); runs before anything else touches those folders.
  std::function<void(Application&)> sweep_leftovers;
  std::function<std::optional<MigrationCandidate>(Application&)> detect_migration_candidate;
  std::function<void(Application&)> start_node;
  // Loads or creates the local authority; an error is fatal.
  std::function<Status(Application&)> load_authority;
  std::function<bool(Application&)> is_ca_installed;
  std::function<bool(Application&)> is_pac_installed;
  std::function<void(Application&)> install_pac;
  std::function<void(Application&)> start_proxy;
  std::function<void(Application&)> start_ipc_listener;
  std::function<void(Application&)> install_native_messaging_host;
  // On exit.
  std::function<void(Application&)> stop_node;
  std::function<void(Application&)> remove_pac;
};

}  // namespace quorlane

namespace quorlane {

// What the shell reports while it runs; only the exit is acted on.
enum class RunEvent { ready, exit };

// The set-up step, run once on the main thread after the main window exists and
// before the page's first command is served. A failure to load the authority ends
// the process ("failed to initialize CA"), as does any step that throws; either
// way the node the hook started is stopped first.
void setup_hook(Application& app, const StartupSteps& steps);

// Called by the host for every run event; on exit it stops the node and removes
// the PAC setting.
void on_run_event(Application& app, const StartupSteps& steps, RunEvent event);

// The host-independent start of `run`: the TLS library's defaults installed, the
// settings loaded (defaults on any problem) and the application built on them.
std::unique_ptr<Application> prepare_run(RuntimeContext ctx);

// Runs `fn` on its own thread with an 8 MiB stack (the generated context is big)
// and waits for it. Ends the process when the thread cannot be created, and with
// status 101 when `fn` throws.
void run_on_context_thread(const std::function<void()>& fn);

// Writes the message to standard error and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace quorlane
