#pragma once
// One wallet per user: both hosts hold the lock file quorlane.lock in the
// settings directory for as long as they run, so that two wallets never
// supervise one node's data directory nor sweep each other's files.
#include <filesystem>
#include <optional>

#include "util/fd.h"

namespace quorlane::shell {

// The held lock, or none when another wallet holds it. A lock file that cannot
// be opened is reported and gives an empty descriptor: the start goes on.
std::optional<UniqueFd> take_instance_lock(const std::filesystem::path& base_dir);

}  // namespace quorlane::shell
