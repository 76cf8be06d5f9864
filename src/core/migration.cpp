#include "core/migration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/commands.h"
#include "core/node.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/write_all.h"

namespace quorlane {
namespace fs = std::filesystem;

namespace {

// A copy is made in a folder of this name plus six random characters beside the
// wallets folder. The folder holds a file named kStagingMark from before the
// first wallet file goes in, and the sweep at start-up removes only folders
// that hold it: a folder of the user's under a similar name stays.
constexpr std::string_view kStagingPrefix = ".wallets-migration-";
constexpr std::string_view kStagingMark = ".quorlane-staging";
// Inside it, the folder that takes the wallets folder's place.
constexpr std::string_view kStagedWallets = "wallets";

using Hook = std::function<void()>;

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
  // On disk before the folder holding it can take the wallets folder's place.
  if (::fsync(out.get()) != 0) return os_error(errno);
  if (::close(out.release()) != 0) return os_error(errno);
  return {};
}

Status sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  return {};
}

Status copy_tree(const fs::path& src, const fs::path& dst, const Hook& before_step) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return os_error(ec);
  auto entries = list_dir(src);
  if (!entries) return err(entries.error());
  for (const auto& e : *entries) {
    if (e.err) return os_error(e.err);
    if (before_step) before_step();
    if (S_ISDIR(e.st.st_mode)) {
      if (auto s = copy_tree(src / e.name, dst / e.name, before_step); !s) return s;
    } else if (S_ISREG(e.st.st_mode)) {
      if (auto s = copy_file_with_mode(src / e.name, dst / e.name, e.st.st_mode); !s) return s;
    }
    // Links, sockets, devices and pipes are not part of a wallet.
  }
  return sync_dir(dst);
}

// Adds to the staged copy what the wallets folder holds that the copy does not
// replace, as hard links, so that the folder put in its place keeps all of it
// while the wallets folder itself stays untouched until then. A folder of the
// same name in both is merged, keeping the wallets folder's mode; a copied file
// replaces a regular file of the same name. Any other meeting (a file where a
// folder is, a folder where a file is, a file where a link is) is refused.
Status link_existing(const fs::path& have, const fs::path& staged, const Hook& before_step) {
  auto entries = list_dir(have);
  if (!entries) return err(entries.error());
  for (const auto& e : *entries) {
    if (e.err) return os_error(e.err);
    if (before_step) before_step();
    const fs::path from = have / e.name, to = staged / e.name;
    struct stat sst;
    if (::lstat(to.c_str(), &sst) != 0) {
      if (errno != ENOENT) return os_error(errno);
      if (S_ISDIR(e.st.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0) return os_error(errno);
        if (auto s = link_existing(from, to, before_step); !s) return s;
        if (::chmod(to.c_str(), e.st.st_mode & 07777) != 0) return os_error(errno);
      } else if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), /*flags=*/0) != 0) {
        // flags 0: a link is linked as itself, never followed.
        return os_error(errno);
      }
    } else if (S_ISDIR(sst.st_mode)) {
      if (!S_ISDIR(e.st.st_mode)) return os_error(EEXIST);
      if (auto s = link_existing(from, to, before_step); !s) return s;
      if (::chmod(to.c_str(), e.st.st_mode & 07777) != 0) return os_error(errno);
    } else if (!S_ISREG(e.st.st_mode)) {
      return os_error(S_ISDIR(e.st.st_mode) ? EISDIR : EEXIST);
    }
  }
  return sync_dir(staged);
}

// Puts the staged folder where the wallets folder is, in one step: swapped with
// the wallets folder when there is one (which then lies in the staging folder
// and goes with it), renamed into place when there is none.
Status put_in_place(const fs::path& staged, const fs::path& dst, bool dst_exists) {
  if (dst_exists) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) == 0) return {};
    // A file system that cannot swap still replaces an empty folder in one rename.
    if (errno != EINVAL) return os_error(errno);
  }
  if (::rename(staged.c_str(), dst.c_str()) != 0) return os_error(errno);
  return {};
}

// The wallet files first: a sweep cut short then still finds the mark and
// finishes at the next start.
void remove_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging / kStagedWallets, ec);
  fs::remove_all(staging, ec);
}

bool is_our_staging(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.size() != kStagingPrefix.size() + 6 || !name.starts_with(kStagingPrefix)) return false;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::lstat((p / kStagingMark).c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

Status copy_dir_recursive(const fs::path& src, const fs::path& dst) { return copy_tree(src, dst, {}); }

void remove_leftover_staging(const RuntimeContext& ctx) {
  const fs::path dir = wallet_wallets_dir(ctx).parent_path();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec))
    if (is_our_staging(it->path())) leftovers.push_back(it->path());
  for (const auto& p : leftovers) remove_staging(p);
}

// The wallets folder is replaced in one step by a complete folder, so that a run
// killed at any point leaves either the folder as it was (and the staging copy,
// which the next start sweeps, the offer standing again) or every wallet in place.
// Moving entries over one at a time would leave part of them, and with any
// sub-folder in place the offer would not come again.
Status copy_wallets_staged(const fs::path& src, const fs::path& dst, const Hook& before_step) {
  const fs::path parent = dst.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_error(ec);
  struct stat dst_st;
  const bool dst_exists = ::lstat(dst.c_str(), &dst_st) == 0;
  if (!dst_exists && errno != ENOENT) return os_error(errno);
  // The folder put in place would replace a link, not merge into where it points.
  if (dst_exists && S_ISLNK(dst_st.st_mode)) return err(utf8::lossy(dst.string()) + " is a symbolic link");
  if (dst_exists && !S_ISDIR(dst_st.st_mode)) return os_error(ENOTDIR);

  std::string tmpl = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return os_error(errno);
  const fs::path staging = tmpl;
  const fs::path staged = staging / kStagedWallets;

  Status s = write_file_atomically(staging / kStagingMark, "", 0600);
  if (s) s = copy_tree(src, staged, before_step);
  if (s && dst_exists) s = link_existing(dst, staged, before_step);
  if (s && dst_exists && ::chmod(staged.c_str(), dst_st.st_mode & 07777) != 0) s = os_error(errno);
  if (s) {
    if (before_step) before_step();
    s = put_in_place(staged, dst, dst_exists);
    // The swap is done whatever the flush says; it only makes it last through a crash.
    if (s) (void)sync_dir(parent);
  }
  if (before_step) before_step();
  remove_staging(staging);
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
    // The node starts all the same: without the marker the next start asks again,
    // unless wallets are in place by then.
    if (auto w = write_file_atomically(marker, "1", 0644); !w)
      say("failed to write " + quorlane::quoted(marker.string()) + ": " + w.error());
    start_node(app);
    return Json(nullptr);
  });
}

}  // namespace quorlane
