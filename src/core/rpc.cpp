#include "core/rpc.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>

#include "core/json_read.h"
#include "core/settings.h"

namespace quorlane {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One request's easy handle and what it needs to stay alive while it runs.
struct Transfer {
  HttpRequest request;
  HttpLoop::Done done;
  EasyPtr easy;
  SlistPtr headers;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
};

bool setup(Transfer& t) {
  t.easy.reset(curl_easy_init());
  if (!t.easy) return false;
  CURL* e = t.easy.get();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  if (h) {
    // No "Expect: 100-continue" round trip for larger bodies.
    if (curl_slist* h2 = curl_slist_append(h, "Expect:")) h = h2;
  }
  t.headers.reset(h);
  curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The node is local: proxy variables of the environment must not route the key elsewhere.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Each call has a connection of its own, closed when it ends: no idle
  // keep-alive connection holds a node that is being stopped, and a node that
  // leaves Nagle's algorithm on costs no delayed-ACK wait per reused connection.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t.body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  if (t.request.password) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, "x");
    curl_easy_setopt(e, CURLOPT_PASSWORD, t.request.password->c_str());
  }
  return true;
}

HttpOutcome outcome_of(Transfer& t, CURLcode code) {
  HttpOutcome o;
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  o.status = status;
  if (code == CURLE_OK) {
    o.replied = true;
    o.body = std::move(t.body);
  } else if (status != 0) {
    // The reply's head arrived but its body did not: a reply that cannot be read.
    o.replied = true;
    o.body_unreadable = true;
  } else {
    o.error = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  }
  return o;
}

HttpOutcome failed(std::string why) {
  HttpOutcome o;
  o.error = std::move(why);
  return o;
}

constexpr const char* kShuttingDown = "the wallet is shutting down";

}  // namespace

struct HttpLoop::Impl {
  CURLM* multi = nullptr;
  mutable std::mutex m;
  bool closing = false;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  std::vector<std::function<void()>> soon;
  std::atomic<std::size_t> in_flight{0};
  std::map<CURL*, std::unique_ptr<Transfer>> active;  // loop thread only
  std::thread thread;

  void run();
  void finish(CURL* easy, HttpOutcome o);
};

void HttpLoop::Impl::finish(CURL* easy, HttpOutcome o) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, easy);
  --in_flight;
  Done done = std::move(t->done);
  t.reset();
  done(std::move(o));
}

void HttpLoop::Impl::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> fresh;
    std::vector<std::function<void()>> due;
    {
      std::lock_guard g(m);
      if (closing) break;
      fresh.swap(incoming);
      due.swap(soon);
      const auto now = Clock::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        due.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
    }
    for (auto& t : fresh) {
      CURL* e = t->easy.get();
      if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        --in_flight;
        auto done = std::move(t->done);
        t.reset();
        done(failed("could not start the request"));
        continue;
      }
      active.emplace(e, std::move(t));
    }
    for (auto& fn : due) fn();

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active.find(e);
      if (it == active.end()) continue;
      finish(e, outcome_of(*it->second, code));
    }

    long curl_wait = -1;
    curl_multi_timeout(multi, &curl_wait);
    long wait_ms = 1000;
    if (curl_wait >= 0 && curl_wait < wait_ms) wait_ms = curl_wait;
    {
      std::lock_guard g(m);
      if (closing || !incoming.empty() || !soon.empty()) wait_ms = 0;
      if (!timers.empty()) {
        auto until =
            std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now()).count();
        if (until < 0) until = 0;
        if (until < wait_ms) wait_ms = static_cast<long>(until);
      }
    }
    if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }

  // Shutting down: tasks still queued run (their requests fail at once), whatever
  // is running or queued is answered, timers are dropped.
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard g(m);
    tasks.swap(soon);
  }
  for (auto& fn : tasks) fn();
  std::vector<CURL*> handles;
  for (auto& [e, t] : active) handles.push_back(e);
  for (CURL* e : handles) finish(e, failed(kShuttingDown));
  std::vector<std::unique_ptr<Transfer>> queued;
  {
    std::lock_guard g(m);
    queued.swap(incoming);
    timers.clear();
  }
  for (auto& t : queued) {
    --in_flight;
    auto done = std::move(t->done);
    t.reset();
    done(failed(kShuttingDown));
  }
}

