#pragma once
// The development node as a child process on free loopback ports, driven over
// its JSON-RPC to register names with DNS records.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/child.h"

namespace quorlane::testing {

class DevNode {
 public:
  // Null when there is no qnd beside the tests or it does not come up.
  static std::unique_ptr<DevNode> start(const std::filesystem::path& qnd,
                                        const std::filesystem::path& datadir);
  nlohmann::json call(const std::string& method, const nlohmann::json& params,
                      const std::optional<std::string>& wallet = std::nullopt);
  // Runs each name through a whole auction in one wallet and sets its records.
  void register_names(const std::map<std::string, nlohmann::json>& records);
  std::uint16_t dns_port() const { return dns_port_; }

 private:
  std::unique_ptr<Child> child_;
  std::uint16_t rpc_port_ = 0, dns_port_ = 0;
  std::string key_;
};

}  // namespace quorlane::testing
