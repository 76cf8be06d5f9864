#pragma once
// Approved origins, the page's active wallet and the wallet address a
// connecting site receives.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorlane {
struct Application;
}

namespace quorlane::extension {

// The approved origins as settings.json in `base_dir` holds them now. Read
// leniently and without the settings lock: a missing or broken file is an
// empty list, and non-string elements are skipped.
std::vector<std::string> approved_origins(const std::filesystem::path& base_dir);

// Waits (up to the context's ext_address_wait) for the page to report an open
// wallet, then answers {"address", "origin"} or {"error"}.
nlohmann::json address_value(Application& app, const std::string& origin);

// One getwalletinfo for `wallet` on the main node at 127.0.0.1, with the main
// network's cookie key: the address, or why there is none.
Result<std::string> current_address(Application& app, const std::string& wallet);

}  // namespace quorlane::extension
