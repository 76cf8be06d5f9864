#include "shell/page_bridge.h"

#include <exception>
#include <memory>

namespace quorlane::shell {

Json reply_envelope(const CommandResult& r) {
  Json e = Json::object();
  if (r.ok())
    e["ok"] = r.value();
  else
    e["error"] = r.error();
  return e;
}

void PageBridge::call(std::string cmd, Json args, Deliver deliver) {
  if (!open_) {
    held_.push_back({std::move(cmd), std::move(args), std::move(deliver)});
    return;
  }
  dispatch(cmd, args, std::move(deliver));
}

void PageBridge::open() {
  open_ = true;
  auto held = std::move(held_);
  held_.clear();
  for (auto& h : held) dispatch(h.cmd, h.args, std::move(h.deliver));
}

void PageBridge::dispatch(const std::string& cmd, const Json& args, Deliver deliver) {
  Shell* shell = &shell_;
  auto target = std::make_shared<Deliver>(std::move(deliver));
  Reply reply([shell, target](CommandResult r) {
    Json envelope = reply_envelope(r);
    shell->run_on_main([target, envelope = std::move(envelope)] { (*target)(envelope); });
  });
  try {
    if (!invoke_handler(app_, cmd, args, reply)) reply.fail(command_not_found(cmd));
  } catch (const std::exception& e) {
    // A command that throws fails its own call; the window stays up.
    reply.fail(e.what());
  }
}

}  // namespace quorlane::shell
