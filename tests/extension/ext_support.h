#pragma once
// Helpers for the extension bridge's tests: a wallet with a recording shell in
// a temporary home, a raw socket client, a fixture node and stdout capture.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/application.h"
#include "extension/focus.h"
#include "support/test_support.h"
#include "util/fd.h"
#include "util/http_server.h"

namespace quorlane::testing {

using Json = nlohmann::json;

// A wallet rooted at a temporary home. Wallets whose listener was started are
// kept alive until the process ends: the accept thread holds on to them.
struct Wallet {
  explicit Wallet(const std::filesystem::path& home);
  Application& app() { return *app_; }
  RecordingShell& shell() { return *shell_; }
  // Writes settings.json with these approved origins (and loads them into memory).
  void approve(const std::vector<std::string>& origins);
  void start_listener();
  std::filesystem::path socket() const;
  // Waits until the shell has recorded `count` events; the last one.
  std::optional<RecordingShell::Event> wait_event(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::shared_ptr<RecordingShell> shell_;
  std::shared_ptr<Application> app_;
};

// The answer to an info request, with the version this build gives the wallet.
std::string info_reply(bool connected);

// A blocking client of the extension socket.
class IpcClient {
 public:
  explicit IpcClient(const std::filesystem::path& socket);
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void send_raw(const std::string& bytes);
  void send_frame(const std::string& body);
  // The next reply body, or none when the wallet closed the connection (or
  // nothing came in time).
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the wallet has closed the connection (without sending anything).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

std::string le32(std::uint32_t n);

// Everything written to stdout while it lives, readable at any time.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string text();
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  TempDir dir_;
  int saved_ = -1;
};

// A stand-in node answering POST / with a fixed body, recording what it got.
class FixtureNode {
 public:
  explicit FixtureNode(std::uint16_t port);
  ~FixtureNode();
  void reply_with(std::string body);
  struct Seen {
    std::string path, body, content_type;
    std::optional<std::string> authorization;
  };
  std::vector<Seen> seen();

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex m_;
  std::string body_;
  std::vector<Seen> seen_;
};

// Records the focus calls in order.
class RecordingFocus : public interfaces::FocusHandover {
 public:
  std::optional<interfaces::PreviousFocus> capture_previous_focus() override;
  void bring_wallet_to_front(interfaces::Shell* shell) override;
  void restore_previous_focus(const std::optional<interfaces::PreviousFocus>& previous) override;
  std::vector<std::string> calls();

 private:
  std::mutex m_;
  std::vector<std::string> calls_;
};

}  // namespace quorlane::testing
