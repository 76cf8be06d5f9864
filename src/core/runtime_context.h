#pragma once
// The runtime context: every path, port and timing the wallet uses. The shipped
// program runs on the defaults; tests build their own (temporary HOME, free
// ports, short timings) and pass it in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/node_places.h"

namespace quorlane {

using Millis = std::chrono::milliseconds;

// The naming proxy's timeouts.
struct ProxyTimings {
  Millis head_deadline{30000};        // a whole request head (HTTP, or SOCKS5 greeting and request) by then
  Millis head_io{10000};              // HTTP proxy client until its request is routed: read and write timeout
  Millis accept_pause{1000};          // after an accept error, before accepting or binding again
  Millis forward_upstream_io{30000};  // plain HTTP forwarding: the server's read and write timeout
  Millis tunnel_connect{10000};       // CONNECT to an ICANN name: connect timeout per address
  Millis tunnel_read{300000};         // plain CONNECT tunnel: read timeout on both sides
  Millis tunnel_write{30000};         // plain CONNECT tunnel: write timeout on both sides
  Millis dane_upstream_io{30000};     // a blockchain name's server until the relay (CONNECT and SOCKS5)
  Millis socks_client_io{30000};      // SOCKS5 client during its request; its write timeout in a plain relay
  Millis icann_upstream_io{10000};    // an ICANN name's server behind SOCKS5 port 443, in its relay too
  // How long a write of an intercepting relay waits for the reader to take more:
  Millis connect_relay_write{10000};  // CONNECT, towards the browser and the server
  Millis socks_relay_write{30000};    // SOCKS5, towards the browser and a blockchain name's server
  Millis page_request_wait{500};      // an error page waits this long for the browser's request
  Millis page_drain_wait{1000};       // and reads what the browser still sends this long before closing
};

struct Timings {
  Millis node_restart_pause{3000};  // watcher's pause before starting an exited node again
  Millis node_stop_probe{100};      // interval between "has it exited yet" probes
  int node_stop_probes = 100;       // probes before a restart gives up waiting
  Millis node_quick_exit{10000};    // a node that ends sooner than this after its start failed at start
  int node_quick_exits = 3;         // such ends in a row before supervision stops restarting
  Millis exit_stop_wait{10000};     // how long quitting waits for the node to end
  Millis rpc_retry_pause{500};      // pause between attempts of one rpc_call
  int rpc_attempts = 3;             // while no connection to the node can be made
  Millis rpc_attempt_timeout{120000};
  Millis ext_request_wait{120000};  // an extension request waiting for the user
  Millis ext_address_wait{60000};   // a connect waiting for an open wallet
  Millis qr_scan_wait{120000};
  Millis fingerprint_timeout{30000};
  ProxyTimings proxy;
};

// How much the wallet reads from outside at most.
struct Limits {
  std::size_t node_reply_bytes = std::size_t{64} << 20;  // one node reply to rpc_call
  std::size_t node_log_line_bytes = 16384;               // one line of the node's output; longer ones are cut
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

struct RuntimeContext {
  std::filesystem::path base_dir;  // the settings directory, ".quorlane" under home
  std::filesystem::path home_dir;  // empty when there is no home directory
  // Where qnd and quorlane-bridge live (the executable's directory); empty when
  // that directory cannot be told, and then nothing is looked for there.
  std::filesystem::path resource_dir;
  Ports ports;
  Timings timings;
  Limits limits;

  std::filesystem::path settings_file() const { return base_dir / "settings.json"; }
  std::filesystem::path node_data_dir() const { return base_dir / "qnd-data"; }

  // The defaults: home from the user database / HOME, resources beside the executable.
  static RuntimeContext defaults();
  // Defaults, but rooted at the given home directory (tests).
  static RuntimeContext for_home(const std::filesystem::path& home);
};

// The directory holding the running executable, read from `self_link` (the
// process's own link; tests pass another); empty when it cannot be read. Never
// the current directory: a wallet started from a download folder would
// otherwise run whatever qnd lies there.
std::filesystem::path executable_dir(const std::filesystem::path& self_link = "/proc/self/exe");

}  // namespace quorlane
