#pragma once
// The loopback web host: serves the embedded page at http://127.0.0.1:PORT/ and
// the page's commands and events over HTTP, with the same dispatcher, state and
// start-up hook as the wallet window. Used by browser tests only.
//
// Wire contract:
//   POST /invoke  {"cmd": name, "args": {...}}  ->  {"ok": value} | {"error": text}
//   GET  /events  server-sent events, each data line {"event": name, "payload": value}
// Requests are accepted from 127.0.0.1 only, with Origin absent or the host's own.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/application.h"
#include "core/startup.h"
#include "interfaces/shell.h"
#include "shell/main_loop.h"
#include "shell/page_bridge.h"
#include "shell/web_host_options.h"

namespace httplib {
class Server;
}

namespace quorlane::shell {

struct WebHostSubscriber;

// The page document with the shell's script placed first in its head.
std::string inject_shell_script(std::string html);
inline constexpr const char* kShellScriptPath = "/__quorlane/shell.js";

class WebHost final : public interfaces::Shell {
 public:
  WebHost(Application& app, StartupSteps steps);
  ~WebHost() override;
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Binds 127.0.0.1:port (0 picks one) and starts answering; commands wait for run().
  Status listen(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // Runs the setup hook, then the main loop on the calling thread until quit();
  // then the exit event, then the server stops.
  void run();

  Status emit(std::string_view window, std::string_view event,
              const nlohmann::ordered_json& payload) override;
  Status create_window(const std::string& label, const interfaces::WindowOptions& options) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status unminimize(const std::string& label) override;
  Status show(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  bool has_window(const std::string& label) override;
  std::filesystem::path resource_dir() const override { return app_.ctx.resource_dir; }
  void run_on_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  void quit() override { loop_.quit(); }

 private:
  using Subscriber = WebHostSubscriber;
  void install_routes();
  bool allowed(const std::string& remote, const std::string& host, const std::string& origin) const;
  Status known(const std::string& label);

  Application& app_;
  StartupSteps steps_;
  MainLoop loop_;
  PageBridge bridge_;
  std::unique_ptr<httplib::Server> server_;
  std::thread server_thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};  // the setup hook has returned and held calls have run

  std::mutex m_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::set<std::string> windows_{"main"};
};

}  // namespace quorlane::shell
