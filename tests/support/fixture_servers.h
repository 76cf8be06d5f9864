#pragma once
// Stand-ins for the node's HTTP port on 127.0.0.1: a scriptable JSON-RPC server,
// a port that accepts and never answers, one that reads requests and drops them,
// and one that no connection reaches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/listen.h"
#include "support/test_support.h"
#include "util/fd.h"
#include "util/http_server.h"

namespace quorlane::testing {

struct SeenRequest {
  std::string body;
  std::string content_type;
  std::string authorization;
  bool has_authorization = false;
  std::string path;
  int remote_port = 0;  // tells the client's connections apart
};

class FixtureNode {
 public:
  using Respond = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Without keep-alive the server ends at once; with it, stopping waits for idle
  // connections, and the server closes a connection idle for `idle_close_s`.
  explicit FixtureNode(std::uint16_t port = free_port(), bool keep_alive = false, int idle_close_s = 5)
      : port_(port) {
    if (!keep_alive) server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(idle_close_s);
    server_.set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(m_);
        SeenRequest s;
        s.body = req.body;
        s.content_type = req.get_header_value("Content-Type");
        s.has_authorization = req.has_header("Authorization");
        s.authorization = req.get_header_value("Authorization");
        s.path = req.path;
        s.remote_port = req.remote_port;
        seen_.push_back(std::move(s));
      }
      Respond r;
      {
        std::lock_guard g(m_);
        r = respond_;
      }
      if (r) {
        r(req, res);
      } else {
        res.set_content(R"({"result":"ok","error":null,"id":1})", "application/json");
      }
    };
    // Enough workers for many parallel keep-alive connections (the default is 8): each idle keep-alive
    // connection holds one.
    server_.new_task_queue = [] { return new httplib::ThreadPool(512); };
    http::listen_exclusively(server_);
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    if (!http::bind_to_port(server_, "127.0.0.1", port_)) throw std::runtime_error("fixture: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until([this] { return server_.is_running(); });
  }
  ~FixtureNode() {
    server_.stop();
    thread_.join();
  }
  FixtureNode(const FixtureNode&) = delete;
  FixtureNode& operator=(const FixtureNode&) = delete;

