#include "core/rpc.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include "core/commands.h"
#include "core/http_transfer.h"
#include "core/settings.h"
#include "util/json_read.h"

namespace quorlane {

using namespace transfer;
using curl::global_init;

Result<Json> rpc_reply_document(std::string_view body) { return parse_json_bounded(body); }

Json rpc_answer_from_body(std::string_view body) {
  Result<Json> parsed = rpc_reply_document(body);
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
  // Written piece by piece rather than built as an object, so the parameters are
  // not copied; the keys come in sorted order.
  auto text = [](const Json& v) {
    return v.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
  };
  std::string body = "{\"id\":1,\"method\":" + text(Json(method)) + ",\"params\":" + text(params);
  if (wallet) body += ",\"wallet\":" + text(Json(*wallet));
  body += '}';
  return body;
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
    // Tried again only while the request cannot have reached the node: one that
    // went out may have been acted on (a payment, a bid) even though no reply
    // came, so its failure is the answer.
    if (o.unsent && --attempts_left > 0 &&
        loop->after(pause, [self = shared_from_this()] { self->attempt(); }))
      return;
    reply.ok(Json{{"error", last_error}});
  }
};

// Without the curl runtime (a host that hands in a plain pool) the same attempts
// run one after the other on a blocking task.
void run_blocking(HttpRequest request, int attempts, Millis pause, const Reply& reply) {
  std::string last;
  for (int i = 0; i < attempts; ++i) {
    if (i) std::this_thread::sleep_for(pause);
    HttpOutcome o = http_perform(request);
    if (o.replied) {
      reply.ok(o.body_unreadable ? Json{{"error", "Invalid JSON response"}} : rpc_answer_from_body(o.body));
      return;
    }
    last = o.error;
    if (!o.unsent) break;  // it may have reached the node: never sent twice
  }
  reply.ok(Json{{"error", last}});
}

}  // namespace

void rpc_call(Application& app, const Json& a, const Reply& reply) {
  auto method = args::string(a, "method", "rpc_call");
  if (!method) return reply.fail(method.error());
  // Looked up in place rather than copied out: the parameters go straight into the body.
  auto params = a.find("params");
  if (params == a.end()) return reply.fail(args::value(a, "params", "rpc_call").error());
  auto wallet = args::opt_string(a, "wallet", "rpc_call");
  if (!wallet) return reply.fail(wallet.error());

  std::optional<std::string> host, api_key;
  std::optional<std::uint16_t> port;
  {
    auto s = app.state.settings.lock();
    host = s->host;
    port = s->port;
    api_key = s->apiKey;
  }
  HttpRequest request;
  request.url = "http://" + host.value_or("127.0.0.1") + ":" +
                std::to_string(port.value_or(app.ctx.ports.node_rpc)) + "/";
  request.body = rpc_body(*method, *params, *wallet);
  // The key the file holds now, on every call: the node writes a new cookie each time it starts.
  request.password = api_key ? api_key : app.state.main_cookie.read_main(app.ctx.base_dir);
  request.timeout = app.ctx.timings.rpc_attempt_timeout;
  request.max_body = app.ctx.limits.node_reply_bytes;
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
