/*
 * Reads, checks and writes the wallet settings in settings.json under the base directory, and
 * reads the node's cookie key. parse_settings accepts either an object keyed by name or an array
 * whose positions follow kKeys, after rejecting invalid UTF-8, a byte-order mark, NUL bytes and
 * repeated top-level keys; read_field maps each key index to its typed reader. load_settings falls
 * back to default Settings on any failure, while save_settings writes atomically with mode 0600.
 * CookieKeyCache reuses the last key read only while the file's stat stamp is unchanged and old
 * enough.
 */
#include "core/settings.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/runtime_context.h"
#include "util/files.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace quorlane {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Errors are ignored here; the chmod is applied even when the directory already existed, so a
// looser mode is tightened on every load and save.
void ensure_base_dir(const fs::path& base_dir) {
  std::error_code ec;
  fs::create_directories(base_dir, ec);
  // It holds the authority's key, the API key and the extension socket.
  ::chmod(base_dir.c_str(), 0700);
}

namespace {

// Field readers: false means the value has the wrong type for its key.
bool read_opt_string(const json& v, std::optional<std::string>& out) {
  // A JSON null clears the field instead of leaving its default; the comma expression resets and
  // then yields true.
  if (v.is_null()) return out.reset(), true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
// Accepts integers the reader stored as signed if they are not negative; for a port, 70000 fails
// the max check, -1 fails as negative, and 8.0 fails as a non-integer.
bool read_unsigned(const json& v, std::uint64_t max, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return false;
    out = static_cast<std::uint64_t>(i);
  } else {
    return false;
  }
  return out <= max;
}
bool read_port(const json& v, std::optional<std::uint16_t>& out) {
  if (v.is_null()) return out.reset(), true;
  std::uint64_t n;
  if (!read_unsigned(v, 65535, n)) return false;
  out = static_cast<std::uint16_t>(n);
  return true;
}
bool read_threads(const json& v, std::uint32_t& out) {
  std::uint64_t n;
  if (!read_unsigned(v, 4294967295u, n)) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}
bool read_origins(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

// The positions here are shared with read_field's cases and with the array form, where element i
// fills kKeys[i]; reordering them changes how existing array files read.
constexpr const char* kKeys[] = {"host",           "port",         "apiKey",
                                 "proxySetupDone", "proxyEnabled", "minerAddress",
                                 "miningEnabled",  "minerThreads", "approvedOrigins"};

bool read_field(Settings& s, std::size_t index, const json& v) {
  switch (index) {
    case 0:
      return read_opt_string(v, s.host);
    case 1:
      return read_port(v, s.port);
    case 2:
      return read_opt_string(v, s.apiKey);
    case 3:
      return read_bool(v, s.proxySetupDone);
    case 4:
      return read_bool(v, s.proxyEnabled);
    case 5:
      return read_opt_string(v, s.minerAddress);
    case 6:
      return read_bool(v, s.miningEnabled);
    case 7:
      return read_threads(v, s.minerThreads);
    case 8:
      return read_origins(v, s.approvedOrigins);
    default:
      return false;
  }
}

}  // namespace

Result<Settings> parse_settings(std::string_view bytes) {
  if (!utf8::valid(bytes)) return err("settings file is not valid UTF-8");
  // The JSON reader would skip a byte-order mark; the file format has none.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return err("settings file starts with a byte-order mark");

  // The reader takes a NUL byte for the end of its input, which would let text
  // after one pass unseen; no JSON text holds a raw NUL.
  if (bytes.find('\0') != std::string_view::npos) return err("settings file holds a NUL byte");

  // Only the top-level object's own keys may not repeat (depth 1 is where they
  // are reported); whatever an unknown key holds is skipped unread.
  bool duplicate = false;
  std::set<std::string> seen;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  Result<json> parsed = parse_json_bounded(bytes, kMaxJsonDepth, cb);
  if (!parsed) {
    // Only the too-deep error keeps the reader's own text; every other parse failure gets one
    // generic message.
    if (parsed.error() == too_deep_text()) return err("settings file is " + parsed.error());
    return err("settings file is not one JSON value");
  }
  if (duplicate) return err("settings file repeats a key");
  json& doc = *parsed;

  Settings s;
  if (doc.is_object()) {
    // Keys not in kKeys are skipped; a known key with the wrong type fails the whole parse.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        if (it.key() == kKeys[i]) {
          if (!read_field(s, i, it.value())) return err(std::string("wrong type for ") + kKeys[i]);
          break;
        }
      }
    }
    return s;
  }
  if (doc.is_array()) {
    // A shorter array fills only the leading fields: ["h", 8080] sets host and port and leaves the
    // rest at their defaults.
    if (doc.size() > std::size(kKeys)) return err("settings array is too long");
    for (std::size_t i = 0; i < doc.size(); ++i)
      if (!read_field(s, i, doc[i])) return err(std::string("wrong type for ") + kKeys[i]);
    return s;
  }
  return err("settings file is neither an object nor an array");
}

