/*
 * Carries extension requests that need the user's answer from the connection thread to the page
 * and back. Each request gets a fresh id and a one-slot channel. Its sender goes into the
 * process-wide table, the page is sent an event, and the waiting thread blocks on the receiver for
 * the configured wait. resolve_ext_request takes the entry out by id and sends the decision, so an
 * id is answered at most once. A timeout or a failed emit removes the entry, whose destroyed
 * sender closes the channel. Approved connect requests also add the origin to the saved settings.
 */
#include "extension/approvals.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/application.h"
#include "core/settings.h"
#include "extension/focus.h"
#include "extension/origins.h"
#include "interfaces/shell.h"

namespace quorlane::extension {

PendingTable EXT_REQUESTS;

// ---- channel ----

DecisionSender& DecisionSender::operator=(DecisionSender&& o) noexcept {
  // The channel this sender held is closed before it takes the other one's, so a receiver waiting
  // on the old channel wakes with nothing instead of waiting out its time.
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

DecisionSender::~DecisionSender() { close(); }

// The flag is cleared under the channel's lock and the waiter is woken after the lock is released.
// receive_for's predicate then sees the closed sender and returns, with no decision unless one is
// already in the slot.
void DecisionSender::close() {
  if (!s_) return;
  {
    std::lock_guard g(s_->m);
    s_->sender_open = false;
  }
  s_->cv.notify_all();
  s_.reset();
}

bool DecisionSender::send(Decision d) {
  if (!s_) return false;
  {
    std::lock_guard g(s_->m);
    // Only one decision fits. A second send, or one after the receiver's destructor, returns false
    // and the decision is discarded.
    if (!s_->receiver_open || s_->slot) return false;
    s_->slot = std::move(d);
  }
  s_->cv.notify_all();
  return true;
}

DecisionReceiver::~DecisionReceiver() {
  if (!s_) return;
  std::lock_guard g(s_->m);
  // Later sends see this and return false, which resolve_ext_request reports as the listener being
  // gone.
  s_->receiver_open = false;
  // A decision that arrived too late is dropped with the channel.
  s_->slot.reset();
}

// It wakes early on a decision or a closed sender. The slot is checked rather than the reason for
// waking, so a decision that landed just before the sender closed is still returned. With a zero
// timeout it returns at once with whatever the slot holds.
std::optional<Decision> DecisionReceiver::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->m);
  s_->cv.wait_for(lk, timeout, [&] { return s_->slot.has_value() || !s_->sender_open; });
  if (!s_->slot) return std::nullopt;
  Decision d = std::move(*s_->slot);
  s_->slot.reset();
  return d;
}

// Both ends share one state, starting with both sides open and the slot empty.
DecisionChannel decision_channel() {
  auto s = std::make_shared<detail::ChannelState>();
  return {DecisionSender(s), DecisionReceiver(s)};
}

// ---- table ----

void PendingTable::insert(std::string id, PendingRequest request) {
  std::lock_guard g(m_);
  // An id that is already present has its entry replaced. The replaced sender is destroyed here,
  // closing its channel, and its waiter returns with no decision.
  entries_.insert_or_assign(std::move(id), std::move(request));
}

void PendingTable::remove(const std::string& id) {
  std::optional<PendingRequest> gone;  // its sender closes after the lock is released
  std::lock_guard g(m_);
  // An unknown id, such as one resolve_ext_request has already taken, is ignored.
  if (auto it = entries_.find(id); it != entries_.end()) {
    gone.emplace(std::move(it->second));
    entries_.erase(it);
  }
}

// The entry, sender included, passes to the caller and leaves the table, so a second take of the
// same id gets none.
std::optional<PendingRequest> PendingTable::take(const std::string& id) {
  std::lock_guard g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  std::optional<PendingRequest> out(std::move(it->second));
  entries_.erase(it);
  return out;
}

bool PendingTable::contains(const std::string& id) {
  std::lock_guard g(m_);
  return entries_.count(id) != 0;
}

std::size_t PendingTable::size() {
  std::lock_guard g(m_);
  return entries_.size();
}

std::optional<PendingRequest> take_pending(const std::string& id) { return EXT_REQUESTS.take(id); }

// ---- ids ----

namespace {
std::atomic<std::uint64_t> COUNTER{0};
}

