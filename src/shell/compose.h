#pragma once
// The one place that knows which modules make up the wallet: the command table
// and the start-up steps both hosts run with.
#include <memory>
#include <optional>
#include <string>

#include "core/application.h"
#include "core/runtime.h"
#include "core/startup.h"
#include "interfaces/fingerprint_prompt.h"

namespace quorlane::shell {

// Process-wide settings that must be fixed before the shell exists and before
// any other thread starts.
void configure_process(const RuntimeContext& ctx);

// Fills the application's command table with every module's commands. The
// fingerprint prompt is the host's window for it (none in the web host).
void compose_commands(CommandTable& table, std::shared_ptr<interfaces::FingerprintPrompt> prompt = nullptr);

// Puts the desktop's focus hand-over behind the extension bridge: X11's when the
// wallet's windows are on the X display named ("" for the default one), only
// presenting the wallet window otherwise. Main thread, before the IPC listener
// starts. A host that has no desktop windows leaves the bridge's default.
void compose_window_focus(std::optional<std::string> x11_display);

// The runtime asynchronous commands are handed to.
std::unique_ptr<AsyncRuntime> make_runtime();

// The setup hook's and the exit path's steps, from the modules that exist.
StartupSteps compose_startup_steps();

}  // namespace quorlane::shell
