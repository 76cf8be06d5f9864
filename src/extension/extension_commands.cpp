// The page's commands of the extension bridge.
#include "extension/extension_commands.h"

#include <algorithm>

#include "core/application.h"
#include "core/commands.h"
#include "core/settings.h"
#include "extension/approvals.h"

namespace quorlane::extension {

void register_extension_commands(CommandTable& table) {
  // Arguments are checked in the order id, approve, result, error. The first bad one ends the
  // command with its message, and nothing is resolved. Success replies with null.
  table.add_sync("resolve_ext_request", [](Application& app, const Json& a) -> CommandResult {
    constexpr const char* cmd = "resolve_ext_request";
    auto id = args::string(a, "id", cmd);
    if (!id) return err(id.error());
    auto approve = args::boolean(a, "approve", cmd);
    if (!approve) return err(approve.error());
    auto result = args::opt_value(a, "result", cmd);
    if (!result) return err(result.error());
    auto error = args::opt_string(a, "error", cmd);
    if (!error) return err(error.error());
    if (auto s = resolve_ext_request(app, *id, *approve, std::move(*result), std::move(*error)); !s)
      return err(s.error());
    return Json(nullptr);
  });

  table.add_sync("list_approved_origins", [](Application& app, const Json&) -> CommandResult {
    // The in-memory list is read under the settings lock; the file is not read again.
    return Json(app.state.settings.lock()->approvedOrigins);
  });

  table.add_sync("revoke_approved_origin", [](Application& app, const Json& a) -> CommandResult {
    auto origin = args::string(a, "origin", "revoke_approved_origin");
    if (!origin) return err(origin.error());
    auto settings = app.state.settings.lock();
    // Every copy of the origin is removed, and an origin that is not listed changes nothing.
    std::erase(settings->approvedOrigins, *origin);
    // Saved even when nothing was removed; the removal stays in memory either way.
    if (auto saved = save_settings(app.ctx.base_dir, *settings); !saved)
      return err("write settings: " + saved.error());
    return Json(nullptr);
  });

  table.add_sync("set_active_wallet", [](Application& app, const Json& a) -> CommandResult {
    auto name = args::opt_string(a, "name", "set_active_wallet");
    if (!name) return err(name.error());
    // An empty name counts as no name, which clears the active wallet.
    if (*name && (*name)->empty()) name->reset();
    app.state.active_wallet.set(std::move(*name));
    return Json(nullptr);
  });
}

}  // namespace quorlane::extension
