#pragma once
// What the wallet and the development node agree on about where a node lives:
// its ports per network, the settings directory its data sits under, and its
// API-key cookie file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace quorlane {

// The user's home directory, if it can be determined.
std::optional<std::filesystem::path> home_directory();

// ".quorlane" under the home directory, or under the current directory without one.
std::filesystem::path settings_base_dir();

// The node's (JSON-RPC, DNS) ports for a network; unknown names give main's.
std::pair<std::uint16_t, std::uint16_t> network_ports(std::string_view network);

// The node's API-key cookie file for a network.
std::filesystem::path cookie_path_for(const std::filesystem::path& base_dir, std::string_view network);

}  // namespace quorlane
