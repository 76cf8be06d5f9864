// The web host's routes: who may call, the page's commands and events, the page itself.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/answer_wait.h"
#include "core/commands.h"
#include "shell/assets.h"
#include "shell/shell_script.h"
#include "shell/web_host.h"
#include "shell/web_host_subscriber.h"
#include "util/http_server.h"

namespace quorlane::shell {
namespace {

using namespace std::chrono_literals;

// The server's connections: a connection holds its thread while it waits for
// the next request on it (the library's keep-alive wait) and while a command
// of it waits for its answer, so a fixed number of threads lets idle
// keep-alive connections and calls on a silent node keep every other request
// waiting. Here a request never waits for a thread: an idle one takes it, or
// a new one starts. Threads that stay idle end after a while.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    State& st = *state_;
    std::unique_lock lk(st.m);
    if (st.stopping) return;
    st.jobs.push_back(std::move(fn));
    if (st.idle >= st.jobs.size()) {
      st.work.notify_one();
      return;
    }
    ++st.threads;
    lk.unlock();
    try {
      std::thread([state = state_] { work(*state); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the job waits for one of those running.
      lk.lock();
      --st.threads;
    }
  }

  void shutdown() override {
    State& st = *state_;
    std::unique_lock lk(st.m);
    st.stopping = true;
    st.work.notify_all();
    st.ended.wait(lk, [&] { return st.threads == 0; });
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  // Shared with the threads, which may still be leaving when the queue goes.
  struct State {
    std::mutex m;
    std::condition_variable work, ended;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0, threads = 0;
    bool stopping = false;
  };

  static void work(State& st) {
    std::unique_lock lk(st.m);
    for (;;) {
      ++st.idle;
      const bool got = st.work.wait_for(lk, kIdleEnd, [&] { return st.stopping || !st.jobs.empty(); });
      --st.idle;
      // Jobs queued before the stop still run: each holds a connection to close.
      if (st.jobs.empty() && (st.stopping || !got)) break;
      auto fn = std::move(st.jobs.front());
      st.jobs.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
    if (--st.threads == 0) st.ended.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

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
  s.new_task_queue = [] { return new ConnectionThreads(); };
  // A kept connection holds its thread while it idles (a thread of its own, so
  // it holds up nobody else) and is closed after 5 s of it. The same wait is
  // all a new connection gets for its first request: a client on a busy
  // machine can take well over a second between connecting and sending.
  s.set_keep_alive_timeout(5);
  // However many requests it carries: the library's default closes a
  // connection after its fifth, and the page would pay for a new one every
  // five calls.
  s.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (allowed(req.remote_addr, req.get_header_value("Host"), req.get_header_value("Origin")))
      return httplib::Server::HandlerResponse::Unhandled;
    json_reply(res, 403, Json{{"error", "forbidden"}});
    return httplib::Server::HandlerResponse::Handled;
  });

  s.Post("/invoke", [this](const httplib::Request& req, httplib::Response& res) {
    Result<PageCall> call = read_page_call(req.body);
    if (!call) {
      json_reply(res, 400, Json{{"error", "expected {\"cmd\": name, \"args\": {...}}"}});
      return;
    }
    // This thread waits for the answer: an asynchronous command started here
    // may have it read its own reply (the node's), with no hand-over.
    struct Slot {
      std::mutex m;
      std::optional<Json> envelope;
      AnswerWait wait;
    };
    auto slot = std::make_shared<Slot>();
    std::string cmd = std::move(call->cmd);
    Json args = std::move(call->args);
    auto fill = [slot](Json envelope) {
      {
        std::lock_guard g(slot->m);
        slot->envelope = std::move(envelope);
      }
      slot->wait.notify();
    };
    const CommandTable::Entry* entry = app_.commands.find(cmd);
    if (serving_.load() && entry && entry->mode == Mode::async) {
      // An asynchronous command needs nothing of the main thread: started here and
      // answered straight into the slot, it skips two hand-overs to and from it.
      Reply reply([fill](CommandResult r) { fill(reply_envelope(std::move(r))); });
      try {
        AnswerWait::Starting starting(slot->wait);
        invoke_handler(app_, cmd, std::move(args), reply);
      } catch (const std::exception& e) {
        reply.fail(e.what());
      }
    } else {
      loop_.post([this, cmd = std::move(cmd), args = std::move(args), fill]() mutable {
        bridge_.call(std::move(cmd), std::move(args), fill);
      });
    }
    for (;;) {
      {
        std::lock_guard g(slot->m);
        if (slot->envelope) break;
      }
      if (stopping_ || loop_.stopped()) {
        slot->wait.finish();
        json_reply(res, 503, Json{{"error", "the wallet is shutting down"}});
        return;
      }
      slot->wait.wait_until(std::chrono::steady_clock::now() + 200ms);
    }
    slot->wait.finish();
    std::lock_guard g(slot->m);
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
