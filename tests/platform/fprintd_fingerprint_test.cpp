// The fprintd layer against a stand-in service on a private bus: a match (after
// a retry), no match, a cancelled and a timed-out check, no device, no enrolled
// finger, a refused claim and no service at all.
#include "platform/fprintd_fingerprint.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/glib_ptr.h"
#include "private_bus.h"
#include "support/test_support.h"

namespace quorlane {
namespace {
using interfaces::FingerprintResult;
using namespace std::chrono_literals;

// Tests the fprintd reader against FakeFprintd, a D-Bus service on a private bus. It owns the
// fprintd name, answers each call from a Script, and records each call as "Method arg". After
// VerifyStart it sends a match from another device path and then the scripted VerifyStatus
// signals. Each test serves a Script, makes a reader on the bus address, and checks the result and
// the recorded calls. This function gives the login name of the running user, or "" if it has
// none, and the Claim call is expected to carry it.
std::string user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

// The path GetDefaultDevice returns and the one the scripted statuses come from.
constexpr const char* kDevicePath = "/net/reactivated/Fprint/Device/0";

// The order matters: run registers interfaces[0] as the Manager and interfaces[1] as the Device.
constexpr const char* kIntrospection = R"(<node>
  <interface name="net.reactivated.Fprint.Manager">
    <method name="GetDefaultDevice"><arg type="o" direction="out"/></method>
  </interface>
  <interface name="net.reactivated.Fprint.Device">
    <method name="Claim"><arg type="s" direction="in"/></method>
    <method name="Release"/>
    <method name="ListEnrolledFingers"><arg type="s" direction="in"/><arg type="as" direction="out"/></method>
    <method name="VerifyStart"><arg type="s" direction="in"/></method>
    <method name="VerifyStop"/>
    <signal name="VerifyStatus"><arg type="s"/><arg type="b"/></signal>
  </interface>
</node>)";

// What the stand-in does; set before the check starts.
struct Script {
  // False makes GetDefaultDevice fail with NoSuchDevice.
  bool has_device = true;
  std::vector<std::string> fingers = {"right-index-finger"};
  bool fingers_error = false;  // ListEnrolledFingers fails with NoEnrolledPrints
  bool claim_refused = false;
  // Signals sent after VerifyStart; none means the reader waits for a finger.
  std::vector<std::pair<std::string, bool>> statuses;
};

// Serves on its own thread and main loop. calls_ is shared with the test thread under m_.
class FakeFprintd {
 public:
  // Blocks until run reports whether registration succeeded. `ready` lives on this frame, which
  // stays alive because get() waits for set_value, and run does not touch it after that.
  explicit FakeFprintd(std::string address, Script script)
      : address_(std::move(address)), script_(std::move(script)) {
    std::promise<bool> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = up.get();
  }
  // Quits the loop from inside its own context, then waits for run to close the connection.
  ~FakeFprintd() {
    if (context_) {
      g_main_context_invoke(
          context_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool ok() const { return ok_; }

  // Returns a copy, since on_call appends from the service thread.
  std::vector<std::string> calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  bool called(const std::string& c) {
    auto all = calls();
    return std::find(all.begin(), all.end(), c) != all.end();
  }

 private:
  // Connects as a message-bus client and registers both objects with on_call. It then asks for the
  // well-known name with the standard do-not-queue flag (4). Reply 1 (primary owner) is the only
  // success.
  void run(std::promise<bool>& ready) {
    ThreadContext ctx;
    GMainLoopPtr loop(g_main_loop_new(ctx.get(), FALSE));
    ErrorSlot e;
    GObjectPtr<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e.out));
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    bool ok = conn && info;
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    if (ok) {
      conn_ = conn.get();
      ok = g_dbus_connection_register_object(conn.get(), "/net/reactivated/Fprint/Manager",
                                             info->interfaces[0], &vtable, this, nullptr, nullptr) &&
           g_dbus_connection_register_object(conn.get(), kDevicePath, info->interfaces[1], &vtable, this,
                                             nullptr, nullptr);
    }
    if (ok) {
      ErrorSlot re;
      GVariantPtr r(g_dbus_connection_call_sync(
          conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "net.reactivated.Fprint", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &re.out));
      guint32 code = 0;
      if (r) g_variant_get(r.get(), "(u)", &code);
      ok = code == 1;
    }
    // Set before ready is signalled so that the destructor can always reach the loop.
    context_ = ctx.get();
    loop_ = loop.get();
    ready.set_value(ok);
    // Runs until the destructor quits it. On failure it cleans up at once.
    if (ok) g_main_loop_run(loop.get());
    if (info) g_dbus_node_info_unref(info);
    if (conn) g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_p) {
    auto* self = static_cast<FakeFprintd*>(self_p);
    std::string m = method;
    const gchar* arg = nullptr;
    // Only single-string calls (Claim, ListEnrolledFingers, VerifyStart) record an argument, for
    // example "Claim alice".
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) g_variant_get(params, "(&s)", &arg);
    {
      std::lock_guard g(self->m_);
      self->calls_.push_back(arg ? m + " " + arg : m);
    }
    const Script& s = self->script_;
    auto fail = [&](const char* name) { g_dbus_method_invocation_return_dbus_error(inv, name, "refused"); };
    if (m == "GetDefaultDevice") {
      if (!s.has_device) return fail("net.reactivated.Fprint.Error.NoSuchDevice");
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kDevicePath));
    }
    if (m == "ListEnrolledFingers") {
      if (s.fingers_error) return fail("net.reactivated.Fprint.Error.NoEnrolledPrints");
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& f : s.fingers) g_variant_builder_add(&b, "s", f.c_str());
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    }
    if (m == "Claim" && s.claim_refused) return fail("net.reactivated.Fprint.Error.AlreadyInUse");
    // Any other method succeeds with no value. The reply is queued before the signals, so the
    // reader gets VerifyStart's answer first.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (m == "VerifyStart") {
      // A signal from another device first: the check must not take it for its own.
      g_dbus_connection_emit_signal(self->conn_, nullptr, "/net/reactivated/Fprint/Device/9",
                                    "net.reactivated.Fprint.Device", "VerifyStatus",
                                    g_variant_new("(sb)", "verify-match", TRUE), nullptr);
      for (const auto& [status, done] : s.statuses)
        g_dbus_connection_emit_signal(self->conn_, nullptr, kDevicePath, "net.reactivated.Fprint.Device",
                                      "VerifyStatus", g_variant_new("(sb)", status.c_str(), done), nullptr);
    }
  }

  std::string address_;
  Script script_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Set by run and used by on_call to send signals while run's connection is open.
  GDBusConnection* conn_ = nullptr;
  bool ok_ = false;
  std::mutex m_;
  std::vector<std::string> calls_;
};

