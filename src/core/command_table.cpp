/*
 * Maps command names to a mode and a handler. Reply wraps its sink in shared state, so every copy
 * sees one atomic answered flag.
 */
#include "core/command_table.h"

#include <atomic>

namespace quorlane {

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::answer(CommandResult r) const {
  // exchange tests and sets in one step, so two threads answering at once cause one sink call. The
  // flag is set even when there is no sink.
  if (state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(r));
}

bool Reply::answered() const { return state_->answered.load(); }

void CommandTable::add(std::string name, Mode mode, Handler handler) {
  // Adding a name that already exists replaces its entry.
  entries_[std::move(name)] = Entry{mode, std::move(handler)};
}

void CommandTable::add_sync(std::string name, std::function<CommandResult(Application&, const Json&)> fn) {
  add(std::move(name), Mode::sync, [fn = std::move(fn)](Application& app, const Json& a, const Reply& reply) {
    reply.answer(fn(app, a));
  });
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace quorlane
