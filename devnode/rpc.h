#pragma once
// JSON-RPC methods of the development node: the envelope and the method table.
#include <optional>
#include <string>

#include "node.h"

namespace qnd {

constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;

// Parses one request body and answers with the reply body ({result} or {error}).
std::string handle_rpc_body(Node& node, const std::string& body);

// The method table lookup used by handle_rpc_body; throws RpcError.
json dispatch(Node& node, const std::string& method, const json& params,
              const std::optional<std::string>& wallet);

// Reads parameters by position with the node's -32602 errors.
struct Args {
  const json& p;
  const json& at(std::size_t i, const char* what) const;
  std::string str(std::size_t i, const char* what) const;
  std::optional<std::string> opt_str(std::size_t i) const;
  std::int64_t integer(std::size_t i, const char* what, std::int64_t lo, std::int64_t hi) const;
  std::int64_t opt_integer(std::size_t i, std::int64_t dflt, std::int64_t lo, std::int64_t hi) const;
  std::int64_t qln(std::size_t i, const char* what) const;
  bool boolean(std::size_t i, bool dflt) const;
  std::size_t size() const { return p.size(); }
};

// Name methods (rpc_names.cpp).
using Handler = json (*)(Node&, const Args&, const std::optional<std::string>&);
const std::map<std::string, Handler>& name_methods();

[[noreturn]] void fail(const std::string& message, int code = -4);
json send_and_broadcast(Node& node, Wallet& w, const std::string& action, const json& params);
json submit(Node& node, const Tx& tx);

}  // namespace qnd