// The counter differs on every call, so two ids made in the same nanosecond still differ. Example:
// the counter at 5 and the clock at 1 s plus 255 ns give nanos 1000000255, printed as
// "ext-3b9acaff-5".
std::string fresh_id() {
  const std::uint64_t n = COUNTER.fetch_add(1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t nanos = 0;
  // A clock at or before the epoch leaves the time part at 0.
  if (since.count() > 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    nanos = static_cast<std::uint64_t>(secs.count()) * 1000000000u + static_cast<std::uint64_t>(rest.count());
  }
  char buf[64];
  // Two 64-bit hex numbers take at most 16 digits each, so the longest id is 37 characters and
  // fits the buffer.
  std::snprintf(buf, sizeof buf, "ext-%" PRIx64 "-%" PRIx64, nanos, n);
  return buf;
}

// ---- flows ----

namespace {

// A reply that ends a request without a decision has the form {"error": text}.
Json error_reply(std::string text) { return Json{{"error", std::move(text)}}; }

bool contains_origin(const std::vector<std::string>& list, const std::string& origin) {
  return std::find(list.begin(), list.end(), origin) != list.end();
}

// Events always go to the window named "main". Without a shell the emit fails with an error
// status.
Status emit_to_page(Application& app, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!app.shell) return err("no application shell");
  return app.shell->emit("main", event, payload);
}

// Records the request, tells the page and waits for the decision. Returns the
// decision, or the reply that ends the request without one.
struct Outcome {
  std::optional<Decision> decision;
  Json reply;
};

Outcome await_decision(Application& app, const std::string& origin, std::string_view kind,
                       std::string_view event,
                       const std::function<nlohmann::ordered_json(const std::string& id)>& payload_for) {
  // The entry is inserted before the page is told, so a page that answers at once finds the id in
  // the table.
  auto channel = decision_channel();
  const std::string id = fresh_id();
  EXT_REQUESTS.insert(id, PendingRequest{origin, std::move(channel.tx), std::string(kind)});
  if (auto emitted = emit_to_page(app, event, payload_for(id)); !emitted) {
    EXT_REQUESTS.remove(id);
    return {std::nullopt, error_reply("emit failed: " + emitted.error())};
  }
  // channel.tx was moved into the table, so only the receiver remains here. Its destructor runs
  // when this function returns, and any later send on the channel fails.
  auto decision = channel.rx.receive_for(app.ctx.timings.ext_request_wait);
  if (!decision) {
    EXT_REQUESTS.remove(id);
    return {std::nullopt, error_reply("approval request timed out")};
  }
  // A null reply marks the case where a decision arrived.
  return {std::move(decision), nullptr};
}

}  // namespace

// The window comes to the front even for an origin that is already approved. The previous focus is
// restored on every returning path.
Json connect_flow(Application& app, const std::string& origin) {
  auto focus = focus_handover();
  const auto previous = focus->capture_previous_focus();
  focus->bring_wallet_to_front(app.shell);

  Json reply;
  if (contains_origin(approved_origins(app.ctx.base_dir), origin)) {
    reply = address_value(app, origin);
  } else {
    // The page is told the request's fields in this order: id, origin, kind.
    auto outcome = await_decision(app, origin, "connect", "ext://request", [&](const std::string& id) {
      return nlohmann::ordered_json{{"id", id}, {"origin", origin}, {"kind", "connect"}};
    });
    if (!outcome.decision) {
      reply = std::move(outcome.reply);
    } else {
      switch (outcome.decision->kind) {
        case Decision::Kind::approve:
          reply = address_value(app, origin);
          break;
        case Decision::Kind::result:
          // A result decision comes only from an approval that carried a non-null result, and its
          // value is returned unchanged.
          reply = std::move(outcome.decision->result);
          break;
        case Decision::Kind::error:
          reply = error_reply(std::move(outcome.decision->error));
          break;
      }
    }
  }
  focus->restore_previous_focus(previous);
  return reply;
}

Json dispatch_frontend_request(Application& app, const std::string& origin, std::string_view kind,
                               std::string_view event, const Json& params) {
  // An unapproved origin is refused before the window is moved or anything enters the table.
  if (!contains_origin(approved_origins(app.ctx.base_dir), origin))
    return error_reply("origin not connected — call window.quorlane.connect() first");

  auto focus = focus_handover();
  const auto previous = focus->capture_previous_focus();
  focus->bring_wallet_to_front(app.shell);

  auto outcome = await_decision(app, origin, kind, event, [&](const std::string& id) {
    // Parameters that are not an object, such as an array or null, are replaced by an empty
    // object. The keys id, origin and kind overwrite any parameters with the same names.
    Json payload = params.is_object() ? params : Json::object();
    payload["id"] = id;
    payload["origin"] = origin;
    payload["kind"] = kind;
    // Beside the request's parameters, in ascending order like them.
    return nlohmann::ordered_json(std::move(payload));
  });
  Json reply;
  if (!outcome.decision) {
    reply = std::move(outcome.reply);
  } else {
    switch (outcome.decision->kind) {
      case Decision::Kind::approve:
        // resolve_ext_request produces a bare approve when the page approves with no result or a
        // null one.
        reply = error_reply("internal: frontend sent bare approve for non-connect request");
        break;
      case Decision::Kind::result:
        reply = std::move(outcome.decision->result);
        break;
      case Decision::Kind::error:
        reply = error_reply(std::move(outcome.decision->error));
        break;
    }
  }
  focus->restore_previous_focus(previous);
  return reply;
}

Status resolve_ext_request(Application& app, const std::string& id, bool approve, std::optional<Json> result,
                           std::optional<std::string> error) {
  auto pending = take_pending(id);
  if (!pending) return err("no such pending request");

  // Only connect approvals record the origin. An origin already in the list is not added twice,
  // and the file is not rewritten for it. The settings lock is held through the save, as
  // save_settings requires.
  if (approve && pending->kind == "connect") {
    auto settings = app.state.settings.lock();
    if (!contains_origin(settings->approvedOrigins, pending->origin)) {
      settings->approvedOrigins.push_back(pending->origin);
      // The origin stays approved in memory even when the file cannot be written.
      (void)save_settings(app.ctx.base_dir, *settings);
    }
  }

  Decision decision;
  if (approve)
    decision = result && !result->is_null() ? Decision::with_result(std::move(*result)) : Decision::approve();
  else
    decision = Decision::with_error(error ? std::move(*error) : std::string("user denied"));

  // The send fails when the waiter has timed out and dropped its receiver. The entry was taken
  // from the table anyway, so the decision is lost, though a connect origin stays approved.
  if (!pending->tx.send(std::move(decision)))
    return err("listener thread is gone: sending on a closed channel");
  return {};
}

}  // namespace quorlane::extension
