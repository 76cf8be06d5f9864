#pragma once
// The browser-extension bridge as the rest of the wallet sees it.
namespace quorlane {
struct Application;
class CommandTable;
}  // namespace quorlane

namespace quorlane::extension {

// resolve_ext_request, list_approved_origins, revoke_approved_origin, set_active_wallet.
void register_extension_commands(CommandTable& table);

// Start-up steps (StartupSteps::start_ipc_listener, ::install_native_messaging_host).
void start_ipc_listener(Application& app);
void install_native_messaging_host(Application& app);

}  // namespace quorlane::extension
