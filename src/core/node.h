#pragma once
// Supervision of the full node qnd: finding and starting it, its log, restarting
// it when it exits or when its settings change, and stopping it on exit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application.h"

namespace quorlane {

// Finds qnd, ends a node left over from an earlier run (waiting, bounded, until it
// has gone) and starts a new one with its reader and watcher threads. At most one
// node per data directory: a start while ours runs replaces it, and nothing starts
// while the migration question is open or once the application is stopping.
// Every failure ends up in the node log.
void start_node(Application& app);

// On application exit: no more restarts, SIGTERM to the supervised node, the pid
// file removed; then waits (bounded by exit_stop_wait) for the node and its
// threads to end, so a node that saves its state on SIGTERM is not cut off.
void stop_node(Application& app);

// Clears the log, ends the supervised node (waiting up to node_stop_probes probes)
// and starts it again; then calls the host's restart hook when one is set.
void restart_if_managed(Application& app);

// Appends the non-empty lines of `text` to the node log, keeping the newest 500.
void append_log(AppState& state, std::string_view text);

// The commands get_log, toggle_mining, set_miner_address, get_node_failure and restart_node.
void register_node_commands(CommandTable& table);

// Where qnd is looked for, in order.
std::vector<std::filesystem::path> qnd_candidates(const RuntimeContext& ctx);

// qnd's arguments (without the program) for the given settings.
std::vector<std::string> node_arguments(const RuntimeContext& ctx, const Settings& settings);

// The arguments a /proc/<pid>/cmdline holds (NUL-separated, a last NUL or none).
std::vector<std::string_view> proc_cmdline_args(std::string_view cmdline);

// The state letter of a /proc/<pid>/stat line ("R", "S", "Z", ...), none when
// the line has no room for one after the process name.
std::optional<char> proc_stat_state(std::string_view stat);

// Waits until every reader and watcher thread of every node started by this
// process has ended; false when `timeout` passed first.
bool wait_for_node_threads(Millis timeout);

inline constexpr std::size_t kNodeLogLines = 500;

}  // namespace quorlane
