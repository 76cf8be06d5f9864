// The address rule the wallet applies on its own when no node answers: the
// published bech32 examples for witness version 0, and what breaks each.
#include "core/miner_address.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlane {
namespace {

TEST(V0Address, AcceptsTheStandardExamplesAndRefusesEachKindOfFlaw) {
  struct Case {
    std::string hrp, text;
    bool valid;
  };
  const Case cases[] = {
      {"bc", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", true},
      {"tb", "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7", true},
      // One letter changed, two letters swapped, a letter missing.
      {"bc", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", false},
      {"bc", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8ft34", false},
      {"bc", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t", false},
      // Upper or mixed case: the node reads lower case only.
      {"bc", "BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", false},
      {"tb", "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7", false},
      // Another prefix than the one asked for, or none.
      {"tb", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", false},
      {"bc", "1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", false},
      {"bc", "", false},
      // A letter outside the alphabet ("b", "i", "o" and "1" are not in it).
      {"bc", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3b4", false},
      {"bc", std::string("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t\0", 42), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_v0_address(c.hrp, c.text), c.valid) << c.hrp << " " << c.text;
  EXPECT_TRUE(is_main_address("zb1qp2zew4jzqeyarjhlke68z4zdx3fg8n7ucxc9ws"));
  EXPECT_FALSE(is_main_address("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"));
}

}  // namespace
}  // namespace quorlane
