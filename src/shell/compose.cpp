/*
 * Wires the application's parts together. It sets process-wide network settings, registers each
 * command group into one table, installs the window focus handover, and picks the async runtime.
 * It also fills the start-up steps with closures that forward the Application to core, proxy and
 * extension functions. The only state these closures hold is one shared proxy state.
 */
#include "shell/compose.h"

#include "core/biometric_store.h"
#include "core/commands.h"
#include "core/host_commands.h"
#include "core/migration.h"
#include "core/node.h"
#include "core/rpc.h"
#include "core/settings.h"
#include "extension/extension_commands.h"
#include "extension/focus.h"
#include "platform/biometric_platform.h"
#include "platform/window_focus.h"
#include "proxy/ca.h"
#include "proxy/dns.h"
#include "proxy/net/listener.h"
#include "proxy/pac.h"
#include "proxy/proxy_commands.h"

namespace quorlane::shell {

void configure_process(const RuntimeContext& ctx) {
  // The main network's DNS port unless a test moved the node's ports.
  proxy::dns::set_qnd_dns_port(ctx.ports.node_dns);
}

void compose_commands(CommandTable& table, std::shared_ptr<interfaces::FingerprintPrompt> prompt) {
  register_core_commands(table);
  register_host_commands(table);
  register_node_commands(table);
  register_rpc_commands(table);
  register_migration_commands(table);
  // The fingerprint prompt is moved into the Linux biometric platform, and the biometric commands
  // are registered against that platform.
  biometric::register_biometric_commands(table, platform::linux_platform(std::move(prompt)));
  proxy::register_proxy_commands(table);
  extension::register_extension_commands(table);
}

void compose_window_focus(std::optional<std::string> x11_display) {
  // The optional display name is passed through unchanged; the resulting focus implementation is
  // handed to the extension's focus handover.
  extension::install_focus_handover(platform::make_window_focus(std::move(x11_display)));
}

std::unique_ptr<AsyncRuntime> make_runtime() { return std::make_unique<CurlRuntime>(); }

StartupSteps compose_startup_steps() {
  StartupSteps steps;
  // Kept from the step that loads the authority to the one that starts the proxy.
  auto proxy_state = std::make_shared<proxy::ProxyState>();
  // Removes leftover settings temporaries under the base directory first, then leftover staging.
  steps.sweep_leftovers = [](Application& app) {
    remove_leftover_settings_temporaries(app.ctx.base_dir);
    remove_leftover_staging(app.ctx);
  };
  // Steps whose results the caller uses (migration candidate, authority, the installed checks)
  // return the forwarded call's value; the others return nothing.
  steps.detect_migration_candidate = [](Application& app) { return detect_migration_candidate(app); };
  steps.start_node = [](Application& app) { start_node(app); };
  // This lambda and start_proxy each copy the shared pointer, so the state outlives this function
  // and every copy of steps refers to the same ProxyState.
  steps.load_authority = [proxy_state](Application& app) { return proxy::load_authority(app, *proxy_state); };
  steps.is_ca_installed = [](Application& app) { return proxy::pac::is_ca_installed(app); };
  steps.is_pac_installed = [](Application& app) { return proxy::pac::is_pac_installed(app); };
  steps.install_pac = [](Application& app) { proxy::pac::install_pac(app); };
  steps.start_proxy = [proxy_state](Application& app) { proxy::start_proxy(app, *proxy_state); };
  steps.start_ipc_listener = [](Application& app) { extension::start_ipc_listener(app); };
  steps.install_native_messaging_host = [](Application& app) {
    extension::install_native_messaging_host(app);
  };
  steps.stop_node = [](Application& app) { stop_node(app); };
  steps.remove_pac = [](Application& app) { proxy::pac::remove_pac(app); };
  return steps;
}

}  // namespace quorlane::shell