class Fprintd : public ::testing::Test {
 protected:
  // Each test gets its own bus daemon in its own temporary directory.
  void SetUp() override {
    if (!bus.start(dir.path())) QUORLANE_NEEDS("no private D-Bus daemon could be started");
  }
  std::unique_ptr<FakeFprintd> serve(Script s) {
    auto f = std::make_unique<FakeFprintd>(bus.address(), std::move(s));
    EXPECT_TRUE(f->ok()) << "the stand-in service did not register";
    return f;
  }
  // With a cancel token that nobody triggers.
  FingerprintResult verify(std::chrono::milliseconds timeout = 5s) {
    interfaces::CheckCancel cancel;
    return reader->verify(timeout, cancel);
  }

  testing::TempDir dir;
  testing::PrivateBus bus;
  std::unique_ptr<interfaces::Fingerprint> reader;
  // Made once per test. The looped cases reuse one reader across fresh services.
  void make_reader() { reader = platform::make_fprintd_fingerprint(bus.address()); }
};

// Only a status marked done decides. The retry with false is passed over, and an unknown final
// status counts as failed. The other device's match, sent first, must be ignored, or "no match"
// would come out as a match. Every case must release the reader.
TEST_F(Fprintd, ResultsOfACheck) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> statuses;
    FingerprintResult expected;
  };
  const std::vector<Case> cases = {
      {"match after a retry",
       {{"verify-retry-scan", false}, {"verify-match", true}},
       FingerprintResult::match},
      {"no match", {{"verify-no-match", true}}, FingerprintResult::no_match},
      {"reader unplugged", {{"verify-disconnected", true}}, FingerprintResult::failed},
      {"unknown final result", {{"verify-something-new", true}}, FingerprintResult::failed},
  };
  make_reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.statuses = c.statuses;
    auto service = serve(s);
    EXPECT_EQ(verify(), c.expected);
    EXPECT_EQ(service->calls(), (std::vector<std::string>{"GetDefaultDevice", "Claim " + user_name(),
                                                          "VerifyStart any", "VerifyStop", "Release"}));
  }
}

