/*
 * Routes a page call to its table entry and runs it inline or on the async runtime. Supplies
 * readers that pull typed arguments from the call's JSON object, with error texts naming the key,
 * the command and the offending value. Also converts text for host hooks and registers the core's
 * own commands, which read settings under their lock.
 */
#include "core/commands.h"

#include <cmath>
#include <mutex>

#include "build_revision.h"
#include "core/application.h"
#include "core/settings.h"

namespace quorlane {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool invoke_handler(Application& app, std::string_view name, Json a, const Reply& reply) {
  const CommandTable::Entry* entry = app.commands.find(name);
  // An unknown name returns false and leaves the reply unanswered.
  if (!entry) return false;
  // Keys the page sends are looked up by name; anything but an object has none.
  if (!a.is_object()) a = Json::object();
  // An async command runs on the runtime only when one is set; otherwise it runs inline like a
  // sync one. The task holds app by reference, so the Application must outlive it. The handler is
  // copied into the task and the arguments are moved in.
  if (entry->mode == Mode::async && app.runtime) {
    app.runtime->spawn([&app, h = entry->handler, a = std::move(a), reply] { h(app, a, reply); });
    return true;
  }
  entry->handler(app, a, reply);
  return true;
}

namespace args {
namespace {

// How the JSON reader names a value it did not expect.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string text = v.dump();
      // A whole float whose text has no point or exponent, such as 3, is shown as 3.0. Text like
      // 1e+20 already has an exponent, and infinities skip the check.
      if (std::isfinite(d) && std::floor(d) == d && text.find_first_of(".eE") == std::string::npos)
        text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Err arg_error(std::string_view key, std::string_view cmd, std::string_view why) {
  return err("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
             "`: " + std::string(why));
}

Err missing(std::string_view key, std::string_view cmd) {
  return arg_error(key, cmd, "command " + std::string(cmd) + " missing required key " + std::string(key));
}

Err wrong_type(std::string_view key, std::string_view cmd, const Json& v, std::string_view expected) {
  return arg_error(key, cmd, "invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

const Json* lookup(const Json& a, std::string_view key) {
  // A non-object has no keys, so every reader reports the key as missing.
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

Result<std::uint32_t> to_u32(const Json& v, std::string_view key, std::string_view cmd) {
  // The JSON library stores non-negative integers as unsigned and negative ones as integer.
  // 4294967296 fails here, -1 fails in the next branch, and 3.0 is a float and gets the wrong-type
  // text.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 4294967295u)
      return arg_error(key, cmd, "invalid value: integer `" + v.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 4294967295)
      return arg_error(key, cmd, "invalid value: integer `" + v.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(n);
  }
  return wrong_type(key, cmd, v, "u32");
}

}  // namespace

Result<std::string> string(const Json& a, std::string_view key, std::string_view cmd) {
  const Json* v = lookup(a, key);
  if (!v) return missing(key, cmd);
  if (!v->is_string()) return wrong_type(key, cmd, *v, "a string");
  return v->get<std::string>();
}

Result<bool> boolean(const Json& a, std::string_view key, std::string_view cmd) {
  const Json* v = lookup(a, key);
  if (!v) return missing(key, cmd);
  if (!v->is_boolean()) return wrong_type(key, cmd, *v, "a boolean");
  return v->get<bool>();
}

Result<std::uint32_t> u32(const Json& a, std::string_view key, std::string_view cmd) {
  const Json* v = lookup(a, key);
  if (!v) return missing(key, cmd);
  return to_u32(*v, key, cmd);
}

Result<std::optional<std::uint32_t>> opt_u32(const Json& a, std::string_view key, std::string_view cmd) {
  const Json* v = lookup(a, key);
  // An absent key and an explicit null both give an empty optional. A present value that is not a
  // u32 is an error, not empty.
  if (!v || v->is_null()) return std::optional<std::uint32_t>();
  auto n = to_u32(*v, key, cmd);
  if (!n) return err(n.error());
  return std::optional<std::uint32_t>(*n);
}

Result<Json> value(const Json& a, std::string_view key, std::string_view cmd) {
  const Json* v = lookup(a, key);
  if (!v) return missing(key, cmd);
  return *v;
}

Result<std::optional<std::string>> opt_string(const Json& a, std::string_view key, std::string_view cmd) {
  const Json* v = lookup(a, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return wrong_type(key, cmd, *v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

// The command name goes unused here because no type check can fail.
Result<std::optional<Json>> opt_value(const Json& a, std::string_view key, std::string_view) {
  const Json* v = lookup(a, key);
  if (!v || v->is_null()) return std::optional<Json>();
  return std::optional<Json>(*v);
}

}  // namespace args

Result<std::string> hook_text(std::string_view text) {
  // For example, "ab\0c" fails with position 2.
  if (auto pos = text.find('\0'); pos != std::string_view::npos)
    return err("nul byte found in provided data at position: " + std::to_string(pos));
  return std::string(text);
}

void register_core_commands(CommandTable& table) {
  table.add_sync("get_settings", [](Application& app, const Json&) -> CommandResult {
    // The settings lock is held while the object is built and released when the lambda returns.
    auto s = app.state.settings.lock();
    Json o = Json::object();
    // A missing miner address is reported as an empty string.
    o["minerAddress"] = s->minerAddress.value_or("");
    o["minerThreads"] = s->minerThreads;
    o["miningEnabled"] = s->miningEnabled;
    o["network"] = "main";
    return o;
  });
  table.add_sync("get_api_key_cmd", [](Application& app, const Json&) -> CommandResult {
    auto s = app.state.settings.lock();
    // The settings lock is also held for the whole of get_api_key.
    auto key = get_api_key(app.ctx.base_dir, *s);
    return key ? Json(*key) : Json(nullptr);
  });
  table.add_sync("get_qnd_bundled_hash",
                 [](Application&, const Json&) -> CommandResult { return Json(build_info::kQndHash); });
  table.add_sync("get_wallet_build_hash",
                 [](Application&, const Json&) -> CommandResult { return Json(build_info::kWalletHash); });
}

}  // namespace quorlane
