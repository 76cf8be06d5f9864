#include "shell/web_host.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "util/http_server.h"
#include "util/json_read.h"
#include "util/log.h"
#include "core/runtime.h"
#include "shell/assets.h"
#include "shell/compose.h"
#include "shell/shell_script.h"

namespace quorlane::shell {
namespace {

using namespace std::chrono_literals;

Result<std::uint16_t> port_value(std::string_view name, const char* text) {
  if (!text) return err(std::string(name) + " needs a port number");
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535)
    return err(std::string(name) + ": not a port number: " + text);
  return static_cast<std::uint16_t>(v);
}

void json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

}  // namespace

Result<WebHostOptions> parse_webhost_args(int argc, const char* const* argv) {
  WebHostOptions o;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    std::optional<std::uint16_t>* slot = nullptr;
    if (a == "--port") {
      auto p = port_value(a, next);
      if (!p) return err(p.error());
      o.port = *p;
      have_port = true;
      ++i;
      continue;
    }
    if (a == "--node-rpc-port")
      slot = &o.node_rpc;
    else if (a == "--node-dns-port")
      slot = &o.node_dns;
    else if (a == "--proxy-http-port")
      slot = &o.proxy_http;
    else if (a == "--proxy-socks-port")
      slot = &o.proxy_socks;
    else
      return err("unknown option " + std::string(a));
    auto p = port_value(a, next);
    if (!p) return err(p.error());
    *slot = *p;
    ++i;
  }
  if (!have_port) return err("--port is required");
  return o;
}

void apply_ports(const WebHostOptions& o, Context& ctx) {
  if (o.node_rpc) ctx.ports.node_rpc = *o.node_rpc;
  if (o.node_dns) ctx.ports.node_dns = *o.node_dns;
  if (o.node_rpc || o.node_dns) ctx.ports.node_ports_moved = true;
  if (o.proxy_http) ctx.ports.proxy_http = *o.proxy_http;
  if (o.proxy_socks) ctx.ports.proxy_socks = *o.proxy_socks;
}

std::string inject_shell_script(std::string html) {
  const std::string tag = std::string("<script src=\"") + kShellScriptPath + "\"></script>";
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Right after <head ...>, so it runs before any of the page's own scripts.
  for (std::size_t pos = lower.find("<head"); pos != std::string::npos; pos = lower.find("<head", pos + 1)) {
    char after = pos + 5 < lower.size() ? lower[pos + 5] : '\0';
    if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r') continue;
    std::size_t close = lower.find('>', pos);
    if (close == std::string::npos) break;
    html.insert(close + 1, tag);
    return html;
  }
  return tag + html;
}

struct WebHost::Subscriber {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> queue;
};

WebHost::WebHost(App& app, StartupSteps steps)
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

