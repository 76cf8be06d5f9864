#pragma once
// The application: the runtime context, the managed state and the services
// (commands, shell, task runtime) that every command, thread and callback is
// given.
#include <memory>

#include "core/app_state.h"
#include "core/command_table.h"
#include "core/runtime.h"
#include "core/runtime_context.h"

namespace quorlane {

namespace interfaces {
class Shell;
}  // namespace interfaces

struct Application {
  Application(RuntimeContext c, Settings s) : ctx(std::move(c)), state(std::move(s)) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  RuntimeContext ctx;
  AppState state;
  CommandTable commands;
  interfaces::Shell* shell = nullptr;  // not owned; set by the host before any command runs
  AsyncRuntime* runtime = nullptr;     // not owned; set by the host before any command runs
};

}  // namespace quorlane
