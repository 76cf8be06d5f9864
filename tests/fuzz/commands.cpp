// The command surface as the page reaches it: a call's name and argument
// object through invoke_handler, with every command the hosts register. A
// stand-in keyring and fingerprint reader, no desktop proxy settings, no shell,
// hooks that open nothing, and a network of its own keep each call to this
// process. Every call is answered exactly once, with a value or an error text.
//
// Input: JSON, an array of up to eight calls [name, args], made in order on a
// wallet whose settings directory starts empty for every input.
#include "core/commands.h"

#include <condition_variable>
#include <mutex>

#include "core/application.h"
#include "core/biometric_store.h"
#include "core/host_commands.h"
#include "core/host_hooks.h"
#include "core/migration.h"
#include "core/node.h"
#include "core/rpc.h"
#include "core/runtime.h"
#include "extension/extension_commands.h"
#include "fuzz_support.h"
#include "interfaces/fingerprint_prompt.h"
#include "proxy/pac.h"
#include "proxy/proxy_commands.h"

using namespace quorlane;
namespace fs = std::filesystem;

namespace {

// An in-memory keyring, locked because commands may reach it from other threads; clear() empties
// it before each input.
class Keyring final : public interfaces::SecretStore {
 public:
  bool available() override { return true; }
  Status store_key(std::string_view wallet, const std::vector<std::uint8_t>& key) override {
    std::lock_guard g(m_);
    items_[std::string(wallet)] = key;
    return {};
  }
  interfaces::KeyLookup find_key(std::string_view wallet) override {
    std::lock_guard g(m_);
    auto it = items_.find(std::string(wallet));
    return it == items_.end() ? interfaces::KeyLookup::not_found() : interfaces::KeyLookup::found(it->second);
  }
  Status delete_key(std::string_view wallet) override {
    std::lock_guard g(m_);
    items_.erase(std::string(wallet));
    return {};
  }
  void clear() {
    std::lock_guard g(m_);
    items_.clear();
  }

 private:
  std::mutex m_;
  std::map<std::string, std::vector<std::uint8_t>> items_;
};

// Reports a match at once, so the biometric commands always get past the check.
class Reader final : public interfaces::Fingerprint {
 public:
  bool available() override { return true; }
  interfaces::FingerprintResult verify(std::chrono::milliseconds, interfaces::CheckCancel&) override {
    return interfaces::FingerprintResult::match;
  }
};

// At namespace scope, so that each input can clear the same keyring the registered biometric
// platform holds.
std::shared_ptr<Keyring> keyring = std::make_shared<Keyring>();

void no_url(const char*) {}
void no_browse(const char*, bool) {}
void nothing() {}

// Built once, on the first input, and never freed; every input reuses it. The hooks are set to
// functions that do nothing, and the waits are cut to 1 ms so that extension, QR and fingerprint
// waits end at once. An RPC makes one attempt of up to 2 seconds, well inside the 20 seconds call
// waits.
Application& wallet() {
  static Application* app = [] {
    fuzz::silence_stdout();
    fuzz::isolate_network();
    for (auto* cell : {&hooks::QR_SCAN_HANDLER, &hooks::QR_SCAN_STOP_HANDLER, &hooks::RESTART_NODE_HANDLER})
      cell->set(&nothing);
    hooks::OPEN_URL_HANDLER.set(&no_url);
    hooks::BROWSE_HANDLER.set(&no_browse);

    RuntimeContext ctx = RuntimeContext::for_home(fuzz::scratch_dir() / "home");
    ctx.resource_dir = fuzz::scratch_dir() / "no-qnd";
    ctx.timings.rpc_attempts = 1;
    ctx.timings.rpc_retry_pause = Millis(1);
    ctx.timings.rpc_attempt_timeout = Millis(2000);
    ctx.timings.ext_request_wait = Millis(1);
    ctx.timings.ext_address_wait = Millis(1);
    ctx.timings.qr_scan_wait = Millis(1);
    ctx.timings.fingerprint_timeout = Millis(1);
    ctx.timings.node_stop_probes = 1;
    ctx.timings.node_stop_probe = Millis(1);
    auto* a = new Application(std::move(ctx), Settings{});
    a->runtime = new ThreadPoolRuntime(2);

    register_core_commands(a->commands);
    register_host_commands(a->commands);
    register_node_commands(a->commands);
    register_rpc_commands(a->commands);
    register_migration_commands(a->commands);
    biometric::register_biometric_commands(
        a->commands, biometric::BiometricPlatform{
                         keyring, std::make_shared<Reader>(),
                         std::shared_ptr<interfaces::FingerprintPrompt>(interfaces::make_no_prompt())});
    proxy::register_proxy_commands(a->commands, [](const RuntimeContext& c) {
      proxy::pac::Environment env;
      env.home = c.home_dir;
      env.base_dir = c.base_dir;
      // No proxy targets are offered, so the proxy commands find no desktop settings to change.
      env.targets = [] { return std::vector<std::unique_ptr<platform::ProxyTarget>>{}; };
      return env;
    });
    extension::register_extension_commands(a->commands);
    return a;
  }();
  return *app;
}

// One call, waited for: the answer it gave, once.
void call(Application& app, const std::string& name, Json args) {
  // Held by shared pointer so the reply callback keeps the state alive even if it runs after call
  // has returned; counting answers lets a second answer be caught.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    int answers = 0;
    std::optional<CommandResult> first;
  };
  auto seen = std::make_shared<Seen>();
  Reply reply([seen](CommandResult r) {
    std::lock_guard g(seen->m);
    if (seen->answers++ == 0) seen->first = std::move(r);
    seen->cv.notify_all();
  });
  // A false return must mean the name is not registered; a known command must always be
  // dispatched.
  if (!invoke_handler(app, name, std::move(args), reply)) {
    FUZZ_CHECK(!app.commands.find(name));
    return;
  }
  std::unique_lock lk(seen->m);
  FUZZ_CHECK(seen->cv.wait_for(lk, std::chrono::seconds(20), [&] { return seen->answers > 0; }));
  FUZZ_CHECK(seen->answers == 1);
  // An error must carry text; a value is dumped with replacement of invalid UTF-8, so its
  // serialization must not throw.
  if (!*seen->first)
    FUZZ_CHECK(!seen->first->error().empty());
  else
    (void)seen->first->value().dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Application& app = wallet();
  // Exceptions are off, so invalid JSON yields a value that is not an array and the input is
  // dropped.
  Json calls = Json::parse(fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (!calls.is_array()) return 0;

  // Settings directory, settings, active wallet and keyring are reset so every input starts from
  // the same empty wallet.
  std::error_code ec;
  fs::remove_all(app.ctx.base_dir, ec);
  *app.state.settings.lock() = Settings{};
  app.state.active_wallet.set(std::nullopt);
  keyring->clear();

  int made = 0;
  for (auto& c : calls) {
    // The counter rises for malformed entries too, so at most eight entries are looked at, not
    // eight calls made.
    if (made++ == 8) break;
    if (!c.is_array() || c.size() != 2 || !c[0].is_string()) continue;
    call(app, c[0].get<std::string>(), std::move(c[1]));
  }
  return 0;
}
