#pragma once
// Extension requests that wait for the user: the table of pending requests,
// their one-slot reply channels, the events to the page and the page's answer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlane {
struct Application;
class CommandTable;
}  // namespace quorlane

namespace quorlane::extension {

using Json = nlohmann::json;

// The user's answer to a pending request.
struct Decision {
  enum class Kind { approve, result, error };
  Kind kind = Kind::approve;
  Json result;        // Kind::result
  std::string error;  // Kind::error

  static Decision approve() { return {}; }
  static Decision with_result(Json v) { return {Kind::result, std::move(v), {}}; }
  static Decision with_error(std::string text) { return {Kind::error, nullptr, std::move(text)}; }
};

// A channel that carries at most one Decision from the command that resolves a
// request to the connection thread waiting for it.
namespace detail {
struct ChannelState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Decision> slot;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

class DecisionSender {
 public:
  explicit DecisionSender(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  DecisionSender(DecisionSender&&) noexcept = default;
  DecisionSender& operator=(DecisionSender&& o) noexcept;
  ~DecisionSender();
  // False when the receiving end is gone or the slot is already taken.
  bool send(Decision d);

 private:
  void close();
  std::shared_ptr<detail::ChannelState> s_;
};

class DecisionReceiver {
 public:
  explicit DecisionReceiver(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  DecisionReceiver(DecisionReceiver&&) noexcept = default;
  DecisionReceiver& operator=(DecisionReceiver&&) noexcept = delete;
  ~DecisionReceiver();
  // The decision, or none when the time passes or the sending end is dropped unused.
  std::optional<Decision> receive_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::ChannelState> s_;
};

struct DecisionChannel {
  DecisionSender tx;
  DecisionReceiver rx;
};
DecisionChannel decision_channel();

struct PendingRequest {
  std::string origin;
  DecisionSender tx;
  std::string kind;  // "connect", "sendTx", "signMessage", "getPublicKey", "fundHtlc", "signHtlcSpend"
};

// The process-wide table of requests waiting for the user, keyed by request id.
// Its lock is held only to insert, remove or take one entry.
class PendingTable {
 public:
  void insert(std::string id, PendingRequest request);
  void remove(const std::string& id);
  std::optional<PendingRequest> take(const std::string& id);
  bool contains(const std::string& id);
  std::size_t size();

 private:
  std::mutex m_;
  std::map<std::string, PendingRequest> entries_;
};

extern PendingTable EXT_REQUESTS;

// "ext-{nanoseconds since the epoch:x}-{counter:x}"; never repeats within a process.
std::string fresh_id();

std::optional<PendingRequest> take_pending(const std::string& id);

// A `connect` with a non-empty origin: answered with the wallet's address when
// the origin is approved, otherwise after the user's decision.
Json connect_flow(Application& app, const std::string& origin);

// The five other kinds: refused unless the origin is approved, otherwise the
// page is told by `event` and the reply is the user's decision.
Json dispatch_frontend_request(Application& app, const std::string& origin, std::string_view kind,
                               std::string_view event, const Json& params);

// The page's answer to a pending request (the command of the same name).
Status resolve_ext_request(Application& app, const std::string& id, bool approve, std::optional<Json> result,
                           std::optional<std::string> error);

}  // namespace quorlane::extension
