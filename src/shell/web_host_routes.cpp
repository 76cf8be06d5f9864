// The web host's routes: who may call, the page's commands and events, the page itself.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string_view>

#include "util/http_server.h"
#include "util/json_read.h"
#include "shell/assets.h"
#include "shell/shell_script.h"
#include "shell/web_host.h"
#include "shell/web_host_subscriber.h"

namespace quorlane::shell {
namespace {

using namespace std::chrono_literals;

void json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

}  // namespace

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

}  // namespace quorlane::shell
