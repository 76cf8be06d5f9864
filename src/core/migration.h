#pragma once
// Wallets of an older installation (~/.qnd/wallets), offered once and copied
// into the node's data directory when the user agrees.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/application.h"
#include "util/result.h"

namespace quorlane {

std::filesystem::path wallet_wallets_dir(const RuntimeContext& ctx);
std::filesystem::path migration_marker_path(const RuntimeContext& ctx);
std::filesystem::path legacy_wallets_dir(const RuntimeContext& ctx);

// The candidate to offer, if any. Writes nothing.
std::optional<MigrationCandidate> detect_migration_candidate(Application& app);

// Sub-directories of `dir` by their own type (links not followed); 0 when it cannot be listed.
std::uint64_t count_wallet_subdirs(const std::filesystem::path& dir);

// Copies directories and regular files (contents and permission bits) from `src`
// into `dst`, replacing same-named files and skipping everything else. Stops at
// the first error, which it returns with the system's text.
Status copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

// Makes, in a staging folder beside `dst`, the folder that `dst` becomes (what it
// holds with `src` copied over it) and puts it in place in one step once it is
// complete; on any error, and if the process dies before that step, `dst` is as
// it was. `before_step` is a test seam that runs before each step that writes.
Status copy_wallets_staged(const std::filesystem::path& src, const std::filesystem::path& dst,
                           const std::function<void()>& before_step = {});

// Removes the staging folders of copies that were cut short, wallet files and
// all: the folders beside the wallets folder that a copy marked as its own.
void remove_leftover_staging(const RuntimeContext& ctx);

// The candidate as the page sees it: {source, wallet_count}.
Json migration_candidate_json(const MigrationCandidate& c);

// get_pending_migration and resolve_migration.
void register_migration_commands(CommandTable& table);

}  // namespace quorlane
