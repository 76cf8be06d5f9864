#pragma once
// The command surface offered to the page: the dispatcher over the table of
// named commands, and the argument readers with their exact error texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_table.h"
#include "util/result.h"

namespace quorlane {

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
