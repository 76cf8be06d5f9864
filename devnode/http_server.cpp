#include "http_server.h"

#include <openssl/crypto.h>

#include "rpc.h"
#include "util/http_server.h"

namespace qnd {

HttpServer::HttpServer(Node& node, std::string api_key) : node_(node), key_(std::move(api_key)) {}
HttpServer::~HttpServer() { stop(); }

bool HttpServer::authorized(const std::string& header) const {
  const std::string prefix = "Basic ";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  auto decoded = unbase64(header.substr(prefix.size()));
  if (!decoded) return false;
  std::string given(decoded->begin(), decoded->end()), want = "x:" + key_;
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

Status HttpServer::start(std::uint16_t port) {
  svr_ = std::make_unique<httplib::Server>();
  quorlane::http::listen_exclusively(*svr_);
  // Each open event stream holds a worker, so leave room beyond them for calls.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  svr_->set_payload_max_length(8 * 1024 * 1024);
  // Replies are small; without this, delayed acknowledgements add tens of milliseconds per call.
  svr_->set_tcp_nodelay(true);
  // A kept connection serves any number of calls, as a node's HTTP server does;
  // closing it every few calls would leave the client a new connection to open
  // and this side a TIME_WAIT each time.
  svr_->set_keep_alive_max_count(1000000);
  svr_->Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req.get_header_value("Authorization"))) {
      res.status = 401;
      return;
    }
    res.set_content(handle_rpc_body(node_, req.body), "application/json");
  });
  svr_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    std::string key = req.get_param_value("key");
    if (key.size() != key_.size() || CRYPTO_memcmp(key.data(), key_.data(), key_.size()) != 0) {
      res.status = 401;
      return;
    }
    std::string wallet = req.get_param_value("wallet");
    auto sub = node_.hub.subscribe(wallet);
    {
      std::lock_guard lk(node_.mu);
      node_.hub.push_to(sub, json{{"type", "block"},
                                  {"height", node_.chain.height()},
                                  {"progress", 1.0},
                                  {"peers", node_.opts.peers}}
                                 .dump());
      node_.hub.push_to(sub, json{{"type", "peers"}, {"count", node_.opts.peers}}.dump());
      auto it = node_.wallets.find(wallet);
      if (it != node_.wallets.end())
        node_.hub.push_to(
            sub,
            json{{"type", "wallet"}, {"wallet", wallet}, {"balance", node_.balance_of(it->second).to_json()}}
                .dump());
    }
    res.set_header("Cache-Control", "no-cache");
    // The page's origin differs from ours; the key in the query is what guards the stream.
    res.set_header("Access-Control-Allow-Origin", "*");
    auto stopping = stopping_;
    Node* node = &node_;
    res.set_chunked_content_provider(
        "text/event-stream",
        [node, sub, stopping](std::size_t, httplib::DataSink& sink) {
          if (*stopping) return false;
          auto msg = node->hub.next(sub, 2000);
          if (*stopping) return false;
          std::string frame = msg ? "data: " + *msg + "\n\n" : std::string(": keep-alive\n\n");
          return sink.write(frame.data(), frame.size());
        },
        [node, sub](bool) { node->hub.unsubscribe(sub); });
  });
  if (!quorlane::http::bind_to_port(*svr_, "127.0.0.1", port))
    return err("cannot listen on 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // A stop() before the accept loop runs is lost, and joining would then wait forever.
  for (int i = 0; i < 5000 && !svr_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr_->is_running())
    return err("the RPC server on 127.0.0.1:" + std::to_string(port) + " did not start");
  return {};
}

void HttpServer::stop() {
  if (!svr_) return;
  *stopping_ = true;
  node_.hub.close_all();
  svr_->stop();
  if (thread_.joinable()) thread_.join();
  svr_.reset();
}

}  // namespace qnd
