#pragma once
// The application handle: what every command, thread and callback is given.
#include "core/app_state.h"
#include "core/commands.h"
#include "core/context.h"
#include "core/runtime.h"

namespace quorlane {

class Shell;

struct App {
  App(Context c, Settings s) : ctx(std::move(c)), state(std::move(s)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Context ctx;
  AppState state;
  CommandTable commands;
  Shell* shell = nullptr;            // not owned; set by the host before any command runs
  AsyncRuntime* runtime = nullptr;   // not owned; set by the host before any command runs
};

}  // namespace quorlane
