#pragma once
// What the wallet can tell of a miner address without a node to ask: the node
// takes, on its command line, only an address of its own network.
#include <string_view>

namespace quorlane {

// Whether `text` is a lower-case bech32 text (checksum constant 1) with the
// prefix `hrp`, witness version 0 and a program of 20 or 32 bytes.
bool is_v0_address(std::string_view hrp, std::string_view text);

// An address of the main network ("zb1q..."), checksum included.
bool is_main_address(std::string_view text);

}  // namespace quorlane
