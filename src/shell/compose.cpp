#include "shell/compose.h"

#include "core/commands.h"
#include "core/host_commands.h"

namespace quorlane::shell {

void configure_process(const Context&) {}

std::unique_ptr<AsyncRuntime> make_runtime() { return std::make_unique<ThreadPoolRuntime>(); }

void compose_commands(CommandTable& table) {
  register_core_commands(table);
  register_host_commands(table);
}

StartupSteps compose_startup_steps() {
  StartupSteps steps;
  return steps;
}

}  // namespace quorlane::shell
