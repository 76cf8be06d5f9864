#pragma once
// The application handle: what every command, thread and callback is given.
#include <memory>

#include "core/app_state.h"
#include "core/commands.h"
#include "core/context.h"
#include "core/runtime.h"

namespace quorlane {

class Shell;
namespace proxy {
class CertAuthority;
}

struct App {
  App(Context c, Settings s) : ctx(std::move(c)), state(std::move(s)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Context ctx;
  AppState state;
  CommandTable commands;
  Shell* shell = nullptr;            // not owned; set by the host before any command runs
  AsyncRuntime* runtime = nullptr;   // not owned; set by the host before any command runs
  // The local certificate authority, loaded or created by the setup hook and
  // shared with the proxy threads.
  std::shared_ptr<proxy::CertAuthority> authority;
};

}  // namespace quorlane
