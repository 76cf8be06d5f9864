#pragma once
// The node's DNS server: answers for names registered on the simulated chain,
// from the records their resources carry, one UDP datagram per answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "crypto.h"
#include "node.h"
#include "util/fd.h"

namespace qnd {

// The records of a registered name (its resource's "records"), or nothing when the name is not registered.
using RecordLookup = std::function<std::optional<json>(const std::string& name)>;

constexpr std::size_t kMaxDnsMessage = 4096;

// The reply to one query message; empty when the bytes are too short to answer at all.
Bytes answer_query(const Bytes& query, const RecordLookup& lookup);

// Looks names up in the node's chain (takes the node's lock).
RecordLookup chain_lookup(Node& node);

class DnsServer {
 public:
  explicit DnsServer(RecordLookup lookup) : lookup_(std::move(lookup)) {}
  ~DnsServer();
  Status start(std::uint16_t port);
  void stop();

 private:
  RecordLookup lookup_;
  quorlane::UniqueFd fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace qnd
