#pragma once
// The node's HTTP side on 127.0.0.1: JSON-RPC at POST / and the event stream at GET /events.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "node.h"

namespace httplib {
class Server;
}

namespace qnd {

class HttpServer {
 public:
  HttpServer(Node& node, std::string api_key);
  ~HttpServer();
  Status start(std::uint16_t port);
  void stop();

 private:
  bool authorized(const std::string& header) const;
  Node& node_;
  std::string key_;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qnd
