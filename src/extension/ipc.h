#pragma once
// The extension socket: creation, the accept loop and the framing of one
// connection. What a frame says is process_ipc_message's business.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/fd.h"

namespace quorlane {
struct Application;
}

namespace quorlane::extension {

// The socket file in the settings directory.
std::filesystem::path socket_path(const Application& app);
// Where an older release kept its socket; removed at start-up.
std::filesystem::path legacy_socket_path();

// Binds the socket and starts the accept thread. Failures are printed; the
// wallet runs on without the listener. `app` must outlive the process's threads.
void start_ipc_listener(Application& app);

// Why a connection ended early. `code` is an errno value, or kUnexpectedEof.
struct IpcError {
  static constexpr int kUnexpectedEof = -1;
  int code = 0;
  std::string text;
  // Peers that simply go away are not worth a line; a reset is.
  bool quiet() const;
};

// Serves one connection until it ends; the descriptor is closed in every case.
std::optional<IpcError> handle_ipc_connection(UniqueFd conn, Application& app);

// The reply body: compact JSON, object keys in ascending byte order at every depth.
std::string encode_reply(const nlohmann::json& reply);

}  // namespace quorlane::extension
