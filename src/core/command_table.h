#pragma once
// The table of named commands the page can call, and the means to answer a
// call. The application holds the table; the dispatcher is in commands.h.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlane {

struct Application;
using Json = nlohmann::json;
using CommandResult = Result<Json>;

// The means to answer one call, now or later, from any thread. Copies share one
// answer: the first answer counts, later ones are dropped.
class Reply {
 public:
  using Sink = std::function<void(CommandResult)>;
  explicit Reply(Sink sink);
  void answer(CommandResult r) const;
  void ok(Json v) const { answer(CommandResult(std::move(v))); }
  void fail(std::string e) const { answer(CommandResult(err(std::move(e)))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

enum class Mode { sync, async };

// A handler reads its own arguments (with the readers of commands.h) and answers through the Reply.
using Handler = std::function<void(Application& app, const Json& args, const Reply& reply)>;

class CommandTable {
 public:
  struct Entry {
    Mode mode;
    Handler handler;
  };
  void add(std::string name, Mode mode, Handler handler);
  // A synchronous command that answers at once with what it returns.
  void add_sync(std::string name, std::function<CommandResult(Application&, const Json&)> fn);
  const Entry* find(std::string_view name) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace quorlane