// The check waits with no statuses until cancelled. It must end within 2 s of the cancel and still
// stop and release.
TEST_F(Fprintd, CancelEndsAWaitingCheckAndReleasesTheReader) {
  auto service = serve(Script{});
  make_reader();
  interfaces::CheckCancel cancel;
  auto check = std::async(std::launch::async, [&] { return reader->verify(10s, cancel); });
  ASSERT_TRUE(testing::wait_until([&] { return service->called("VerifyStart any"); }));
  auto t0 = std::chrono::steady_clock::now();
  cancel.cancel();
  ASSERT_EQ(check.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(check.get(), FingerprintResult::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(testing::wait_until([&] { return service->called("Release"); }));
  EXPECT_TRUE(service->called("VerifyStop"));

  // Cancelled before it began: no claim at all.
  interfaces::CheckCancel early;
  // A token cancelled before verify is called.
  early.cancel();
  EXPECT_EQ(reader->verify(5s, early), FingerprintResult::cancelled);
}

// No statuses, so only the 300 ms limit ends the check, which must still release the reader.
TEST_F(Fprintd, NobodyTouchingTheReaderIsAFailureAtTheTimeLimit) {
  auto service = serve(Script{});
  make_reader();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(verify(300ms), FingerprintResult::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(service->called("Release"));
}

// Available only with a device and at least one enrolled finger. A failing ListEnrolledFingers
// counts as none.
TEST_F(Fprintd, Availability) {
  struct Case {
    const char* name;
    Script script;
    bool expected;
  };
  Script no_device;
  no_device.has_device = false;
  Script no_fingers;
  no_fingers.fingers.clear();
  Script fingers_error;
  fingers_error.fingers_error = true;
  const std::vector<Case> cases = {
      {"enrolled finger", Script{}, true},
      {"no device", no_device, false},
      {"empty finger list", no_fingers, false},
      {"no enrolled prints", fingers_error, false},
  };
  make_reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = serve(c.script);
    EXPECT_EQ(reader->available(), c.expected);
  }
}

// Both failures come before VerifyStart is ever called.
TEST_F(Fprintd, NoDeviceOrARefusedClaimFailsTheCheck) {
  make_reader();
  {
    Script s;
    s.has_device = false;
    auto service = serve(s);
    EXPECT_EQ(verify(), FingerprintResult::failed);
    EXPECT_FALSE(service->called("VerifyStart any"));
  }
  {
    Script s;
    s.claim_refused = true;
    auto service = serve(s);
    EXPECT_EQ(verify(), FingerprintResult::failed);
    EXPECT_FALSE(service->called("VerifyStart any"));
  }
}

// No service owns the name. Both calls must fail well inside the 5 s timeout.
TEST_F(Fprintd, NoServiceAtAll) {
  make_reader();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader->available());
  EXPECT_EQ(verify(), FingerprintResult::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Nor a bus.
  auto nowhere = platform::make_fprintd_fingerprint("unix:path=" + (dir.path() / "no-such-socket").string());
  // A bus address whose socket does not exist reports unavailable and fails the check.
  EXPECT_FALSE(nowhere->available());
  interfaces::CheckCancel cancel;
  EXPECT_EQ(nowhere->verify(1s, cancel), FingerprintResult::failed);
}

}  // namespace
}  // namespace quorlane
