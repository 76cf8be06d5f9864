/*
 * Runs a fingerprint check against fprintd over D-Bus. Each call opens its own connection, to the
 * given address or the system bus, asks the manager for the default device, and talks to that
 * device. A check claims the device, starts verification, and then runs a private main loop until
 * a VerifyStatus signal, the deadline timer or the caller's cancellation decides the result; the
 * first of these wins. Whatever happens after a successful Claim, VerifyStop and Release are sent
 * with their own short timeout so the device is not left claimed.
 */
#include "platform/fprintd_fingerprint.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "core/glib_ptr.h"

namespace quorlane::platform {
namespace {

using Clock = std::chrono::steady_clock;
using interfaces::CheckCancel;
using interfaces::Fingerprint;
using interfaces::FingerprintResult;

constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManagerIface = "net.reactivated.Fprint.Manager";
constexpr const char* kDeviceIface = "net.reactivated.Fprint.Device";
// Short enough that a missing or stuck service never holds the store up for long.
constexpr int kQueryTimeoutMs = 3000;
// Cleanup calls get a fixed timeout rather than the check's deadline, so they still go out when
// the deadline has passed.
constexpr int kCleanupTimeoutMs = 2000;

// Looks the user up by uid with the reentrant call; the 16384-byte buffer holds the strings the
// passwd entry points into.
std::string user_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_name)
    return out->pw_name;
  return {};  // fprintd then takes the caller's own user
}

// Keeps every call timeout between 1 ms and one day: an expired deadline gives 1 rather than zero
// or a negative number, and the upper bound of 86,400,000 ms fits in an int.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 24LL * 3600 * 1000));
}

class Connection {
 public:
  // On any failure conn_ stays null and the object tests false; the error text is dropped.
  explicit Connection(const std::string& address) {
    std::string addr = address;
    if (addr.empty()) {
      ErrorSlot e;
      // An empty address means the system bus, whose address GLib resolves.
      GCharPtr a(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e.out));
      if (!a) return;
      addr = a.get();
    }
    ErrorSlot e;
    // A private connection authenticated as a client and registered with the bus, so it can call
    // named services and receive signals.
    conn_.reset(g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e.out));
  }
  ~Connection() {
    // A private connection is closed explicitly rather than left to the last reference.
    if (conn_) g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  GDBusConnection* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

  // Every call goes to the fprintd service name; the reply is null on error, timeout or
  // cancellation, with the reason in `e`.
  GVariantPtr call(const char* path, const char* iface, const char* method, GVariant* args,
                   const char* reply_type, int timeout_ms, ErrorSlot& e,
                   GCancellable* cancellable = nullptr) const {
    return GVariantPtr(g_dbus_connection_call_sync(conn_.get(), kService, path, iface, method, args,
                                                   reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancellable, &e.out));
  }

  std::optional<std::string> default_device(int timeout_ms, GCancellable* cancellable = nullptr) const {
    ErrorSlot e;
    GVariantPtr r =
        call(kManagerPath, kManagerIface, "GetDefaultDevice", nullptr, "(o)", timeout_ms, e, cancellable);
    if (!r) return std::nullopt;
    const gchar* path = nullptr;
    // The "&o" form borrows the path from the reply, so it is copied into a string before the
    // reply is freed.
    g_variant_get(r.get(), "(&o)", &path);
    return std::string(path);
  }

 private:
  GObjectPtr<GDBusConnection> conn_;
};

// What one running check waits for; touched only on the checking thread.
struct Wait {
  // Quitting this loop is what ends the wait in run_check.
  GMainLoop* loop = nullptr;
  std::optional<FingerprintResult> result;

  void finish(FingerprintResult r) {
    // Only the first outcome counts: a timeout or cancellation that fires after a match is
    // ignored.
    if (result) return;
    result = r;
    g_main_loop_quit(loop);
  }
};

void on_verify_status(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
  auto* wait = static_cast<Wait*>(data);
  const gchar* status = nullptr;
  gboolean done = FALSE;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sb)"))) {
    g_variant_get(params, "(&sb)", &status, &done);
  } else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    // Older services send the result alone; a retry result is never final.
    g_variant_get(params, "(&s)", &status);
    done = TRUE;
  } else {
    // A signal with any other signature is ignored and the wait goes on.
    return;
  }
  std::string_view s(status);
  if (s == "verify-match") return wait->finish(FingerprintResult::match);
  if (s == "verify-no-match") return wait->finish(FingerprintResult::no_match);
  // verify-retry-scan, verify-swipe-too-short and the like ask for another touch.
  if (s.starts_with("verify-retry") || s == "verify-swipe-too-short" || s == "verify-finger-not-centered" ||
      s == "verify-remove-and-retry")
    return;
  // Any other status reported as final, or these two, ends the check as a failure.
  if (done || s == "verify-disconnected" || s == "verify-unknown-error")
    wait->finish(FingerprintResult::failed);
}

gboolean on_timeout(gpointer data) {
  static_cast<Wait*>(data)->finish(FingerprintResult::failed);
  return G_SOURCE_REMOVE;
}

gboolean on_cancelled(GCancellable*, gpointer data) {
  static_cast<Wait*>(data)->finish(FingerprintResult::cancelled);
  return G_SOURCE_REMOVE;
}

class FprintdFingerprint final : public Fingerprint {
 public:
  explicit FprintdFingerprint(std::string address) : address_(std::move(address)) {}

