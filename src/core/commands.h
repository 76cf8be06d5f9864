#pragma once
// The command surface offered to the page: a table of named commands, the
// argument readers with their exact error texts, and the dispatcher.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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

// A handler reads its own arguments (with the readers below) and answers through the Reply.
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

// Dispatches one call from the page. Returns false (and answers nothing) when the
// name is not a command; the shell then rejects the call with command_not_found().
// The arguments are taken by value so a caller that owns them can move them in.
bool invoke_handler(Application& app, std::string_view name, Json args, const Reply& reply);

std::string command_not_found(std::string_view name);

// Argument readers. Each looks the key up in the page's argument object; the
// error is the text the page's call is rejected with.
namespace args {
Result<std::string> string(const Json& a, std::string_view key, std::string_view cmd);
Result<bool> boolean(const Json& a, std::string_view key, std::string_view cmd);
Result<std::uint32_t> u32(const Json& a, std::string_view key, std::string_view cmd);
Result<std::optional<std::uint32_t>> opt_u32(const Json& a, std::string_view key, std::string_view cmd);
Result<Json> value(const Json& a, std::string_view key, std::string_view cmd);
Result<std::optional<std::string>> opt_string(const Json& a, std::string_view key, std::string_view cmd);
Result<std::optional<Json>> opt_value(const Json& a, std::string_view key, std::string_view cmd);
}  // namespace args

// The commands owned by the core itself: get_settings, get_api_key_cmd and the
// two build identifiers.
void register_core_commands(CommandTable& table);

// Converts a text for a host hook: fails on an embedded NUL.
Result<std::string> hook_text(std::string_view text);

}  // namespace quorlane
