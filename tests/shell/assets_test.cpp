// The embedded page table: every file under ui/ at build time is served under its
// key, byte for byte, but the script's section files, which are served joined as
// /js/app.js; anything else is not found.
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
    if (key.rfind("/js/app/", 0) == 0) {
      EXPECT_EQ(shell::assets::find(key), nullptr) << key << ": a section is served only inside /js/app.js";
      continue;
    }
    on_disk.insert(key);
    auto bytes = shell::assets::load(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_text(e.path())) << key;
  }
  std::set<std::string> in_table;
  for (const auto& entry : shell::assets::table()) {
    in_table.insert(entry.key);
    EXPECT_LT(entry.packed_size, entry.size + 64) << entry.key << " is not stored compressed";
  }
  on_disk.insert("/js/app.js");
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(on_disk.count("/index.html"));
  EXPECT_EQ(*shell::assets::load("/js/app.js"), read_text(QUORLANE_APP_JS));
}

// The served script is the closure around every listed section, in the listed order,
// each behind a marker naming its file; a listed file that is missing fails the build.
TEST(Assets, ScriptSectionsJoinInTheirListedOrder) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "app";
  testing::write_text(in / "sections.txt", "# order\nfirst.js\n\n  second.js  \n");
  testing::write_text(in / "first.js", "  var a = 1;\n");
  testing::write_text(in / "second.js", "  var b = a;");  // no final newline
  testing::write_text(in / "unlisted.js", "  var never = 1;\n");
  const fs::path out = dir.path() / "app.js";
  auto join = [&] {
    std::string cmd = std::string(QUORLANE_CMAKE) + " -DDIR='" + in.string() + "' -DOUT='" + out.string() +
                      "' -P '" + QUORLANE_JOIN_SCRIPT + "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(join(), 0);
  std::string text = read_text(out);
  auto first = text.find("// ==== app/first.js ====\n  var a = 1;\n");
  auto second = text.find("// ==== app/second.js ====\n  var b = a;\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(text.find("never"), std::string::npos);
  EXPECT_NE(text.find("(function () {\n  'use strict';\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "})();\n");

  testing::write_text(in / "sections.txt", "first.js\nmissing.js\n");
  EXPECT_NE(join(), 0);
  EXPECT_EQ(read_text(out), text) << "a failed join keeps the last good script";

  // The sections share one scope: a name declared at the top level of two of them would
  // silently replace the first, so the join refuses it. Names inside functions are free.
  testing::write_text(in / "sections.txt", "first.js\nsecond.js\n");
  testing::write_text(in / "second.js", "  function f() {\n    var a = 2;\n  }\n");
  EXPECT_EQ(join(), 0);
  testing::write_text(in / "second.js", "  var b = 1;\n  async function a() {}\n");
  EXPECT_NE(join(), 0);
}

TEST(Assets, UnknownKeysAreNotFound) {
  for (const char* key :
       {"/nope.html", "index.html", "/INDEX.HTML", "/js", "/js/", "/../ui/index.html", ""}) {
    EXPECT_EQ(shell::assets::find(key), nullptr) << key;
  }
  for (const char* path : {"/nope.html", "/INDEX.HTML", "/js/", "/index.html/"}) {
    auto r = shell::assets::serve(path);
    EXPECT_EQ(r.status, 404) << path;
  }
  auto root = shell::assets::serve("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, *shell::assets::load("/index.html"));
  EXPECT_EQ(root.mime, "text/html; charset=utf-8");
}

TEST(Assets, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},   {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/css/style.css", "text/css; charset=utf-8"}, {"/img/quorlane.svg", "image/svg+xml"},
      {"/css/fonts/a.woff2", "font/woff2"},          {"/.DS_Store", "application/octet-stream"},
  };
  for (auto& [key, mime] : cases) EXPECT_EQ(shell::assets::mime_type(key), mime) << key;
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

  // A skipped prefix stays out; a file built elsewhere comes in under its own key.
  testing::write_text(in / "js" / "app" / "part.js", "section");
  testing::write_text(dir.path() / "joined.js", "joined");
  cmd = std::string(QUORLANE_EMBED_ASSETS) + " '" + in.string() + "' '" + out.string() +
        "' --skip /js/app/ --file /js/app.js '" + (dir.path() / "joined.js").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  text = read_text(out);
  EXPECT_EQ(text.find("/js/app/part.js"), std::string::npos);
  EXPECT_NE(text.find("\"/js/app.js\""), std::string::npos);
  EXPECT_NE(text.find("std::span<const Entry>(entries, 5)"), std::string::npos);
  EXPECT_NE(
      std::system((std::string(QUORLANE_EMBED_ASSETS) + " /nonexistent/ui '" + out.string() + "' 2>/dev/null")
                      .c_str()),
      0);
}

}  // namespace
}  // namespace quorlane
