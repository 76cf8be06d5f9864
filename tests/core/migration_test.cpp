// Wallet migration: when a candidate is offered, how the copy treats each kind
// of entry, what a failed copy leaves behind, and the two commands.
#include "core/migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "shell/compose.h"
#include "support/node_fixture.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
using testing::invoke;
using testing::read_text;
using testing::write_text;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A tree as path -> what is there: "dir", the file's text, or "-> " and a link's target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = read_text(it->path());
  }
  return out;
}

class Migration : public testing::NodeFixture {
 protected:
  Migration() {
    register_migration_commands(app.commands);
    write_qnd("echo up\nexec sleep 30");
  }
  fs::path legacy() { return home.path() / ".qnd" / "wallets"; }
  fs::path target() { return app.ctx.node_data_dir() / "wallets"; }
  void park(std::uint64_t n) { app.state.pending_migration.set(MigrationCandidate{legacy(), n}); }
};

TEST_F(Migration, CountsOnlyRealSubdirectoriesHiddenOnesIncluded) {
  fs::create_directories(legacy() / "alice");
  fs::create_directories(legacy() / ".hidden");
  fs::create_directories(legacy() / "bob");
  write_text(legacy() / "notes.txt", "x");
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directory_symlink(home.path() / "elsewhere", legacy() / "linked");
  EXPECT_EQ(count_wallet_subdirs(legacy()), 3u);
  EXPECT_EQ(count_wallet_subdirs(home.path() / "missing"), 0u);
  EXPECT_EQ(count_wallet_subdirs(legacy() / "notes.txt"), 0u);
}

TEST_F(Migration, CandidateRule) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::uint64_t> offered;
  };
  const std::vector<Case> cases = {
      {"no legacy directory", [] {}, std::nullopt},
      {"three wallets, one hidden",
       [&] {
         for (auto n : {"a", "b", ".c"}) fs::create_directories(legacy() / n);
       },
       3},
      {"only files and links to directories",
       [&] {
         write_text(legacy() / "file", "x");
         fs::create_directories(home.path() / "d");
         fs::create_directory_symlink(home.path() / "d", legacy() / "link");
       },
       std::nullopt},
      {"marker exists, even as a directory",
       [&] {
         fs::create_directories(legacy() / "a");
         fs::create_directories(migration_marker_path(app.ctx));
       },
       std::nullopt},
      {"new wallets directory already holds a wallet",
       [&] {
         fs::create_directories(legacy() / "a");
         fs::create_directories(target() / "primary");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".qnd");
    fs::remove_all(app.ctx.node_data_dir());
    c.arrange();
    const bool marker_before = fs::exists(migration_marker_path(app.ctx));
    auto found = detect_migration_candidate(app);
    ASSERT_EQ(found.has_value(), c.offered.has_value());
    if (found) {
      EXPECT_EQ(found->wallet_count, *c.offered);
      EXPECT_EQ(found->source, legacy());
    }
    EXPECT_EQ(fs::exists(migration_marker_path(app.ctx)), marker_before)
        << "detection never writes the marker";
  }
}

TEST(MigrationPaths, WithoutAHomeTheLegacyDirectoryIsRelative) {
  RuntimeContext ctx = RuntimeContext::for_home("");
  EXPECT_EQ(legacy_wallets_dir(ctx), fs::path(".") / ".qnd" / "wallets");
}

TEST_F(Migration, CopyKeepsModesReplacesFilesSkipsLinksAndLeavesTheSourceAlone) {
  write_text(legacy() / "alice" / "wallet.db", "alice-new");
  ::chmod((legacy() / "alice" / "wallet.db").c_str(), 0600);
  write_text(legacy() / "alice" / "keys" / "k1", "key");
  ::chmod((legacy() / "alice" / "keys" / "k1").c_str(), 0640);
  write_text(legacy() / "bob" / "run.sh", "#!");
  ::chmod((legacy() / "bob" / "run.sh").c_str(), 0755);
  fs::create_symlink(legacy() / "alice" / "wallet.db", legacy() / "bob" / "link");
  // The target already holds an older file of the same name and a file of its own.
  write_text(target() / "alice" / "wallet.db", "alice-old");
  write_text(target() / "alice" / "extra", "kept");

  ASSERT_TRUE(copy_wallets_staged(legacy(), target()).ok());
  EXPECT_EQ(read_text(target() / "alice" / "wallet.db"), "alice-new");
  EXPECT_EQ(mode_of(target() / "alice" / "wallet.db"), 0600u);
  EXPECT_EQ(read_text(target() / "alice" / "keys" / "k1"), "key");
  EXPECT_EQ(mode_of(target() / "alice" / "keys" / "k1"), 0640u);
  EXPECT_EQ(mode_of(target() / "bob" / "run.sh"), 0755u);
  EXPECT_EQ(read_text(target() / "alice" / "extra"), "kept");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "bob" / "link")));
  EXPECT_EQ(read_text(legacy() / "alice" / "wallet.db"), "alice-new");
  EXPECT_TRUE(fs::is_symlink(legacy() / "bob" / "link"));
  // No staging directory is left beside the target.
  for (const auto& e : fs::directory_iterator(target().parent_path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".wallets-migration-")));
}