HttpLoop::HttpLoop() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
  impl_->thread = std::thread([this] { impl_->run(); });
}

HttpLoop::~HttpLoop() {
  {
    std::lock_guard g(impl_->m);
    impl_->closing = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
}

void HttpLoop::post(HttpRequest request, Done done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  if (!setup(*t)) return done(failed("could not create an HTTP request"));
  t->done = std::move(done);
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    bool closing;
    {
      std::lock_guard g(impl_->m);
      closing = impl_->closing;
    }
    if (closing) {
      auto d = std::move(t->done);
      t.reset();
      return d(failed(kShuttingDown));
    }
    // From a callback or task on the loop itself: straight in, no wake-up needed.
    CURL* e = t->easy.get();
    if (curl_multi_add_handle(impl_->multi, e) != CURLM_OK) {
      auto d = std::move(t->done);
      t.reset();
      return d(failed("could not start the request"));
    }
    ++impl_->in_flight;
    impl_->active.emplace(e, std::move(t));
    return;
  }
  {
    std::lock_guard g(impl_->m);
    if (!impl_->closing) {
      ++impl_->in_flight;
      impl_->incoming.push_back(std::move(t));
    }
  }
  if (t) return t->done(failed(kShuttingDown));
  curl_multi_wakeup(impl_->multi);
}

bool HttpLoop::after(Millis delay, std::function<void()> fn) {
  {
    std::lock_guard g(impl_->m);
    if (impl_->closing) return false;
    impl_->timers.emplace(Clock::now() + delay, std::move(fn));
  }
  curl_multi_wakeup(impl_->multi);
  return true;
}

bool HttpLoop::run_soon(std::function<void()> fn) {
  {
    std::lock_guard g(impl_->m);
    if (impl_->closing) return false;
    impl_->soon.push_back(std::move(fn));
  }
  curl_multi_wakeup(impl_->multi);
  return true;
}

std::size_t HttpLoop::in_flight() const { return impl_->in_flight.load(); }

CurlRuntime::CurlRuntime(unsigned threads) : pool_(threads) {}
CurlRuntime::~CurlRuntime() = default;
// Short tasks (an rpc_call reading its arguments and posting) run on the loop
// thread itself, which saves a hand-over per call; the contract of spawn is that
// they never block.
void CurlRuntime::spawn(std::function<void()> task) {
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  if (!http_.run_soon([shared] { (*shared)(); })) pool_.spawn([shared] { (*shared)(); });
}
void CurlRuntime::spawn_blocking(std::function<void()> task) { pool_.spawn_blocking(std::move(task)); }

Json rpc_answer_from_body(std::string_view body) {
  std::optional<Json> parsed = parse_json_bounded(body);
  if (!parsed) return Json{{"error", "Invalid JSON response"}};
  Json& doc = *parsed;
  Json answer = Json::object();
  if (!doc.is_object()) {
    answer["result"] = nullptr;
    return answer;
  }
  auto e = doc.find("error");
  if (e != doc.end() && !e->is_null()) {
    std::string message = "RPC error";
    std::int64_t code = -1;
    if (e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
      if (auto c = e->find("code"); c != e->end()) {
        if (c->is_number_unsigned()) {
          auto u = c->get<std::uint64_t>();
          if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            code = static_cast<std::int64_t>(u);
        } else if (c->is_number_integer()) {
          code = c->get<std::int64_t>();
        }
      }
    }
    answer["error"] = std::move(message);
    answer["errorCode"] = code;
    return answer;
  }
  // Moved, never copied: a result can be large.
  auto r = doc.find("result");
  answer["result"] = r != doc.end() ? std::move(*r) : Json(nullptr);
  return answer;
}

