#include "shell/web_host.h"

#include <chrono>
#include <condition_variable>
#include <string_view>

#include "core/runtime.h"
#include "shell/assets.h"
#include "shell/compose.h"
#include "shell/shell_script.h"
#include "shell/web_host_subscriber.h"
#include "util/http_server.h"
#include "util/json_read.h"
#include "util/log.h"

namespace quorlane::shell {

using namespace std::chrono_literals;

WebHost::WebHost(Application& app, StartupSteps steps)
    : app_(app), steps_(std::move(steps)), bridge_(app, *this), server_(std::make_unique<httplib::Server>()) {
  http::listen_exclusively(*server_);
  // Answers are written in pieces: without this, a browser's keep-alive connection
  // waits for a delayed acknowledgement (about 40 ms) on every command.
  server_->set_tcp_nodelay(true);
  install_routes();
}

WebHost::~WebHost() {
  stopping_ = true;
  if (server_) server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
}

Status WebHost::listen(std::uint16_t port) {
  int bound = port == 0 ? http::bind_to_any_port(*server_, "127.0.0.1")
                        : (http::bind_to_port(*server_, "127.0.0.1", port) ? port : -1);
  if (bound <= 0) return err("cannot listen on 127.0.0.1:" + std::to_string(port));
  port_ = static_cast<std::uint16_t>(bound);
  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the accept loop has started would be lost and leave it running.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
  if (!server_->is_running())
    return err("the server on 127.0.0.1:" + std::to_string(port_) + " did not start");
  return {};
}

void WebHost::run() {
  // Calls that arrive meanwhile are held by the bridge until the hook has returned.
  setup_hook(app_, steps_);
  bridge_.open();
  serving_ = true;
  loop_.run();
  on_run_event(app_, steps_, RunEvent::exit);
  stopping_ = true;
  {
    std::lock_guard g(m_);
    for (auto& sub : subscribers_) sub->cv.notify_all();
  }
  server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
}

Status WebHost::emit(std::string_view window, std::string_view event, const nlohmann::ordered_json& payload) {
  if (window != "main")
    return err("no window labelled " + std::string(window) + " has a page to receive events");
  nlohmann::ordered_json e = {{"event", std::string(event)}, {"payload", payload}};
  std::string chunk = "data: " + e.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
  std::lock_guard g(m_);
  for (auto& sub : subscribers_) {
    {
      std::lock_guard sg(sub->m);
      sub->queue.push_back(chunk);
    }
    sub->cv.notify_all();
  }
  return {};
}

// A browser tab cannot open windows for the host: other windows are kept as
// labels only, so the page's flows that open one still run.
Status WebHost::create_window(const std::string& label, const interfaces::WindowOptions&) {
  std::lock_guard g(m_);
  windows_.insert(label);
  return {};
}

Status WebHost::known(const std::string& label) {
  std::lock_guard g(m_);
  if (!windows_.count(label)) return err("no window labelled " + label);
  return {};
}

Status WebHost::navigate(const std::string& label, const std::string&) { return known(label); }
Status WebHost::unminimize(const std::string& label) { return known(label); }
Status WebHost::show(const std::string& label) { return known(label); }
Status WebHost::set_focus(const std::string& label) { return known(label); }
bool WebHost::has_window(const std::string& label) { return known(label).ok(); }

}  // namespace quorlane::shell
