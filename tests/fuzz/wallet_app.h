#pragma once
// A wallet for the extension targets: rooted in the scratch directory, with no
// shell, so a request that would wait for the user ends at once ("emit
// failed"), and no origin approved.
#include "core/application.h"
#include "fuzz_support.h"

namespace quorlane::fuzz {

inline Application& wallet_app() {
  static Application* app = [] {
    silence_stdout();
    RuntimeContext ctx = RuntimeContext::for_home(scratch_dir() / "home");
    ctx.timings.ext_request_wait = Millis(1);
    ctx.timings.ext_address_wait = Millis(1);
    return new Application(std::move(ctx), Settings{});
  }();
  return *app;
}

}  // namespace quorlane::fuzz
