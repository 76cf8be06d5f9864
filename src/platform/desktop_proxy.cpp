/*
 * Finds and edits the automatic proxy setting in GNOME's GSettings schema and in KDE's kioslaverc
 * key file. Both targets expose the same read and write of a mode and URL pair, and each supplies
 * its own spelling of "use the URL" and "no proxy". The factory functions return null rather than
 * a target when the desktop's store is absent, so desktop_proxy_targets yields only the stores
 * that exist. Writes go straight to the backing store: GNOME writes are flushed with
 * g_settings_sync, and KDE writes rewrite the whole file.
 */
#include "platform/desktop_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>

#include "core/glib_ptr.h"

namespace quorlane::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kGnomeSchema = "org.gnome.system.proxy";

// Wraps one GSettings object; its mode values are GNOME's own strings.
class GnomeTarget final : public ProxyTarget {
 public:
  explicit GnomeTarget(GObjectPtr<GSettings> settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "GNOME"; }
  std::string pac_mode() const override { return "auto"; }
  std::string off_mode() const override { return "none"; }

  Result<ProxySetting> read() override {
    GCharPtr mode(g_settings_get_string(settings_.get(), "mode"));
    GCharPtr url(g_settings_get_string(settings_.get(), "autoconfig-url"));
    // A null string from GSettings becomes empty, so callers always get two strings.
    return ProxySetting{mode ? mode.get() : "", url ? url.get() : ""};
  }

  Status write(const ProxySetting& s) override {
    // Set the URL first, so no browser sees "auto" with a stale URL.
    if (!g_settings_set_string(settings_.get(), "autoconfig-url", s.url.c_str()))
      return err("GNOME proxy settings refused the configuration URL");
    if (!g_settings_set_string(settings_.get(), "mode", s.mode.c_str()))
      return err("GNOME proxy settings refused mode " + s.mode);
    // Flushes pending writes to the backend before returning, so other processes reading the
    // setting see the new value.
    g_settings_sync();
    return {};
  }

 private:
  GObjectPtr<GSettings> settings_;
};

// Edits the file in place; the file must already exist, which kde_proxy_target checks.
class KdeTarget final : public ProxyTarget {
 public:
  explicit KdeTarget(fs::path file) : file_(std::move(file)) {}
  std::string name() const override { return "KDE"; }
  std::string pac_mode() const override { return "2"; }
  std::string off_mode() const override { return "0"; }

  Result<ProxySetting> read() override {
    auto kf = load();
    if (!kf) return err(kf.error());
    GCharPtr type(g_key_file_get_value(kf->get(), kGroup, "ProxyType", nullptr));
    GCharPtr url(g_key_file_get_value(kf->get(), kGroup, kScriptKey, nullptr));
    // A missing ProxyType reads as "0", KDE's value for no proxy.
    return ProxySetting{type ? type.get() : "0", url ? url.get() : ""};
  }

  Status write(const ProxySetting& s) override {
    // A value is one line of the file: a line break would start keys of its own.
    for (const std::string* v : {&s.mode, &s.url})
      if (v->find_first_of("\r\n") != std::string::npos) return err("KDE proxy settings hold no line breaks");
    // Reloads the file on every write, so other keys edited since the last read are kept and only
    // these two are replaced.
    auto kf = load();
    if (!kf) return err(kf.error());
    g_key_file_set_value(kf->get(), kGroup, "ProxyType", s.mode.c_str());
    g_key_file_set_value(kf->get(), kGroup, kScriptKey, s.url.c_str());
    GError* e = nullptr;
    // Rewrites the whole file from the loaded copy; a failure leaves the reason from GLib, or a
    // fixed text when none was given.
    if (!g_key_file_save_to_file(kf->get(), file_.c_str(), &e)) {
      std::string why = e ? e->message : "write failed";
      g_clear_error(&e);
      return err(why);
    }
    return {};
  }

 private:
  static constexpr const char* kGroup = "Proxy Settings";
  static constexpr const char* kScriptKey = "Proxy Config Script";
  struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
  };
  using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

  // Comments and translations are kept on load so that a later save writes them back unchanged.
  Result<KeyFile> load() {
    KeyFile kf(g_key_file_new());
    GError* e = nullptr;
    if (!g_key_file_load_from_file(kf.get(), file_.c_str(),
                                   GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                   &e)) {
      std::string why = e ? e->message : "unreadable";
      g_clear_error(&e);
      return err(why);
    }
    return kf;
  }

  fs::path file_;
};

}  // namespace

std::unique_ptr<ProxyTarget> gnome_proxy_target(const std::optional<fs::path>& keyfile) {
  // GSettings aborts the process on an unknown schema, so look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  // TRUE searches parent schema sources as well, so system-installed schemas are found.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE);
  if (!schema) return nullptr;
  GObjectPtr<GSettingsBackend> backend;
  // Without a keyfile the backend stays null, and g_settings_new_full then uses the default
  // backend.
  if (keyfile) backend.reset(g_keyfile_settings_backend_new(keyfile->c_str(), "/", nullptr));
  GObjectPtr<GSettings> settings(g_settings_new_full(schema, backend.get(), nullptr));
  // Releases the reference the lookup returned; it is released before the null check so it is
  // dropped on both paths.
  g_settings_schema_unref(schema);
  if (!settings) return nullptr;
  return std::make_unique<GnomeTarget>(std::move(settings));
}

std::unique_ptr<ProxyTarget> kde_proxy_target(const fs::path& kioslaverc) {
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable path from throwing; either case yields
  // null.
  if (!fs::is_regular_file(kioslaverc, ec)) return nullptr;
  return std::make_unique<KdeTarget>(kioslaverc);
}

std::vector<std::unique_ptr<ProxyTarget>> desktop_proxy_targets(const fs::path& config_home) {
  std::vector<std::unique_ptr<ProxyTarget>> out;
  if (auto g = gnome_proxy_target()) out.push_back(std::move(g));
  if (auto k = kde_proxy_target(config_home / "kioslaverc")) out.push_back(std::move(k));
  return out;
}

fs::path config_home_for(const fs::path& home) {
  // Only an absolute value counts: empty or relative settings fall back to ~/.config, as the XDG
  // base directory rules require.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  return home / ".config";
}

}  // namespace quorlane::platform
