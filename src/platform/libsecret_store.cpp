/*
 * Keeps one binary key per wallet in the desktop keyring through libsecret, as items keyed by a
 * single "wallet" attribute. Each operation runs its synchronous call in a context of its own and
 * retries it once on a fresh service connection when the first attempt fails with a D-Bus or
 * closed-stream error. Lookups report found, not found and error separately. Availability asks the
 * session bus whether the secrets service is running or can be started.
 */
#include "platform/libsecret_store.h"

#include <libsecret/secret.h>

#include <string>

#include "core/glib_ptr.h"
#include "util/app_identity.h"

namespace quorlane::platform {
namespace {

using interfaces::KeyLookup;
using interfaces::SecretStore;

// Built once and kept for the life of the process. The entry with a null name ends the attribute
// list, so "wallet" is the only attribute.
const SecretSchema* schema() {
  static const SecretSchema s = {
      APP_IDENTIFIER.data(),
      SECRET_SCHEMA_NONE,
      {
          {"wallet", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

struct SecretValueUnref {
  void operator()(SecretValue* v) const {
    if (v) secret_value_unref(v);
  }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// The client library keeps one connection and one transfer session with the
// keyring for the whole process; after the keyring daemon restarts, both are
// stale and every call fails until they are dropped.
bool conversation_broke(const ErrorSlot& e) {
  if (!e) return false;
  // Any error in the D-Bus error domain, or the I/O errors for a D-Bus failure or a closed stream,
  // counts as a broken connection.
  return e.out->domain == G_DBUS_ERROR || g_error_matches(e.out, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR) ||
         g_error_matches(e.out, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// Runs a keyring call, and once more on a fresh connection when the first
// attempt met a stale one.
template <class Fn>
auto with_reconnect(ErrorSlot& e, Fn&& fn) {
  // Retries at most once; if the second attempt also fails, its error is left in `e` for the
  // caller.
  auto r = fn(&e.out);
  if (conversation_broke(e)) {
    g_clear_error(&e.out);
    // Drops the cached service connection so the next call builds a new one.
    secret_service_disconnect();
    r = fn(&e.out);
  }
  return r;
}

// The attributes naming one wallet's item. The table borrows `wallet`.
HashTablePtr attributes_for(const std::string& wallet) {
  // The table has no free functions, so it borrows both the key and the wallet string; the
  // caller's string must outlive it, which each method ensures by holding `name` for the whole
  // call.
  HashTablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("wallet"), const_cast<char*>(wallet.c_str()));
  return t;
}

class SecretServiceStore final : public SecretStore {
 public:
  bool available() override {
    // Every call runs in a context of its own so that nothing waits for a main loop.
    ThreadContext context;
    ErrorSlot e;
    // Any failure to reach the session bus means no keyring.
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.out));
    if (!bus) return false;
    if (name_has_owner(bus.get())) return true;
    return activatable(bus.get());
  }

  Status store_key(std::string_view wallet, const std::vector<std::uint8_t>& key) override {
    ThreadContext context;
    const std::string name(wallet);
    // This label is only what keyring tools display; lookups go by the attributes.
    const std::string label = "Quorlane wallet key (" + name + ")";
    SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                          static_cast<gssize>(key.size()), "application/octet-stream"));
    HashTablePtr attrs = attributes_for(name);
    ErrorSlot e;
    gboolean ok = with_reconnect(e, [&](GError** out) {
      // Goes into the default collection; an existing item with the same attribute is replaced.
      return secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), nullptr, out);
    });
    if (!ok) return err("keyring store failed: " + e.message());
    return {};
  }

  KeyLookup find_key(std::string_view wallet) override {
    ThreadContext context;
    const std::string name(wallet);
    HashTablePtr attrs = attributes_for(name);
    ErrorSlot e;
    // A retry reassigns the result, which frees the value from the first attempt.
    SecretValuePtr value(with_reconnect(e, [&](GError** out) {
      return SecretValuePtr(secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, out));
    }));
    // The error is checked first, because a null value also comes back on failure.
    if (e) return KeyLookup::failed("keyring lookup failed: " + e.message());
    // A null value without an error means no item matches.
    if (!value) return KeyLookup::not_found();
    gsize len = 0;
    // The length comes from the value, so keys containing zero bytes are copied whole before the
    // value is freed.
    const gchar* bytes = secret_value_get(value.get(), &len);
    std::vector<std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(bytes),
                                  reinterpret_cast<const std::uint8_t*>(bytes) + len);
    return KeyLookup::found(std::move(key));
  }

  Status delete_key(std::string_view wallet) override {
    ThreadContext context;
    const std::string name(wallet);
    HashTablePtr attrs = attributes_for(name);
    ErrorSlot e;
    // The returned "something was removed" flag is ignored, so a missing item is not an error;
    // only a set error fails.
    with_reconnect(
        e, [&](GError** out) { return secret_password_clearv_sync(schema(), attrs.get(), nullptr, out); });
    if (e) return err("keyring delete failed: " + e.message());
    return {};
  }

 private:
  static constexpr int kBusTimeoutMs = 3000;

  // True when some process currently owns the secrets service name; an error reply counts as not
  // owned.
  static bool name_has_owner(GDBusConnection* bus) {
    ErrorSlot e;
    GVariantPtr r(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        kBusTimeoutMs, nullptr, &e.out));
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r.get(), "(b)", &owned);
    return owned;
  }

  // A keyring that the bus starts on first use also counts.
  static bool activatable(GDBusConnection* bus) {
    ErrorSlot e;
    // Scans every name the bus can start on demand for the secrets service.
    GVariantPtr r(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &e.out));
    if (!r) return false;
    GVariantPtr names(g_variant_get_child_value(r.get(), 0));
    gsize n = g_variant_n_children(names.get());
    for (gsize i = 0; i < n; ++i) {
      const gchar* s = nullptr;
      g_variant_get_child(names.get(), i, "&s", &s);
      if (s && std::string_view(s) == "org.freedesktop.secrets") return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<interfaces::SecretStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace quorlane::platform
