#pragma once
// A UDP server on 127.0.0.1 that answers each query with whatever datagrams
// the test's handler builds, and the helpers that craft DNS messages.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace quorlane::testing {

using Bytes = std::vector<std::uint8_t>;

struct SeenQuery {
  std::string name;  // as read from the question
  std::uint16_t type = 0;
  Bytes raw;
};

class DnsFixture {
 public:
  // Returns the datagrams to send back (none: stay silent).
  using Handler = std::function<std::vector<Bytes>(const SeenQuery&)>;
  explicit DnsFixture(Handler handler);
  ~DnsFixture();
  std::uint16_t port() const { return port_; }
  std::vector<SeenQuery> seen();

 private:
  void run();
  Handler handler_;
  UniqueFd sock_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<SeenQuery> seen_;
  std::thread thread_;
};

Bytes qname(const std::string& dotted);
Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an);
Bytes rr(const Bytes& owner, std::uint16_t type, const Bytes& rdata, std::uint32_t ttl = 3600);
// A response to `query`: same ID and question, the given RCODE and answers.
Bytes reply_to(const Bytes& query, std::uint8_t rcode, const std::vector<Bytes>& answers);
Bytes cat(std::initializer_list<Bytes> parts);

}  // namespace quorlane::testing
