/*
 * Scriptable in-memory doubles for the biometric store's platform interfaces: a keyring map, a
 * fingerprint reader that can block until the test decides, and a prompt whose Cancel the test
 * presses. Each double guards its fields with its own mutex, so a test thread can read counters or
 * script results while the code under test runs on another thread. FakePlatform hands the three
 * out as shared pointers, so the test keeps its own handles beside the platform.
 */
#pragma once
// Test doubles for the keyring, the fingerprint reader and the prompt window.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/biometric_store.h"

namespace quorlane::testing {

// Counters rise on every call, failing ones included, so tests can check how often each path was
// tried.
class FakeSecretStore final : public interfaces::SecretStore {
 public:
  bool available() override { return is_available; }
  Status store_key(std::string_view wallet, const std::vector<std::uint8_t>& key) override {
    std::lock_guard g(m);
    ++stores;
    // A set store_error fails the store before anything is written, so items stays unchanged.
    if (store_error) return err(*store_error);
    items[std::string(wallet)] = key;
    return {};
  }
  interfaces::KeyLookup find_key(std::string_view wallet) override {
    std::lock_guard g(m);
    ++finds;
    if (find_error) return interfaces::KeyLookup::failed(*find_error);
    auto it = items.find(std::string(wallet));
    if (it == items.end()) return interfaces::KeyLookup::not_found();
    return interfaces::KeyLookup::found(it->second);
  }
  Status delete_key(std::string_view wallet) override {
    std::lock_guard g(m);
    ++deletes;
    // Erasing a wallet that is absent still succeeds and still counts.
    items.erase(std::string(wallet));
    return {};
  }

  std::mutex m;
  std::map<std::string, std::vector<std::uint8_t>> items;
  std::optional<std::string> store_error, find_error;
  bool is_available = true;
  int stores = 0, finds = 0, deletes = 0;
};

// Answers `result` at once, or, with `hold` set, waits until release(),
// cancellation or the time limit.
class FakeFingerprint final : public interfaces::Fingerprint {
 public:
  bool available() override { return is_available; }
  interfaces::FingerprintResult verify(std::chrono::milliseconds timeout,
                                       interfaces::CheckCancel& cancel) override {
    {
      std::lock_guard g(m);
      ++verifies;
      last_timeout = timeout;
      // Without hold the scripted result comes back at once, and the wait state below is never
      // touched.
      if (!hold) return result;
      waiting = true;
      cv.notify_all();
    }
    // Registered outside the lock because the callback itself takes m, and a std::mutex cannot be
    // taken twice on one thread.
    cancel.on_cancel([this] {
      std::lock_guard g(m);
      cancelled = true;
      cv.notify_all();
    });
    interfaces::FingerprintResult r;
    {
      std::unique_lock lk(m);
      // A release() made before this wait is still held in released and answers it at once; if
      // neither cancel nor release comes within timeout, the result is failed.
      cv.wait_for(lk, timeout, [&] { return cancelled || released.has_value(); });
      r = cancelled ? interfaces::FingerprintResult::cancelled
                    : released.value_or(interfaces::FingerprintResult::failed);
      // Cleared so that the next held verify starts fresh.
      cancelled = false;
      released.reset();
      waiting = false;
    }
    cancel.clear_on_cancel();
    return r;
  }
  void release(interfaces::FingerprintResult r) {
    std::lock_guard g(m);
    released = r;
    cv.notify_all();
  }
  bool is_waiting() {
    std::lock_guard g(m);
    return waiting;
  }

  std::mutex m;
  std::condition_variable cv;
  interfaces::FingerprintResult result = interfaces::FingerprintResult::match;
  bool hold = false;
  bool is_available = true;
  bool waiting = false;
  bool cancelled = false;
  std::optional<interfaces::FingerprintResult> released;
  int verifies = 0;
  std::chrono::milliseconds last_timeout{0};
};

class FakePrompt final : public interfaces::FingerprintPrompt {
 public:
  void show(const std::string& text, std::function<void()> on_cancel) override {
    std::lock_guard g(m);
    shown.push_back(text);
    cancel_fn = std::move(on_cancel);
  }
  void close() override {
    std::lock_guard g(m);
    ++closes;
  }
  // What the Cancel button does.
  void press_cancel() {
    // Copied under the lock and called outside it, so the callback may call back into show or
    // close without deadlocking on m.
    std::function<void()> fn;
    {
      std::lock_guard g(m);
      fn = cancel_fn;
    }
    if (fn) fn();
  }

  std::mutex m;
  std::vector<std::string> shown;
  std::function<void()> cancel_fn;
  int closes = 0;
};

struct FakePlatform {
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  std::shared_ptr<FakeFingerprint> fingerprint = std::make_shared<FakeFingerprint>();
  std::shared_ptr<FakePrompt> prompt = std::make_shared<FakePrompt>();
  biometric::BiometricPlatform platform() const { return {secrets, fingerprint, prompt}; }
};

}  // namespace quorlane::testing
