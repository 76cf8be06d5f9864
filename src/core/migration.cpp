#include "core/migration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/commands.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/log.h"
#include "core/node.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/write_all.h"

namespace quorlane {
namespace fs = std::filesystem;

namespace {

// A copy runs into a directory of this name plus six random characters.
constexpr std::string_view kStagingPrefix = ".wallets-migration-";

Err os_error(int code) { return err(std::error_code(code, std::generic_category()).message()); }
Err os_error(const std::error_code& ec) { return err(ec.message()); }

class Dir {
 public:
  explicit Dir(const fs::path& p) : d_(::opendir(p.c_str())) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

struct Entry {
  std::string name;
  int err = 0;  // lstat failed
  struct stat st {};
};

// The entries of a directory in the order the file system gives them, each with
// its own metadata (links not followed).
Result<std::vector<Entry>> list_dir(const fs::path& dir) {
  Dir d(dir);
  if (!d.get()) return os_error(errno);
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return os_error(errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry;
    entry.name = std::move(name);
    if (::lstat((dir / entry.name).c_str(), &entry.st) != 0) entry.err = errno;
    out.push_back(std::move(entry));
  }
  return out;
}

Status copy_file_with_mode(const fs::path& from, const fs::path& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return os_error(errno);
  // A link at the target's name must not redirect the write elsewhere.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return os_error(errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (int e = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return os_error(e);
  }
  if (::fchmod(out.get(), mode & 07777) != 0) return os_error(errno);
  if (::close(out.release()) != 0) return os_error(errno);
  return {};
}

// Checks that every staged entry can take its place in the target: a directory
// where a directory (or nothing) is, a file where a regular file (or nothing) is.
Status check_merge(const fs::path& staged, const fs::path& target) {
  auto entries = list_dir(staged);
  if (!entries) return err(entries.error());
  for (const auto& e : *entries) {
    if (e.err) return os_error(e.err);
    struct stat tst;
    const fs::path t = target / e.name;
    if (::lstat(t.c_str(), &tst) != 0) {
      if (errno == ENOENT) continue;
      return os_error(errno);
    }
    if (S_ISDIR(e.st.st_mode)) {
      if (!S_ISDIR(tst.st_mode)) return os_error(EEXIST);
      if (auto s = check_merge(staged / e.name, t); !s) return s;
    } else if (!S_ISREG(tst.st_mode)) {
      return os_error(S_ISDIR(tst.st_mode) ? EISDIR : EEXIST);
    }
  }
  return {};
}

Status merge_into(const fs::path& staged, const fs::path& target) {
  auto entries = list_dir(staged);
  if (!entries) return err(entries.error());
  for (const auto& e : *entries) {
    const fs::path from = staged / e.name, to = target / e.name;
    struct stat tst;
    if (S_ISDIR(e.st.st_mode) && ::lstat(to.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode)) {
      if (auto s = merge_into(from, to); !s) return s;
      continue;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  }
  return {};
}

}  // namespace

fs::path wallet_wallets_dir(const RuntimeContext& ctx) { return ctx.node_data_dir() / "wallets"; }
fs::path migration_marker_path(const RuntimeContext& ctx) {
  return ctx.node_data_dir() / ".quorlane-migration-done";
}
fs::path legacy_wallets_dir(const RuntimeContext& ctx) {
  const fs::path home = ctx.home_dir.empty() ? fs::path(".") : ctx.home_dir;
  return home / ".qnd" / "wallets";
}

std::uint64_t count_wallet_subdirs(const fs::path& dir) {
  auto entries = list_dir(dir);
  if (!entries) return 0;
  std::uint64_t n = 0;
  for (const auto& e : *entries)
    if (!e.err && S_ISDIR(e.st.st_mode)) ++n;
  return n;
}

std::optional<MigrationCandidate> detect_migration_candidate(Application& app) {
  struct stat st;
  if (::lstat(migration_marker_path(app.ctx).c_str(), &st) == 0) return std::nullopt;
  if (count_wallet_subdirs(wallet_wallets_dir(app.ctx)) > 0) return std::nullopt;
  const fs::path legacy = legacy_wallets_dir(app.ctx);
  const std::uint64_t n = count_wallet_subdirs(legacy);
  if (n == 0) return std::nullopt;
  return MigrationCandidate{legacy, n};
}

Status copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return os_error(ec);
  auto entries = list_dir(src);
  if (!entries) return err(entries.error());
  for (const auto& e : *entries) {
    if (e.err) return os_error(e.err);
    if (S_ISDIR(e.st.st_mode)) {
      if (auto s = copy_dir_recursive(src / e.name, dst / e.name); !s) return s;
    } else if (S_ISREG(e.st.st_mode)) {
      if (auto s = copy_file_with_mode(src / e.name, dst / e.name, e.st.st_mode); !s) return s;
    }
    // Links, sockets, devices and pipes are not part of a wallet.
  }
  return {};
}

void remove_leftover_staging(const RuntimeContext& ctx) {
  remove_leftover_temporaries(wallet_wallets_dir(ctx).parent_path(), kStagingPrefix);
}

Status copy_wallets_staged(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return os_error(ec);
  std::string tmpl = (dst.parent_path() / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return os_error(errno);
  const fs::path staging = tmpl;
  auto cleanup = [&] { fs::remove_all(staging, ec); };

  Status s = copy_dir_recursive(src, staging);
  if (s) {
    fs::create_directories(dst, ec);
    if (ec) s = os_error(ec);
  }
  if (s) s = check_merge(staging, dst);
  if (s) s = merge_into(staging, dst);
  cleanup();
  return s;
}

Json migration_candidate_json(const MigrationCandidate& c) {
  Json o = Json::object();
  o["source"] = utf8::lossy(c.source.string());
  o["wallet_count"] = c.wallet_count;
  return o;
}

void register_migration_commands(CommandTable& table) {
  table.add_sync("get_pending_migration", [](Application& app, const Json&) -> CommandResult {
    auto pending = app.state.pending_migration.copy();
    return pending ? migration_candidate_json(*pending) : Json(nullptr);
  });

  table.add_sync("resolve_migration", [](Application& app, const Json& a) -> CommandResult {
    auto accept = args::boolean(a, "accept", "resolve_migration");
    if (!accept) return err(accept.error());
    std::optional<MigrationCandidate> candidate;
    {
      auto pending = app.state.pending_migration.lock();
      candidate = std::exchange(*pending, std::nullopt);
    }
    if (*accept) {
      if (!candidate) return err("no pending migration");
      const fs::path dest = wallet_wallets_dir(app.ctx);
      std::error_code ec;
      fs::create_directories(dest.parent_path(), ec);
      if (ec) return err("create dest dir: " + ec.message());
      if (auto s = copy_wallets_staged(candidate->source, dest); !s) return err("copy wallets: " + s.error());
      say("migrated " + std::to_string(candidate->wallet_count) + " wallet(s) from " +
          utf8::lossy(candidate->source.string()) + " to " + utf8::lossy(dest.string()));
    }
    const fs::path marker = migration_marker_path(app.ctx);
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    if (UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)); fd) {
      [[maybe_unused]] ssize_t n = ::write(fd.get(), "1", 1);
    }
    start_node(app);
    return Json(nullptr);
  });
}

}  // namespace quorlane