  // True only when the bus answers, a default device exists, and the current user has at least one
  // enrolled finger on it.
  bool available() override {
    // Sets up a context of the calling thread's own for these calls, in the same way verify does.
    ThreadContext context;
    Connection conn(address_);
    if (!conn) return false;
    auto device = conn.default_device(kQueryTimeoutMs);
    if (!device) return false;
    ErrorSlot e;
    GVariantPtr r = conn.call(device->c_str(), kDeviceIface, "ListEnrolledFingers",
                              g_variant_new("(s)", user_name().c_str()), "(as)", kQueryTimeoutMs, e);
    // An error reply, such as the service's "no enrolled prints" error, counts as unavailable.
    if (!r) return false;  // also net.reactivated.Fprint.Error.NoEnrolledPrints
    GVariantPtr fingers(g_variant_get_child_value(r.get(), 0));
    return g_variant_n_children(fingers.get()) > 0;
  }

  // One deadline covers every step, from finding the device through the whole check, so later
  // steps get only the time that is left.
  FingerprintResult verify(std::chrono::milliseconds timeout, CheckCancel& cancel) override {
    const auto deadline = Clock::now() + timeout;
    ThreadContext context;
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    GCancellable* raw = cancellable.get();
    // Cancelling from another thread only cancels the GCancellable; the blocking calls and the
    // main loop observe it.
    cancel.on_cancel([raw] { g_cancellable_cancel(raw); });
    struct Unsubscribe {
      CheckCancel& c;
      ~Unsubscribe() { c.clear_on_cancel(); }
    } unsubscribe{cancel};
    // An error reply counts as cancelled when the cancellable was triggered, otherwise as failed.
    auto stopped = [&] {
      return g_cancellable_is_cancelled(raw) ? FingerprintResult::cancelled : FingerprintResult::failed;
    };

    Connection conn(address_);
    if (!conn) return FingerprintResult::failed;
    auto device = conn.default_device(remaining_ms(deadline), raw);
    if (!device) return stopped();
    const char* path = device->c_str();
    // Claim and VerifyStart are not cancelled half way: the service may already
    // have acted on them, and then it must be told to stop and release.
    {
      ErrorSlot e;
      if (!conn.call(path, kDeviceIface, "Claim", g_variant_new("(s)", user_name().c_str()), nullptr,
                     remaining_ms(deadline), e))
        return stopped();
    }
    // A cancel that came during Claim skips the check but still releases the device below.
    FingerprintResult result =
        g_cancellable_is_cancelled(raw) ? FingerprintResult::cancelled : run_check(conn, path, deadline, raw);
    {
      ErrorSlot e;
      // Runs after every successful Claim; its reply and error are ignored.
      conn.call(path, kDeviceIface, "Release", nullptr, nullptr, kCleanupTimeoutMs, e);
    }
    return result;
  }

 private:
  static FingerprintResult run_check(const Connection& conn, const char* path, Clock::time_point deadline,
                                     GCancellable* cancellable) {
    // The loop runs on the thread-default context, where the signal subscription, timer and cancel
    // sources are also attached.
    GMainLoopPtr loop(g_main_loop_new(g_main_context_get_thread_default(), FALSE));
    Wait wait;
    wait.loop = loop.get();
    // Subscribed before VerifyStart so that a status sent at once is not missed.
    guint sub =
        g_dbus_connection_signal_subscribe(conn.get(), kService, kDeviceIface, "VerifyStatus", path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_verify_status, &wait, nullptr);
    struct Unsub {
      GDBusConnection* c;
      guint id;
      ~Unsub() { g_dbus_connection_signal_unsubscribe(c, id); }
    } unsub{conn.get(), sub};

    ErrorSlot e;
    // VerifyStart is sent without the cancellable, so the service is never left verifying without
    // being told to stop.
    if (!conn.call(path, kDeviceIface, "VerifyStart", g_variant_new("(s)", "any"), nullptr,
                   remaining_ms(deadline), e))
      return g_cancellable_is_cancelled(cancellable) ? FingerprintResult::cancelled
                                                     : FingerprintResult::failed;

    // A timer for the time left; when it fires, the result is failed.
    GSourcePtr timer(g_timeout_source_new(static_cast<guint>(remaining_ms(deadline))));
    g_source_set_callback(timer.get(), on_timeout, &wait, nullptr);
    g_source_attach(timer.get(), g_main_context_get_thread_default());
    // A cancellation that came during VerifyStart makes this source ready at once.
    GSourcePtr cancelled(g_cancellable_source_new(cancellable));
    g_source_set_callback(cancelled.get(), G_SOURCE_FUNC(on_cancelled), &wait, nullptr);
    g_source_attach(cancelled.get(), g_main_context_get_thread_default());

    // Blocks until finish quits the loop on the first match, no-match, final failure, timeout or
    // cancel.
    g_main_loop_run(loop.get());

    ErrorSlot stop;
    // Sent after every successful VerifyStart, whatever ended the wait.
    conn.call(path, kDeviceIface, "VerifyStop", nullptr, nullptr, kCleanupTimeoutMs, stop);
    return wait.result.value_or(FingerprintResult::failed);
  }

  std::string address_;
};

}  // namespace

std::unique_ptr<interfaces::Fingerprint> make_fprintd_fingerprint(std::string bus_address) {
  return std::make_unique<FprintdFingerprint>(std::move(bus_address));
}

}  // namespace quorlane::platform
