// Native-messaging manifests: their exact bytes, which browsers get one, and
// when a file is (not) rewritten.
#include "extension/manifests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ext_support.h"

namespace quorlane {
namespace {
using namespace extension;
namespace fs = std::filesystem;

// Two-space indent, keys in alphabetical order, and no trailing newline; the installer's
// comparison depends on these exact bytes.
TEST(Manifests, GoldenBytes) {
  EXPECT_EQ(chromium_manifest("/opt/quorlane/quorlane-bridge"),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://kgmhbjdoapmecfnlplgkdlfoeeidknph/\"\n"
            "  ],\n"
            "  \"description\": \"Quorlane Wallet bridge for the browser extension\",\n"
            "  \"name\": \"org.quorlane.wallet\",\n"
            "  \"path\": \"/opt/quorlane/quorlane-bridge\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
  // Quote and backslash in the path are escaped; the two non-ASCII bytes pass through unescaped.
  EXPECT_EQ(firefox_manifest("/o p/\"q\"\\r\xc3\xa9"),
            "{\n"
            "  \"allowed_extensions\": [\n"
            "    \"extension@quorlane.org\"\n"
            "  ],\n"
            "  \"description\": \"Quorlane Wallet bridge for the browser extension\",\n"
            "  \"name\": \"org.quorlane.wallet\",\n"
            "  \"path\": \"/o p/\\\"q\\\"\\\\r\xc3\xa9\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
}

class Install : public ::testing::Test {
 protected:
  // The bridge is made 0600 so the install has to set its mode itself. Only the google-chrome and
  // .mozilla folders exist, so only those browsers count as installed.
  Install() : w(home.path()) {
    w.shell().resources = resources.path();
    testing::write_text(bridge(), "#!/bin/sh\n");
    ::chmod(bridge().c_str(), 0600);
    fs::create_directories(home.path() / ".config/google-chrome");
    fs::create_directories(home.path() / ".mozilla");
  }
  fs::path bridge() const { return resources.path() / "quorlane-bridge"; }
  fs::path chrome() const {
    return home.path() / ".config/google-chrome/NativeMessagingHosts/org.quorlane.wallet.json";
  }
  fs::path firefox() const {
    return home.path() / ".mozilla/native-messaging-hosts/org.quorlane.wallet.json";
  }
  // Returns only what this one install run printed.
  std::string run() {
    testing::StdoutCapture out;
    install_native_messaging_host(w.app());
    return out.text();
  }
  testing::TempDir home, resources;
  testing::Wallet w;
};

// The first run writes both manifests, creates no folders for absent browsers, and makes the
// bridge executable (0755).
TEST_F(Install, OnlyInstalledBrowsersAndOnlyWhenChanged) {
  EXPECT_EQ(run(),
            "[quorlane] installed native messaging host for Chrome\n"
            "[quorlane] installed native messaging host for Firefox\n");
  EXPECT_EQ(testing::read_text(chrome()), chromium_manifest(bridge().string()));
  EXPECT_EQ(testing::read_text(firefox()), firefox_manifest(bridge().string()));
  for (const char* absent :
       {".config/chromium", ".config/BraveSoftware", ".config/microsoft-edge", ".config/vivaldi"})
    EXPECT_FALSE(fs::exists(home.path() / absent)) << absent;
  struct stat st {};
  ASSERT_EQ(::stat(bridge().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Nothing changed: nothing written, nothing printed.
  struct stat before {
  }, after{};
  ::stat(chrome().c_str(), &before);
  EXPECT_EQ(run(), "");
  ::stat(chrome().c_str(), &after);
  // An unchanged inode together with empty output shows the file was neither rewritten nor
  // replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A trailing newline is a difference; the legacy file goes even when nothing else changes.
  testing::write_text(chrome(), chromium_manifest(bridge().string()) + "\n");
  const auto legacy = firefox().parent_path() / "org.quorlane.wallet.launcher.json";
  testing::write_text(legacy, "{}");
  // Only the altered manifest is rewritten and reported; the legacy file is removed silently.
  EXPECT_EQ(run(), "[quorlane] installed native messaging host for Chrome\n");
  EXPECT_EQ(testing::read_text(chrome()), chromium_manifest(bridge().string()));
  EXPECT_FALSE(fs::exists(legacy));
}

// A failure for one browser is reported and the install still goes on to the others, as the
// Firefox line shows.
TEST_F(Install, FailuresAndMissingBridge) {
  // A browser folder whose manifest folder cannot be made, one whose manifest cannot be written.
  fs::create_directories(home.path() / ".config/chromium");
  testing::write_text(home.path() / ".config/chromium/NativeMessagingHosts", "not a folder");
  fs::create_directories(chrome());  // a directory where the file goes
  const std::string text = run();
  EXPECT_NE(text.find("[quorlane] native host install: write Chrome failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("[quorlane] native host install: mkdir Chromium failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("[quorlane] installed native messaging host for Firefox\n"), std::string::npos) << text;

  // Without the bridge executable nothing is touched.
  testing::write_text(firefox(), "old");
  // With the bridge gone nothing is printed and the existing Firefox manifest keeps its old
  // content.
  fs::remove(bridge());
  EXPECT_EQ(run(), "");
  EXPECT_EQ(testing::read_text(firefox()), "old");
}

TEST_F(Install, AResourceFolderNotKnownForCertainInstallsNothing) {
  // Empty: the executable's folder could not be read. Relative: the bridge
  // would be found from whatever folder the wallet was started in.
  for (const fs::path& folder : {fs::path(), fs::relative(resources.path())}) {
    SCOPED_TRACE(folder);
    // Confirms the relative folder really holds the bridge, so an empty run is due to the folder
    // being relative, not to a missing bridge.
    ASSERT_TRUE(fs::exists(folder / "quorlane-bridge") || folder.empty());
    w.shell().resources = folder;
    EXPECT_EQ(run(), "");
    EXPECT_FALSE(fs::exists(chrome()));
    EXPECT_FALSE(fs::exists(firefox()));
  }
}

// An empty home path makes the install print nothing.
TEST(InstallHostJson, NoHomeInstallsNothing) {
  testing::StdoutCapture out;
  install_host_json_unix("{}", kChromiumBrowsers, fs::path());
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace quorlane