std::string rpc_body(const std::string& method, const Json& params,
                     const std::optional<std::string>& wallet) {
  Json body = Json::object();  // keys kept sorted: id, method, params, wallet
  body["id"] = 1;
  body["method"] = method;
  body["params"] = params;
  if (wallet) body["wallet"] = *wallet;
  return body.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

namespace {

// One call's attempts. Lives in the callbacks of its request and its timer only.
struct RpcCall : std::enable_shared_from_this<RpcCall> {
  HttpLoop* loop = nullptr;
  HttpRequest request;
  Reply reply;
  int attempts_left = 3;
  Millis pause{500};

  std::string last_error = kShuttingDown;

  explicit RpcCall(Reply r) : reply(std::move(r)) {}
  // A call dropped with the loop (a retry pause cut short by shutdown) still answers.
  ~RpcCall() {
    if (!reply.answered()) reply.ok(Json{{"error", last_error}});
  }
  RpcCall(const RpcCall&) = delete;
  RpcCall& operator=(const RpcCall&) = delete;

  void attempt() {
    loop->post(request, [self = shared_from_this()](HttpOutcome o) { self->finished(std::move(o)); });
  }

  void finished(HttpOutcome o) {
    if (o.replied) {
      reply.ok(o.body_unreadable ? Json{{"error", "Invalid JSON response"}} : rpc_answer_from_body(o.body));
      return;
    }
    last_error = o.error;
    if (--attempts_left > 0 && loop->after(pause, [self = shared_from_this()] { self->attempt(); })) return;
    reply.ok(Json{{"error", last_error}});
  }
};

// Without the curl runtime (a host that hands in a plain pool) the same attempts
// run one after the other on a blocking task.
void run_blocking(HttpRequest request, int attempts, Millis pause, const Reply& reply) {
  std::string last;
  for (int i = 0; i < attempts; ++i) {
    if (i) std::this_thread::sleep_for(pause);
    Transfer t;
    t.request = request;
    if (!setup(t)) {
      last = "could not create an HTTP request";
      continue;
    }
    HttpOutcome o = outcome_of(t, curl_easy_perform(t.easy.get()));
    if (o.replied) {
      reply.ok(o.body_unreadable ? Json{{"error", "Invalid JSON response"}} : rpc_answer_from_body(o.body));
      return;
    }
    last = o.error;
  }
  reply.ok(Json{{"error", last}});
}

}  // namespace

void rpc_call(App& app, const Json& a, const Reply& reply) {
  auto method = args::string(a, "method", "rpc_call");
  if (!method) return reply.fail(method.error());
  auto params = args::value(a, "params", "rpc_call");
  if (!params) return reply.fail(params.error());
  auto wallet = args::opt_string(a, "wallet", "rpc_call");
  if (!wallet) return reply.fail(wallet.error());

  const Settings s = app.state.settings.copy();
  HttpRequest request;
  request.url = "http://" + s.host.value_or("127.0.0.1") + ":" +
                std::to_string(s.port.value_or(app.ctx.ports.node_rpc)) + "/";
  request.body = rpc_body(*method, *params, *wallet);
  // Read afresh on every call: the node writes a new cookie each time it starts.
  request.password = get_api_key(app.ctx.base_dir, s);
  request.timeout = app.ctx.timings.rpc_attempt_timeout;
  const int attempts = app.ctx.timings.rpc_attempts > 0 ? app.ctx.timings.rpc_attempts : 1;
  const Millis pause = app.ctx.timings.rpc_retry_pause;

  if (auto* curl_runtime = dynamic_cast<CurlRuntime*>(app.runtime)) {
    auto call = std::make_shared<RpcCall>(reply);
    call->loop = &curl_runtime->http();
    call->request = std::move(request);
    call->attempts_left = attempts;
    call->pause = pause;
    call->attempt();
    return;
  }
  global_init();
  auto task = [request = std::move(request), attempts, pause, reply] {
    run_blocking(request, attempts, pause, reply);
  };
  if (app.runtime)
    app.runtime->spawn_blocking(std::move(task));
  else
    std::thread(std::move(task)).detach();
}

void register_rpc_commands(CommandTable& table) { table.add("rpc_call", Mode::async, rpc_call); }

}  // namespace quorlane
