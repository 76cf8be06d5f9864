#pragma once
// Whole-file reads and writes.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlane {

// The whole file; nothing when it cannot be opened or read, or is longer than
// `max_bytes`.
std::optional<std::string> read_file(const std::filesystem::path& p,
                                     std::size_t max_bytes = static_cast<std::size_t>(-1));

// Replaces `target` atomically: a temporary file beside it (never readable by
// more than `mode` allows), written whole and flushed to disk, renamed over it,
// and the directory flushed so the new name lasts. Every file of ours is written
// through here. `before_rename` is a test seam that runs once the data is on disk.
// The error is the system's text alone; callers say which file.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             unsigned mode = 0600, const std::function<void()>& before_rename = {});

// Removes, with everything inside, the entries of `dir` named `prefix` and then
// the six letters and digits that mkstemp and mkdtemp put in place of "XXXXXX":
// what a write or a copy that was cut short left behind. Links are removed, not
// followed. Errors are ignored.
void remove_leftover_temporaries(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace quorlane
