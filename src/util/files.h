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
//
// The temporary is named "." + the target's name + ".quorlane-tmp-" + the six
// letters and digits that mkstemp puts in place of "XXXXXX", a name no user
// gives a file, so a leftover one can be told from a file of the user's.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             unsigned mode = 0600, const std::function<void()>& before_rename = {});

// Removes the temporaries that writes of `target` cut short left beside it:
// regular files named as above, nothing else. Errors are ignored.
void remove_leftover_temporaries(const std::filesystem::path& target);

}  // namespace quorlane
