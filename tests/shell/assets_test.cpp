// The embedded page table: every file under ui/ at build time is served under its
// key, byte for byte; anything else is not found.
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/test_support.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
using testing::read_text;

TEST(Assets, EveryFileUnderUiIsServedByteIdentical) {
  const fs::path ui = QUORLANE_UI_DIR;
  std::set<std::string> on_disk;
  for (auto& e : fs::recursive_directory_iterator(ui)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), ui).generic_string();
    on_disk.insert(key);
    auto bytes = assets::load(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_text(e.path())) << key;
  }
  std::set<std::string> in_table;
  for (const auto& entry : assets::table()) {
    in_table.insert(entry.key);
    EXPECT_LT(entry.packed_size, entry.size + 64) << entry.key << " is not stored compressed";
  }
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(on_disk.count("/index.html"));
}

TEST(Assets, UnknownKeysAreNotFound) {
  for (const char* key :
       {"/nope.html", "index.html", "/INDEX.HTML", "/js", "/js/", "/../ui/index.html", ""}) {
    EXPECT_EQ(assets::find(key), nullptr) << key;
  }
  for (const char* path : {"/nope.html", "/INDEX.HTML", "/js/", "/index.html/"}) {
    auto r = assets::serve(path);
    EXPECT_EQ(r.status, 404) << path;
  }
  auto root = assets::serve("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, *assets::load("/index.html"));
  EXPECT_EQ(root.mime, "text/html; charset=utf-8");
}

TEST(Assets, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},   {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/css/style.css", "text/css; charset=utf-8"}, {"/img/quorlane.svg", "image/svg+xml"},
      {"/css/fonts/a.woff2", "font/woff2"},          {"/.DS_Store", "application/octet-stream"},
  };
  for (auto& [key, mime] : cases) EXPECT_EQ(assets::mime_type(key), mime) << key;
}

// The generator takes every file, hidden ones and odd names included.
TEST(Assets, GeneratorTakesEveryFileWhateverItsName) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "ui";
  testing::write_text(in / ".DS_Store", "finder");
  testing::write_text(in / "css" / ".DS_Store", "finder");
  testing::write_text(in / "a \"quoted\" name?.txt", "x");
  testing::write_text(in / "empty.txt", "");
  const fs::path out = dir.path() / "out.cpp";
  std::string cmd = std::string(QUORLANE_EMBED_ASSETS) + " '" + in.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = read_text(out);
  for (const char* lit :
       {"\"/.DS_Store\"", "\"/css/.DS_Store\"", "\"/a \\\"quoted\\\" name\\077.txt\"", "\"/empty.txt\""})
    EXPECT_NE(text.find(lit), std::string::npos) << lit;
  EXPECT_NE(text.find("std::span<const Entry>(entries, 4)"), std::string::npos);
  EXPECT_NE(
      std::system((std::string(QUORLANE_EMBED_ASSETS) + " /nonexistent/ui '" + out.string() + "' 2>/dev/null")
                      .c_str()),
      0);
}

}  // namespace
}  // namespace quorlane