// A missing, unreadable or invalid file yields default Settings without any error, so a bad file
// is only set aside when save_settings next runs.
Settings load_settings(const fs::path& base_dir) {
  ensure_base_dir(base_dir);
  auto bytes = read_file(base_dir / "settings.json");
  if (!bytes) return Settings{};
  auto parsed = parse_settings(*bytes);
  return parsed ? std::move(parsed).value() : Settings{};
}

Settings load_settings() { return load_settings(settings_base_dir()); }

std::string serialize_settings(const Settings& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (s.host) o["host"] = *s.host;
  if (s.port) o["port"] = *s.port;
  if (s.apiKey) o["apiKey"] = *s.apiKey;
  o["proxySetupDone"] = s.proxySetupDone;
  o["proxyEnabled"] = s.proxyEnabled;
  if (s.minerAddress) o["minerAddress"] = *s.minerAddress;
  o["miningEnabled"] = s.miningEnabled;
  o["minerThreads"] = s.minerThreads;
  o["approvedOrigins"] = s.approvedOrigins;
  // Absent optionals are omitted, which parse_settings reads back as unset; invalid UTF-8 in a
  // string is replaced rather than making dump throw.
  return o.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

Status save_settings(const fs::path& base_dir, const Settings& s, const SaveHooks& hooks) {
  ensure_base_dir(base_dir);
  const fs::path target = base_dir / "settings.json";

  // A hand-edited file that does not read is kept aside before it is replaced.
  if (auto old = read_file(target); old && !parse_settings(*old)) {
    // A failed copy is ignored and the save goes ahead, so the bad file may be lost.
    std::error_code ec;
    fs::copy_file(target, base_dir / "settings.json.bad", fs::copy_options::overwrite_existing, ec);
    ::chmod((base_dir / "settings.json.bad").c_str(), 0600);
  }

  return write_file_atomically(target, serialize_settings(s), 0600, hooks.before_rename);
}

void remove_leftover_settings_temporaries(const fs::path& base_dir) {
  remove_leftover_temporaries(base_dir / "settings.json");
}

// An apiKey in the settings takes precedence over the node's main cookie file.
std::optional<std::string> get_api_key(const fs::path& base_dir, const Settings& s) {
  if (s.apiKey) return *s.apiKey;
  return read_cookie_key(base_dir, "main");
}

namespace {

// Surrounding whitespace is trimmed; an empty or whitespace-only file counts as no key.
std::optional<std::string> key_in_file(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  const char* ws = " \t\r\n\f\v";
  auto b = text->find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  auto e = text->find_last_not_of(ws);
  return text->substr(b, e - b + 1);
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// At least a second before `now`: a later write stamps a time past it.
bool long_before(const timespec& t, const timespec& now) {
  // Example: t at 10.5 s and now at 11.5 s gives true, since the seconds differ by one and 500 ms
  // is not past 500 ms; now at 11.4 s gives false.
  return t.tv_sec + 1 < now.tv_sec || (t.tv_sec + 1 == now.tv_sec && t.tv_nsec <= now.tv_nsec);
}

}  // namespace

std::optional<std::string> read_cookie_key(const fs::path& base_dir, std::string_view network) {
  return key_in_file(cookie_path_for(base_dir, network));
}

// Device and inode catch a replaced file, while size, mtime and ctime catch a rewrite in place.
bool CookieKeyCache::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && same_time(mtime, o.mtime) &&
         same_time(ctime, o.ctime);
}

std::optional<std::string> CookieKeyCache::read(const fs::path& file) {
  struct stat st {};
  // A file that cannot be stat'ed returns no key and leaves the cache as it was.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  Stamp now_seen;
  now_seen.dev = st.st_dev;
  now_seen.ino = st.st_ino;
  now_seen.size = st.st_size;
  now_seen.mtime = st.st_mtim;
  now_seen.ctime = st.st_ctim;
  {
    std::lock_guard g(m_);
    // A cached key is returned only for the same path, an equal stamp and a stamp old enough to be
    // settled, so a recently written file is read again on every call.
    if (settled_ && file.native() == file_.native() && now_seen == stamp_) return key_;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Read after the stamp was taken: a write in between changes the stamp the
  // next call sees, so what is read here is never kept past it.
  std::optional<std::string> key = key_in_file(file);
  std::lock_guard g(m_);
  file_ = file;
  stamp_ = now_seen;
  // A write within the same second could leave the stamp unchanged, so only times at least a
  // second before the read count as settled.
  settled_ = long_before(now_seen.mtime, now) && long_before(now_seen.ctime, now);
  key_ = key;
  return key;
}

// The main cookie path is computed once per base directory; read takes m_ itself, so it is called
// only after this guard's scope ends.
std::optional<std::string> CookieKeyCache::read_main(const fs::path& base_dir) {
  std::shared_ptr<const fs::path> file;
  {
    std::lock_guard g(m_);
    if (!main_file_ || main_base_.native() != base_dir.native()) {
      main_base_ = base_dir;
      main_file_ = std::make_shared<const fs::path>(cookie_path_for(base_dir, "main"));
    }
    file = main_file_;
  }
  return read(*file);
}

}  // namespace quorlane
