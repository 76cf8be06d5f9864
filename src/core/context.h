#pragma once
// The runtime context: every path, port and timing the wallet uses. The shipped
// program runs on the defaults; tests build their own (temporary HOME, free
// ports, short timings) and pass it in.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorlane {

using Millis = std::chrono::milliseconds;

struct Timings {
  Millis node_restart_pause{3000};   // watcher's pause before starting an exited node again
  Millis node_stop_probe{100};       // interval between "has it exited yet" probes
  int node_stop_probes = 100;        // probes before a restart gives up waiting
  Millis node_quick_exit{10000};     // a node that ends sooner than this after its start failed at start
  int node_quick_exits = 3;          // such ends in a row before supervision stops restarting
  Millis exit_stop_wait{10000};      // how long quitting waits for the node to end
  Millis rpc_retry_pause{500};       // pause between attempts of one rpc_call
  int rpc_attempts = 3;
  Millis rpc_attempt_timeout{120000};
  Millis ext_request_wait{120000};   // an extension request waiting for the user
  Millis ext_address_wait{60000};    // a connect waiting for an open wallet
  Millis qr_scan_wait{120000};
  Millis fingerprint_timeout{30000};
};

struct Ports {
  // The node's ports for the main network. When a test moves them, the node is
  // told so through the development node's test options.
  std::uint16_t node_rpc = 32869;
  std::uint16_t node_dns = 32870;
  bool node_ports_moved = false;
  std::uint16_t proxy_http = 17350;
  std::uint16_t proxy_socks = 17351;
};

struct Context {
  std::filesystem::path base_dir;      // the settings directory, ".quorlane" under home
  std::filesystem::path home_dir;      // empty when there is no home directory
  std::filesystem::path resource_dir;  // where qnd and quorlane-bridge live (the executable's directory)
  Ports ports;
  Timings timings;

  std::filesystem::path settings_file() const { return base_dir / "settings.json"; }
  std::filesystem::path node_data_dir() const { return base_dir / "qnd-data"; }

  // The defaults: home from the user database / HOME, resources beside the executable.
  static Context defaults();
  // Defaults, but rooted at the given home directory (tests).
  static Context for_home(const std::filesystem::path& home);
};

// The user's home directory, if it can be determined.
std::optional<std::filesystem::path> home_directory();
// The directory holding the running executable.
std::filesystem::path executable_dir();

}  // namespace quorlane