bool WebHost::allowed(const std::string& remote, const std::string& host, const std::string& origin) const {
  if (remote != "127.0.0.1") return false;
  const std::string p = std::to_string(port_);
  // The Host check keeps a page on another name that resolves to 127.0.0.1 out.
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
  return origin.empty() || origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

void WebHost::install_routes() {
  auto& s = *server_;
  // Each event stream and each waiting command holds a thread for as long as it lasts.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (allowed(req.remote_addr, req.get_header_value("Host"), req.get_header_value("Origin")))
      return httplib::Server::HandlerResponse::Unhandled;
    json_reply(res, 403, Json{{"error", "forbidden"}});
    return httplib::Server::HandlerResponse::Handled;
  });

  s.Post("/invoke", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Json> parsed = parse_json_bounded(req.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      json_reply(res, 400, Json{{"error", "expected {\"cmd\": name, \"args\": {...}}"}});
      return;
    }
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Json> envelope;
    };
    auto slot = std::make_shared<Slot>();
    Json& body = *parsed;
    std::string cmd = body["cmd"].get<std::string>();
    // Moved, never copied: the page's arguments can be large.
    Json args = body.contains("args") ? std::move(body["args"]) : Json::object();
    auto fill = [slot](Json envelope) {
      std::lock_guard g(slot->m);
      slot->envelope = std::move(envelope);
      slot->cv.notify_all();
    };
    const CommandTable::Entry* entry = app_.commands.find(cmd);
    if (serving_.load() && entry && entry->mode == Mode::async) {
      // An asynchronous command needs nothing of the main thread: started here and
      // answered straight into the slot, it skips two hand-overs to and from it.
      Reply reply([fill](CommandResult r) { fill(reply_envelope(std::move(r))); });
      try {
        invoke_handler(app_, cmd, std::move(args), reply);
      } catch (const std::exception& e) {
        reply.fail(e.what());
      }
    } else {
      loop_.post([this, cmd = std::move(cmd), args = std::move(args), fill]() mutable {
        bridge_.call(std::move(cmd), std::move(args), fill);
      });
    }
    std::unique_lock lk(slot->m);
    while (!slot->envelope) {
      if (stopping_ || loop_.stopped()) {
        lk.unlock();
        json_reply(res, 503, Json{{"error", "the wallet is shutting down"}});
        return;
      }
      slot->cv.wait_for(lk, 200ms);
    }
    json_reply(res, 200, *slot->envelope);
  });

  s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    sub->queue.push_back(": connected\n\n");
    {
      std::lock_guard g(m_);
      subscribers_.push_back(sub);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> batch;
          {
            std::unique_lock lk(sub->m);
            sub->cv.wait_for(lk, 250ms, [&] { return !sub->queue.empty() || stopping_.load(); });
            batch.swap(sub->queue);
          }
          if (stopping_) {
            sink.done();
            return true;
          }
          for (auto& chunk : batch)
            if (!sink.write(chunk.data(), chunk.size())) return false;
          return sink.is_writable();
        },
        [this, sub](bool) {
          std::lock_guard g(m_);
          std::erase(subscribers_, sub);
        });
  });

  s.Get(kShellScriptPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(shell_script(Transport::http), "text/javascript; charset=utf-8");
  });

  s.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    assets::Response a = assets::serve(req.path);
    if (a.status == 200 && (req.path == "/" || req.path == "/index.html"))
      a.body = inject_shell_script(std::move(a.body));
    res.status = a.status;
    res.set_header("Content-Security-Policy", assets::kContentSecurityPolicy);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(a.body), a.mime);
  });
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

Status WebHost::emit(std::string_view window, std::string_view event, const nlohmann::json& payload) {
  if (window != "main")
    return err("no window labelled " + std::string(window) + " has a page to receive events");
  Json e = {{"event", std::string(event)}, {"payload", payload}};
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
Status WebHost::create_window(const std::string& label, const WindowOptions&) {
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

int webhost_main(int argc, const char* const* argv) {
  auto options = parse_webhost_args(argc, argv);
  if (!options) {
    print_error("quorlane-webhost: " + options.error());
    print_error(
        "usage: quorlane-webhost --port N [--node-rpc-port N] [--node-dns-port N] [--proxy-http-port N] "
        "[--proxy-socks-port N]");
    return 2;
  }
  // Blocked before any thread exists, so every thread inherits the mask and the
  // watcher below is the only one to see them.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Context ctx = Context::defaults();
  apply_ports(*options, ctx);
  auto app = prepare_run(std::move(ctx));
  configure_process(app->ctx);
  auto runtime = make_runtime();
  compose_commands(app->commands);
  WebHost host(*app, compose_startup_steps());
  app->shell = &host;
  app->runtime = runtime.get();
  if (Status st = host.listen(options->port); !st) {
    print_error("quorlane-webhost: " + st.error());
    return 1;
  }
  say("web host serving http://127.0.0.1:" + std::to_string(host.port()) + "/");
  std::thread([&host, quit_signals] {
    int sig = 0;
    sigwait(&quit_signals, &sig);
    host.quit();
  }).detach();
  host.run();
  // Threads still working end with the process rather than racing the
  // destructors of what they use.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace quorlane::shell
