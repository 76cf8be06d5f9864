/*
 * Turns a page message into a command call and runs it against the application. Calls are held
 * until open() and then replayed in arrival order. dispatch() builds a Reply whose callback wraps
 * the result as an ok or error envelope and hands delivery to the shell's run_on_main.
 */
#include "shell/page_bridge.h"

#include <exception>
#include <memory>
#include <optional>

#include "core/commands.h"
#include "core/main_loop_borrower.h"
#include "util/json_read.h"

namespace quorlane::shell {

Json reply_envelope(CommandResult r) {
  Json e = Json::object();
  if (r.ok())
    e["ok"] = std::move(r.value());
  else
    e["error"] = r.error();
  return e;
}

Result<PageCall> read_page_call(std::string_view text) {
  Result<Json> parsed = parse_json_bounded(text);
  if (!parsed) return err(parsed.error());
  Json& msg = *parsed;
  if (!msg.is_object()) return err("not an object");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return err("no command name");
  PageCall call;
  call.cmd = cmd->get<std::string>();
  // Moved, never copied: the page's arguments can be large.
  auto args = msg.find("args");
  call.args = args != msg.end() ? std::move(*args) : Json::object();
  return call;
}

void PageBridge::call(std::string cmd, Json args, Deliver deliver) {
  if (!open_) {
    held_.push_back({std::move(cmd), std::move(args), std::move(deliver)});
    return;
  }
  dispatch(cmd, std::move(args), std::move(deliver));
}

void PageBridge::open() {
  open_ = true;
  // The list is moved out before replay, so the member list is empty and is never iterated while
  // the replayed calls are dispatched.
  auto held = std::move(held_);
  held_.clear();
  for (auto& h : held) dispatch(h.cmd, std::move(h.args), std::move(h.deliver));
}

void PageBridge::dispatch(const std::string& cmd, Json args, Deliver deliver) {
  interfaces::Shell* shell = &shell_;
  // Deliver and borrower sit behind shared_ptr, so every copy of the capturing lambdas refers to
  // the same object.
  auto target = std::make_shared<Deliver>(std::move(deliver));
  std::shared_ptr<MainLoopBorrower> borrower;
  if (main_loop_reads_replies_) borrower = std::make_shared<MainLoopBorrower>();
  Reply reply([shell, target, borrower](CommandResult r) {
    Json envelope = reply_envelope(std::move(r));
    shell->run_on_main([target, borrower, envelope = std::move(envelope)]() mutable {
      // What is still lent for this call goes back before the page hears of it.
      if (borrower) borrower->finish();
      (*target)(std::move(envelope));
    });
  });
  try {
    // The Starting guard exists only while the handler is being invoked, and only when a borrower
    // was made.
    std::optional<Borrower::Starting> starting;
    if (borrower) starting.emplace(*borrower);
    // An unknown name fails through the same reply, so the page still gets an error envelope on
    // the main thread.
    if (!invoke_handler(app_, cmd, std::move(args), reply)) reply.fail(command_not_found(cmd));
  } catch (const std::exception& e) {
    // A command that throws fails its own call; the window stays up.
    reply.fail(e.what());
  }
}

}  // namespace quorlane::shell
