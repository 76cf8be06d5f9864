/*
 * Runs a Node inside the test process on a fresh temporary data directory, with short auction
 * phases, and drives it through the same dispatch the RPC server uses. The constructor opens the
 * node and throws the open error on failure, so a constructed fixture always holds an opened node
 * that every helper calls into. Because dir is declared before node, the directory exists before
 * the node opens it and is removed only after the node has been destroyed. Wallet-bound calls pass
 * the wallet name through to dispatch.
 */
#pragma once
// A node in this process over a temporary data directory, driven through its RPC dispatch.
#include <memory>
#include <string>

#include "node.h"
#include "rpc.h"
#include "support/test_support.h"

namespace qnd::testing {

struct InProcessNode {
  quorlane::testing::TempDir dir;
  std::unique_ptr<Node> node;

  explicit InProcessNode(Options o = short_options()) {
    o.datadir = dir.path() / "qnd-data";
    // Copies the network into params so the chain parameters agree with the chosen network.
    o.params.network = o.network;
    node = std::make_unique<Node>(o);
    auto st = node->open();
    if (!st) throw std::runtime_error(st.error());
  }
  // Short phase lengths and maturity let auction tests finish after a handful of mined blocks.
  static Options short_options() {
    Options o;
    o.log_level = "error";
    o.params.open_blocks = 2;
    o.params.bidding_blocks = 3;
    o.params.reveal_blocks = 3;
    o.params.coinbase_maturity = 2;
    o.params.renewal_window = 40;
    o.params.transfer_lockup = 2;
    return o;
  }
  json call(const std::string& method, json params = json::array(),
            std::optional<std::string> wallet = std::nullopt) {
    return dispatch(*node, method, params, wallet);
  }
  // The error message of a call that must fail.
  std::string fails(const std::string& method, json params = json::array(),
                    std::optional<std::string> wallet = std::nullopt) {
    // Only RpcError is caught; any other exception still propagates. A call that succeeds yields
    // "(no error)", so comparing it with an expected message fails the test.
    try {
      dispatch(*node, method, params, wallet);
    } catch (const RpcError& e) {
      return e.message;
    }
    return "(no error)";
  }
  std::string wallet(const std::string& name) {
    call("createwallet", {name});
    // Creating the wallet and then asking for its info yields the address that mining can pay to.
    return call("getwalletinfo", json::array(), name)["address"].get<std::string>();
  }
  void mine(int n, const std::string& address) {
    for (int i = 0; i < n; ++i) node->mine_block(address);
  }
  json balance(const std::string& w) { return call("getbalance", json::array(), w); }
  int height() { return call("getblockcount").get<int>(); }
};

}  // namespace qnd::testing
