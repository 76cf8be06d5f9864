#pragma once
// Building a wallet's transactions (plain sends and name actions), funding them
// from its coins, and signing them with its keys.
#include <string>
#include <utility>
#include <vector>

#include "node.h"

namespace qnd {

// A covenant coin to spend together with the output that continues it.
struct NamePair {
  const Coin* coin = nullptr;  // null for OPEN and BID, which spend nothing of their own
  TxOut out;
};

std::int64_t fee_for(std::size_t inputs, std::size_t outputs);

// Adds the wallet's plain coins (and a change output) so the transaction pays
// its fee; `subtract_from` names an output that pays the fee instead.
Result<Tx> fund(const Node& node, const Wallet& w, std::vector<NamePair> pairs, std::vector<TxOut> outs,
                int subtract_from = -1);

// The pairs an action needs for one name; params are the action's own (after the name).
Result<std::vector<NamePair>> name_pairs(Node& node, Wallet& w, const std::string& action,
                                         const std::string& name, const json& params);
// Builds (unsigned) createtx's transaction: "none" sends or a name action.
Result<Tx> build_action(Node& node, Wallet& w, const std::string& action, const json& params);
// Names with a step due for the wallet, per action (reveal, register, redeem, renew, finalize, repair).
std::vector<std::pair<std::string, const Coin*>> due(Node& node, Wallet& w, const std::string& action);

// Signs every input the wallet holds a key for; the number of signatures the
// least-signed input now carries.
Result<int> sign_tx(const Wallet& w, Tx& tx);
int signature_floor(const Tx& tx);

}  // namespace qnd