// Unlike a plain copy, which keeps what it copied before the error, a failed
// migration leaves the target exactly as it was: a later decline must not start
// the node on a half-copied wallet.
TEST_F(Migration, AFailedCopyLeavesTheTargetAsItWasAndStartsNothing) {
  write_text(legacy() / "alice" / "wallet.db", "alice");
  write_text(legacy() / "zed" / "wallet.db", "zed");
  // A regular file where the copy needs a directory.
  write_text(target() / "zed", "in the way");
  write_text(target() / "alice-not", "x");
  park(2);

  auto r = invoke(app, "resolve_migration", {{"accept", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("copy wallets: "));
  EXPECT_FALSE(fs::exists(target() / "alice"));
  EXPECT_EQ(read_text(target() / "zed"), "in the way");
  EXPECT_FALSE(fs::exists(migration_marker_path(app.ctx)));
  EXPECT_FALSE(node_pid());
  EXPECT_EQ(*invoke(app, "get_pending_migration", Json::object()), Json(nullptr));
  for (const auto& e : fs::directory_iterator(target().parent_path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".wallets-migration-")));

  // The page then declines: the marker is written and the node starts.
  ASSERT_TRUE(invoke(app, "resolve_migration", {{"accept", false}}).ok());
  EXPECT_EQ(read_text(migration_marker_path(app.ctx)), "1");
  EXPECT_TRUE(node_pid());
}

// A run killed anywhere in the copy leaves, at the next start, either the
// wallets folder as it was with the offer made again, or every wallet in place;
// never part of them with the offer gone. What the user had there before is
// kept either way, and the legacy folder is never changed.
TEST_F(Migration, AKillAtAnyStepOfTheCopyShowsAllOrOffersAgain) {
  for (auto n : {"alice", "bob", "carol", "dave"}) {
    write_text(legacy() / n / "wallet.db", std::string(n) + "-db");
    write_text(legacy() / n / "keys" / "k1", std::string(n) + "-key");
  }
  const auto legacy_before = snapshot(legacy());

  struct Case {
    std::string name;
    std::function<void()> arrange;  // the wallets folder before the copy
  };
  const std::vector<Case> cases = {
      {"no wallets folder", [] {}},
      {"a wallets folder with a file and a link of the user's",
       [&] {
         write_text(target() / "notes.txt", "mine");
         fs::create_symlink("notes.txt", target() / "notes-link");
       }},
      {"a wallet of the user's under a legacy name and one of its own",
       [&] {
         write_text(target() / "alice" / "extra", "kept");
         write_text(target() / "alice" / "wallet.db", "older");
         write_text(target() / "mine" / "wallet.db", "mine-db");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app.ctx.node_data_dir());
    c.arrange();
    const auto before = snapshot(target());
    // What a copy that runs to its end gives.
    ASSERT_TRUE(copy_wallets_staged(legacy(), target()).ok());
    const auto full = snapshot(target());
    ASSERT_EQ(full.count("dave/keys/k1"), 1u);

    bool finished = false;
    for (int kill_at = 1; !finished; ++kill_at) {
      SCOPED_TRACE("killed at step " + std::to_string(kill_at));
      ASSERT_LT(kill_at, 500) << "the copy never finished";
      fs::remove_all(app.ctx.node_data_dir());
      c.arrange();

      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int step = 0;
        auto s = copy_wallets_staged(legacy(), target(), [&] {
          if (++step == kill_at) ::raise(SIGKILL);
        });
        ::_exit(s.ok() ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      finished = !WIFSIGNALED(status);
      if (finished) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }

      // The next start.
      shell::compose_startup_steps().sweep_leftovers(app);
      const auto offered = detect_migration_candidate(app);
      const auto now = snapshot(target());
      EXPECT_EQ(snapshot(legacy()), legacy_before);
      for (const auto& e : fs::directory_iterator(app.ctx.node_data_dir()))
        EXPECT_THAT(e.path().filename().string(),
                    ::testing::Not(::testing::StartsWith(".wallets-migration-")));
      if (now == full) continue;
      ASSERT_EQ(now, before) << "part of the wallets";
      if (count_wallet_subdirs(target()) > 0) continue;  // the offer never stood for this folder
      ASSERT_TRUE(offered) << "the wallets folder is as it was, but the offer is gone";
      // Taking the offer again gives the whole set.
      ASSERT_TRUE(copy_wallets_staged(legacy(), target()).ok());
      EXPECT_EQ(snapshot(target()), full);
    }
  }
}

// A wallets folder that cannot take a copy is left as it was, and so is the
// rest of the node's folder: nothing staged stays behind.
TEST_F(Migration, ACopyThatCannotBePutInPlaceChangesNothing) {
  write_text(legacy() / "alice" / "wallet.db", "alice");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // part of the error
  };
  const std::vector<Case> cases = {
      // Swapping the link for a folder would hide the wallets where it points.
      {"the wallets folder is a link",
       [&] {
         write_text(home.path() / "elsewhere" / "mine" / "wallet.db", "mine");
         fs::create_directories(app.ctx.node_data_dir());
         fs::create_directory_symlink(home.path() / "elsewhere", target());
       },
       "is a symbolic link"},
      {"the wallets folder is a file", [&] { write_text(target(), "not a folder"); }, "Not a directory"},
      {"a file of the user's where a wallet folder goes",
       [&] { write_text(target() / "alice", "in the way"); }, "File exists"},
      {"a folder of the user's where a wallet file goes",
       [&] { fs::create_directories(target() / "alice" / "wallet.db" / "x"); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app.ctx.node_data_dir());
    c.arrange();
    const auto before = snapshot(app.ctx.node_data_dir());
    auto s = copy_wallets_staged(legacy(), target());
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(snapshot(app.ctx.node_data_dir()), before);
  }
  EXPECT_EQ(read_text(home.path() / "elsewhere" / "mine" / "wallet.db"), "mine");
}

// The marker goes through the one writer; when it cannot be written the node
// starts all the same and the line says why.
TEST_F(Migration, AMarkerThatCannotBeWrittenIsReportedAndTheNodeStarts) {
  fs::create_directories(migration_marker_path(app.ctx) / "x");
  ::testing::internal::CaptureStdout();
  auto r = invoke(app, "resolve_migration", {{"accept", false}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(node_pid());
  const std::string line =
      "[quorlane] failed to write \"" + migration_marker_path(app.ctx).string() + "\": Is a directory\n";
  EXPECT_THAT(out, ::testing::HasSubstr(line));
}

TEST_F(Migration, AcceptCopiesMarksAndStartsTheNodeOnce) {
  write_text(legacy() / "alice" / "wallet.db", "alice");
  park(1);
  auto pending = invoke(app, "get_pending_migration", Json::object());
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->dump(), R"({"source":")" + legacy().string() + R"(","wallet_count":1})");
  EXPECT_EQ(*invoke(app, "get_pending_migration", Json::object()), *pending);

  auto r = invoke(app, "resolve_migration", {{"accept", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(read_text(target() / "alice" / "wallet.db"), "alice");
  EXPECT_EQ(read_text(migration_marker_path(app.ctx)), "1");
  auto pid = node_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(*invoke(app, "get_pending_migration", Json::object()), Json(nullptr));

  auto again = invoke(app, "resolve_migration", {{"accept", true}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "no pending migration");
  EXPECT_EQ(node_pid(), pid) << "a second accept starts nothing";
}

TEST_F(Migration, DeclineMarksAndStartsWithoutTouchingEitherDirectory) {
  write_text(legacy() / "alice" / "wallet.db", "alice");
  park(1);
  ASSERT_TRUE(invoke(app, "resolve_migration", {{"accept", false}}).ok());
  EXPECT_EQ(read_text(migration_marker_path(app.ctx)), "1");
  EXPECT_TRUE(node_pid());
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(read_text(legacy() / "alice" / "wallet.db"), "alice");
  EXPECT_FALSE(detect_migration_candidate(app));
}

TEST_F(Migration, ACandidatePathThatIsNotUtf8IsCopiedFromItsRealPath) {
  const fs::path odd = home.path() / ".qnd" / "w\xff" / "wallets";
  write_text(odd / "alice" / "wallet.db", "alice");
  app.state.pending_migration.set(MigrationCandidate{odd, 1});
  auto pending = invoke(app, "get_pending_migration", Json::object());
  ASSERT_TRUE(pending.ok());
  EXPECT_THAT((*pending)["source"].get<std::string>(), ::testing::HasSubstr("w\xEF\xBF\xBD"));
  ASSERT_TRUE(invoke(app, "resolve_migration", {{"accept", true}}).ok());
  EXPECT_EQ(read_text(target() / "alice" / "wallet.db"), "alice");
}

}  // namespace
}  // namespace quorlane
