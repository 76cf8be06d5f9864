// The Secret Service layer against a real keyring: gnome-keyring-daemon on a
// private session bus, with its files in a temporary home.
#include "platform/libsecret_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/biometric_store.h"
#include "core/glib_ptr.h"
#include "private_bus.h"
#include "support/biometric_doubles.h"
#include "support/test_support.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
using interfaces::KeyLookup;
using Bytes = std::vector<std::uint8_t>;

bool secrets_on_bus() {
  ErrorSlot e;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.out));
  if (!bus) return false;
  GVariantPtr r(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &e.out));
  gboolean owned = FALSE;
  if (r) g_variant_get(r.get(), "(b)", &owned);
  return owned;
}

// One private bus and one keyring daemon for the whole program: the keyring
// client keeps its connection to the session bus for the life of the process.
class Keyring : public ::testing::Environment {
 public:
  static Keyring* instance;
  static std::string setup_error;

  void SetUp() override {
    if (!start_bus()) {
      setup_error = "no private D-Bus daemon could be started";
      return;
    }
    for (const char* d : {"data", "config", "run", "cache"}) fs::create_directories(home_.path() / d);
    ::chmod((home_.path() / "run").c_str(), 0700);
    if (!start()) setup_error = "gnome-keyring-daemon did not come up on the private bus";
  }

  void TearDown() override { stop(); }

  // The keyring client finds the private bus through the environment.
  bool start_bus() {
    if (!bus_.start(home_.path())) return false;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), TRUE);
    return true;
  }

  bool start() {
    GObjectPtr<GSubprocessLauncher> l(g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                      G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
    const fs::path h = home_.path();
    g_subprocess_launcher_setenv(l.get(), "HOME", h.c_str(), TRUE);
    g_subprocess_launcher_setenv(l.get(), "XDG_DATA_HOME", (h / "data").c_str(), TRUE);
    g_subprocess_launcher_setenv(l.get(), "XDG_CONFIG_HOME", (h / "config").c_str(), TRUE);
    g_subprocess_launcher_setenv(l.get(), "XDG_CACHE_HOME", (h / "cache").c_str(), TRUE);
    g_subprocess_launcher_setenv(l.get(), "XDG_RUNTIME_DIR", (h / "run").c_str(), TRUE);
    ErrorSlot e;
    daemon_.reset(g_subprocess_launcher_spawn(l.get(), &e.out, "gnome-keyring-daemon", "--foreground",
                                              "--unlock", "--components=secrets", nullptr));
    if (!daemon_) return false;
    // An empty password for the login keyring, then end of input.
    GOutputStream* in = g_subprocess_get_stdin_pipe(daemon_.get());
    g_output_stream_write_all(in, "\n", 1, nullptr, nullptr, nullptr);
    g_output_stream_close(in, nullptr, nullptr);
    return testing::wait_until(secrets_on_bus, std::chrono::seconds(10));
  }

  void stop() {
    if (!daemon_) return;
    g_subprocess_force_exit(daemon_.get());
    g_subprocess_wait(daemon_.get(), nullptr, nullptr);
    daemon_.reset();
    testing::wait_until([] { return !secrets_on_bus(); }, std::chrono::seconds(5));
  }

 private:
  testing::TempDir home_;
  testing::PrivateBus bus_;
  GObjectPtr<GSubprocess> daemon_;
};

Keyring* Keyring::instance = nullptr;
std::string Keyring::setup_error;

[[maybe_unused]] auto* const registered = [] {
  Keyring::instance = new Keyring;
  return ::testing::AddGlobalTestEnvironment(Keyring::instance);
}();

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Keyring::setup_error.empty()) QUORLANE_NEEDS(Keyring::setup_error);
  }
  std::unique_ptr<interfaces::SecretStore> store = platform::make_secret_service_store();
};

Bytes key_of(std::uint8_t seed) {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 37);
  k[0] = 0x00;  // binary keys, NUL and high bytes included
  k[1] = 0xff;
  return k;
}

TEST_F(SecretService, StoreFindReplaceDelete) {
  EXPECT_TRUE(store->available());
  auto first = store->store_key("main", key_of(1));
  ASSERT_TRUE(first) << first.error();
  KeyLookup found = store->find_key("main");
  ASSERT_EQ(found.kind, KeyLookup::Kind::found) << found.error;
  EXPECT_EQ(found.key, key_of(1));

  ASSERT_TRUE(store->store_key("main", key_of(2)));
  EXPECT_EQ(store->find_key("main").key, key_of(2));

  ASSERT_TRUE(store->delete_key("main"));
  EXPECT_EQ(store->find_key("main").kind, KeyLookup::Kind::not_found);
  EXPECT_TRUE(store->delete_key("main")) << "a missing item is not an error";
}

TEST_F(SecretService, WalletsAreKeptApart) {
  const std::vector<std::string> wallets = {"a", "a b", "A", "wället ✓", "a*"};
  for (std::size_t i = 0; i < wallets.size(); ++i)
    ASSERT_TRUE(store->store_key(wallets[i], key_of(static_cast<std::uint8_t>(10 + i))));
  for (std::size_t i = 0; i < wallets.size(); ++i) {
    KeyLookup r = store->find_key(wallets[i]);
    ASSERT_EQ(r.kind, KeyLookup::Kind::found) << wallets[i];
    EXPECT_EQ(r.key, key_of(static_cast<std::uint8_t>(10 + i))) << wallets[i];
  }
  EXPECT_EQ(store->find_key("b").kind, KeyLookup::Kind::not_found);
  ASSERT_TRUE(store->delete_key("a"));
  EXPECT_EQ(store->find_key("a b").kind, KeyLookup::Kind::found);
  for (const auto& w : wallets) (void)store->delete_key(w);
}

TEST_F(SecretService, TheStoreOverTheRealKeyring) {
  testing::TempDir home;
  testing::FakePlatform fakes;
  biometric::BiometricPlatform p{std::shared_ptr<interfaces::SecretStore>(std::move(store)),
                                 fakes.fingerprint, fakes.prompt};
  const fs::path base = home.path() / ".quorlane";
  ASSERT_TRUE(biometric::save(base, p, "w", "hunter2"));
  EXPECT_EQ(fs::file_size(biometric::bio_path(base, "w")), 28u + 7u);
  EXPECT_EQ(
      biometric::load(base, p, "w", std::chrono::seconds(1), std::make_shared<interfaces::CheckCancel>()),
      "hunter2");
  biometric::delete_entry(base, p, "w");
  EXPECT_EQ(p.secrets->find_key("w").kind, KeyLookup::Kind::not_found);
}

// Declared last: it takes the keyring away and brings it back (a fresh one).
TEST_F(SecretService, NoKeyringIsAnErrorNotAMissingItem) {
  ASSERT_TRUE(store->store_key("w", key_of(3)));
  Keyring::instance->stop();
  EXPECT_FALSE(store->available());
  KeyLookup r = store->find_key("w");
  EXPECT_EQ(r.kind, KeyLookup::Kind::error);
  EXPECT_FALSE(r.error.empty());
  auto s = store->store_key("w", key_of(4));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("keyring store failed: ", 0), 0u) << s.error();
  ASSERT_TRUE(Keyring::instance->start());
  // A keyring that came back is used again without restarting the wallet.
  auto again = store->store_key("w", key_of(5));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(store->find_key("w").key, key_of(5));
  EXPECT_TRUE(store->available());
}

}  // namespace
}  // namespace quorlane
