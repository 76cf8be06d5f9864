/*
 * Fans messages out to per-subscriber queues under one mutex and one condition variable shared by
 * all readers, and prints log lines that are also published as JSON. Readers subscribe, call
 * next() in a loop and unsubscribe. Writers call publish, publish_to_wallet or push_to, which
 * queue under the lock and wake every waiting reader once it is released.
 */
#include "events.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace qnd {

EventHub::Handle EventHub::subscribe(const std::string& wallet) {
  auto h = std::make_shared<Subscriber>();
  h->wallet = wallet;
  std::lock_guard lk(m_);
  subs_.push_back(h);
  return h;
}

void EventHub::unsubscribe(const Handle& h) {
  std::lock_guard lk(m_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), h), subs_.end());
}

void EventHub::push(Subscriber& s, const std::string& data) {
  // At kMaxQueue the oldest message goes; the 1001st unread message evicts the first.
  if (s.queue.size() >= kMaxQueue) s.queue.pop_front();
  s.queue.push_back(data);
}

void EventHub::publish(const std::string& data) {
  {
    std::lock_guard lk(m_);
    for (auto& s : subs_) push(*s, data);
  }
  cv_.notify_all();
}

void EventHub::publish_to_wallet(const std::string& wallet, const std::string& data) {
  {
    std::lock_guard lk(m_);
    for (auto& s : subs_)
      if (s->wallet == wallet) push(*s, data);
  }
  cv_.notify_all();
}

void EventHub::push_to(const Handle& h, const std::string& data) {
  {
    std::lock_guard lk(m_);
    push(*h, data);
  }
  cv_.notify_all();
}

std::optional<std::string> EventHub::next(const Handle& h, int wait_ms) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return h->closed || !h->queue.empty(); });
  // Once closed, next returns nothing even with messages still queued.
  if (h->closed || h->queue.empty()) return std::nullopt;
  std::string out = std::move(h->queue.front());
  h->queue.pop_front();
  return out;
}

void EventHub::close_all() {
  {
    std::lock_guard lk(m_);
    // Closed subscribers stay in the list; only unsubscribe removes them.
    for (auto& s : subs_) s->closed = true;
  }
  cv_.notify_all();
}

std::size_t EventHub::count() {
  std::lock_guard lk(m_);
  return subs_.size();
}

void Log::line(Level l, const std::string& text) {
  if (l < level_) return;
  // Indexed by Level, so the level values must stay 0 to 3.
  static const char letters[] = {'D', 'I', 'W', 'E'};
  std::string full = std::string(1, letters[l]) + ") " + text;
  {
    std::lock_guard lk(m_);
    std::fwrite(full.data(), 1, full.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // A line may quote bytes from outside that are not UTF-8.
  if (hub_)
    hub_->publish(nlohmann::json{{"type", "log"}, {"line", full}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qnd
