#pragma once
// Naming rules that hold without any chain state: which strings are names,
// their hashes, restrictions, release heights and minimum bids.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qnd {

// Lower-case labels of a to z, 0 to 9, '-' and '_', 1 to 63 characters each, not
// starting or ending with '-'; at most two labels (a name or one sub-name level).
bool valid_name(std::string_view name);
std::string name_hash(std::string_view name);
// "blacklisted", "reserved" (needs a DNSSEC proof) or nothing.
std::optional<std::string> restriction_of(std::string_view name);
// Names of one or two characters are released later, at this height.
int rollout_height(std::string_view name);
// Short names carry a minimum bid, in quorls.
std::int64_t minimum_bid(std::string_view name);
// The parent of a sub-name ("shop" of "www.shop"), or nothing for a top-level name.
std::optional<std::string> parent_of(std::string_view name);
bool valid_hostname(std::string_view host);

// The stage lengths of an auction and the other protocol numbers the node uses.
struct Params {
  std::string network = "main";
  int open_blocks = 2;
  int bidding_blocks = 4;
  int reveal_blocks = 4;
  int coinbase_maturity = 4;
  int renewal_window = 2000;
  int transfer_lockup = 2;
  std::int64_t block_reward = 2000LL * 1000000;
};

}  // namespace qnd