  void respond(Respond r) {
    std::lock_guard g(m_);
    respond_ = std::move(r);
  }
  void reply(int status, std::string body) {
    respond([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.body = body;
      res.set_header("Content-Type", "application/json");
    });
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard g(m_);
    return seen_;
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex m_;
  Respond respond_;
  std::vector<SeenRequest> seen_;
};

// A deep queue: a silent node's unanswered connections must all be accepted by the kernel.
inline UniqueFd listen_loopback(std::uint16_t& port) {
  UniqueFd fd = listen_on("127.0.0.1", port, 512);
  if (!fd) throw std::runtime_error("listen failed");
  return fd;
}

// Accepts connections (the kernel completes them from the backlog) and never answers.
class SilentNode {
 public:
  SilentNode() : port_(0), fd_(listen_loopback(port_)) {}
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  UniqueFd fd_;
};

// Reads a request up to the end of its head (or of the stream).
inline void read_head(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A node that reads every request whole and counts it. On each connection it
// answers the first `answers` requests with `reply` (keeping the connection
// open); the next one it reads and then leaves unanswered: it closes the
// connection, or with `hold` keeps it open without a word until the client
// gives up. A node that took the request and may have acted on it.
class DroppingNode {
 public:
  explicit DroppingNode(int answers = 0, bool hold = false, std::string reply = R"({"result":"ok"})")
      : port_(0), fd_(listen_loopback(port_)), answers_(answers), hold_(hold) {
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(reply.size()) + "\r\n\r\n" + reply;
    thread_ = std::thread([this] { run(); });
  }
  ~DroppingNode() {
    stop_ = true;
    thread_.join();
    for (auto& t : served_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Requests read whole, answered or not.
  int requests() const { return requests_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      ++connections_;
      served_.emplace_back([this, c = std::move(c)]() mutable { serve(std::move(c)); });
    }
  }
  // Up to `want` bytes in `got`, reading on while the client sends; false when it
  // stops first or the node is stopping.
  bool fill(int fd, std::string& got, std::size_t want) {
    char buf[4096];
    while (got.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // One request, head and body (by its Content-Length), taken from the front of `got`.
  bool read_request(int fd, std::string& got) {
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos)
      if (!fill(fd, got, got.size() + 1)) return false;
    std::string head = got.substr(0, end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
    if (!fill(fd, got, end + 4 + length)) return false;
    got.erase(0, end + 4 + length);
    ++requests_;
    return true;
  }
  void serve(UniqueFd c) {
    std::string got;
    for (int answered = 0;; ++answered) {
      if (!read_request(c.get(), got)) return;
      if (answered == answers_) break;
      if (::send(c.get(), response_.data(), response_.size(), MSG_NOSIGNAL) <= 0) return;
    }
    if (!hold_) return;  // closed unanswered
    char b;
    while (!stop_) {
      pollfd p{c.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(c.get(), &b, 1, 0) <= 0) return;
    }
  }
  std::uint16_t port_;
  UniqueFd fd_;
  int answers_;
  bool hold_;
  std::string response_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> served_;
};

// A port whose listener has no room left in its queue: the kernel drops every
// new connection's first packet, so a client's connect never completes (like a
// node behind a full backlog) and nothing of a request can reach it.
class UnconnectableNode {
 public:
  UnconnectableNode() : port_(0), fd_(listen_on("127.0.0.1", port_, 0)) {
    if (!fd_) throw std::runtime_error("listen failed");
    // A backlog of 0 holds one connection, never accepted: this one.
    filler_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!filler_ || ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot fill the queue");
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  UniqueFd fd_;
  UniqueFd filler_;
};

// Answers one request with a reply head announcing `announced` bytes and then
// writes a JSON array of that length until it is all sent or the client goes.
class FloodingNode {
 public:
  explicit FloodingNode(std::size_t announced)
      : port_(free_port()), fd_(listen_loopback(port_)), announced_(announced) {
    thread_ = std::thread([this] { run(); });
  }
  ~FloodingNode() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Body bytes written before the client went or the body was all sent; set once it is over.
  std::optional<std::size_t> sent() {
    std::lock_guard g(m_);
    return sent_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      read_head(c.get());
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(announced_) + "\r\n\r\n";
      if (::send(c.get(), head.data(), head.size(), MSG_NOSIGNAL) <= 0) continue;
      // "[", blanks, "]": an empty array, valid JSON of exactly the announced length.
      std::size_t body = 0;
      std::string piece;
      while (!stop_ && body < announced_) {
        piece.assign(std::min<std::size_t>(65536, announced_ - body), ' ');
        if (body == 0) piece.front() = '[';
        if (body + piece.size() == announced_) piece.back() = ']';
        const ssize_t w = ::send(c.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        body += static_cast<std::size_t>(w);
      }
      std::lock_guard g(m_);
      sent_ = body;
    }
  }
  std::uint16_t port_;
  UniqueFd fd_;
  std::size_t announced_;
  std::mutex m_;
  std::optional<std::size_t> sent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Keeps connections alive with Nagle's algorithm left on and writes each answer's
// head and body separately: the body then waits for the head's acknowledgement.
class NagleNode {
 public:
  explicit NagleNode(std::string reply) : port_(0), fd_(listen_loopback(port_)), reply_(std::move(reply)) {
    thread_ = std::thread([this] { run(); });
  }
  ~NagleNode() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) connections_.emplace_back([this, c] { serve(UniqueFd(c)); });
    }
  }
  void serve(UniqueFd c) {
    std::string got;
    char buf[4096];
    while (!stop_) {
      std::size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        std::string head = got.substr(0, head_end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = head.find("content-length:"); at != std::string::npos)
          length = std::stoul(head.substr(at + 15));
        if (got.size() >= head_end + 4 + length) {
          got.erase(0, head_end + 4 + length);
          const std::string head_out =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(reply_.size()) + "\r\n\r\n";
          ::send(c.get(), head_out.data(), head_out.size(), MSG_NOSIGNAL);
          ::send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
          continue;
        }
      }
      pollfd p{c.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::uint16_t port_;
  UniqueFd fd_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // accept thread only, joined at the end
};

}  // namespace quorlane::testing
