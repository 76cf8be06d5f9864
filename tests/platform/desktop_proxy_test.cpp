// The PAC setting in the desktop's proxy settings (GNOME through GSettings on a
// private keyfile, KDE's kioslaverc): install, check, remove, and the user's own
// settings put back.
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/pac.h"
#include "support/test_support.h"

namespace quorlane::proxy::pac {
namespace {
namespace fs = std::filesystem;
using platform::ProxySetting;
using testing::TempDir;

class DesktopProxy : public ::testing::Test {
 protected:
  DesktopProxy() {
    keyfile = home.path() / "gsettings.keyfile";
    kioslaverc = home.path() / ".config" / "kioslaverc";
    testing::write_text(kioslaverc, "[Proxy Settings]\nProxyType=0\n");
    env.home = home.path();
    env.base_dir = home.path() / ".quorlane";
    env.http_port = 17350;
    env.targets = [this] {
      std::vector<std::unique_ptr<platform::ProxyTarget>> t;
      t.push_back(platform::gnome_proxy_target(keyfile));
      t.push_back(platform::kde_proxy_target(kioslaverc));
      return t;
    };
  }
  ProxySetting gnome() { return *platform::gnome_proxy_target(keyfile)->read(); }
  ProxySetting kde() { return *platform::kde_proxy_target(kioslaverc)->read(); }

  TempDir home;
  fs::path keyfile, kioslaverc;
  Environment env;
  const std::string url = "http://127.0.0.1:17350/.quorlane/proxy.pac";
};

TEST_F(DesktopProxy, InstallCheckRemoveReinstall) {
  ASSERT_NE(platform::gnome_proxy_target(keyfile), nullptr) << "org.gnome.system.proxy schema missing";
  EXPECT_EQ(network_services(env), (std::vector<std::string>{"GNOME", "KDE"}));
  EXPECT_FALSE(is_pac_installed(env));

  ::testing::internal::CaptureStdout();
  install_pac(env);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[quorlane] installed PAC proxy for all network services\n");
  EXPECT_EQ(gnome(), (ProxySetting{"auto", url}));
  EXPECT_EQ(kde(), (ProxySetting{"2", url}));
  EXPECT_TRUE(is_pac_installed(env));

  ::testing::internal::CaptureStdout();
  remove_pac(env);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[quorlane] removed PAC proxy settings\n");
  // What was there before comes back (GNOME's defaults, KDE's "no proxy").
  EXPECT_EQ(gnome(), (ProxySetting{"none", ""}));
  EXPECT_EQ(kde(), (ProxySetting{"0", ""}));
  EXPECT_FALSE(is_pac_installed(env));
  EXPECT_FALSE(fs::exists(env.base_dir / "proxy-previous.json"));

  install_pac(env);
  EXPECT_TRUE(is_pac_installed(env));
}

TEST_F(DesktopProxy, UsersOwnProxyIsLeftAloneAndRestored) {
  const ProxySetting corporate{"auto", "http://wpad.corp.example/proxy.pac"};
  ASSERT_TRUE(platform::gnome_proxy_target(keyfile)->write(corporate));
  ASSERT_TRUE(platform::kde_proxy_target(kioslaverc)->write({"1", ""}));

  // Removing when the proxy was never installed touches nothing.
  remove_pac(env);
  EXPECT_EQ(gnome(), corporate);
  EXPECT_EQ(kde(), (ProxySetting{"1", ""}));
  EXPECT_FALSE(is_pac_installed(env));

  install_pac(env);
  EXPECT_TRUE(is_pac_installed(env));
  // A second install (the wallet restarted without removing) must not remember our
  // own URL as the user's.
  install_pac(env);
  remove_pac(env);
  EXPECT_EQ(gnome(), corporate);
  EXPECT_EQ(kde(), (ProxySetting{"1", ""}));
}

TEST_F(DesktopProxy, CheckNeedsOurUrlAndAutomaticMode) {
  auto g = platform::gnome_proxy_target(keyfile);
  ASSERT_TRUE(g->write({"none", url}));  // our URL, but not in use
  EXPECT_FALSE(is_pac_installed(env));
  ASSERT_TRUE(g->write({"auto", "http://other.example/x.pac"}));  // in use, another URL
  EXPECT_FALSE(is_pac_installed(env));
  ASSERT_TRUE(g->write({"auto", url}));
  EXPECT_TRUE(is_pac_installed(env));
  // Another port is another proxy.
  Environment moved = env;
  moved.http_port = 18000;
  EXPECT_FALSE(is_pac_installed(moved));
}

// What install_pac remembered may have been edited into other types; removal
// must still take our PAC out, using only the values that are usable.
TEST_F(DesktopProxy, RememberedValuesOfTheWrongTypeCountAsNothingRemembered) {
  const fs::path previous = env.base_dir / "proxy-previous.json";
  struct Case {
    std::string name;
    std::string remembered;
    ProxySetting restored;
  };
  const std::vector<Case> cases = {
      {"mode a number",
       testing::read_text(fs::path(QUORLANE_PAC_DATA) / "proxy-previous-mode-not-a-string.json"),
       {"0", ""}},
      {"url a number", R"({"KDE":{"mode":"1","url":5}})", {"1", ""}},
      {"url a list, no mode", R"({"KDE":{"url":["http://a/"]}})", {"0", ""}},
      {"mode null", R"({"KDE":{"mode":null,"url":"http://a/x.pac"}})", {"0", "http://a/x.pac"}},
      {"entry not an object", R"({"KDE":"2"})", {"0", ""}},
      {"our own URL",
       R"({"KDE":{"mode":"2","url":"http://127.0.0.1:17350/.quorlane/proxy.pac"}})",
       {"0", ""}},
      {"a line break in the URL",
       R"({"KDE":{"mode":"2","url":"http://a/\nProxy Config Script=http://127.0.0.1:17350/.quorlane/proxy.pac"}})",
       {"0", ""}},
      {"a line break in the mode", R"({"KDE":{"mode":"1\r\nProxyType=2","url":""}})", {"0", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(fs::path(QUORLANE_PAC_DATA) / "kioslaverc-with-our-pac", kioslaverc,
                  fs::copy_options::overwrite_existing);
    testing::write_text(previous, c.remembered);
    ASSERT_EQ(kde(), (ProxySetting{"2", url}));
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(remove_pac(env));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[quorlane] removed PAC proxy settings\n");
    EXPECT_EQ(kde(), c.restored);
    EXPECT_FALSE(is_pac_installed(env));
    EXPECT_FALSE(fs::exists(previous));
    // Nothing but the group and its two keys: no value started lines of its own.
    const std::string text = testing::read_text(kioslaverc);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  }
}

// GNOME refuses a mode outside its choices: our PAC is switched off all the same.
TEST_F(DesktopProxy, RememberedModeTheDesktopRefuses) {
  ASSERT_NE(platform::gnome_proxy_target(keyfile), nullptr) << "org.gnome.system.proxy schema missing";
  ASSERT_TRUE(platform::gnome_proxy_target(keyfile)->write({"auto", url}));
  testing::write_text(env.base_dir / "proxy-previous.json",
                      R"({"GNOME":{"mode":"sometimes","url":"http://a/"}})");
  remove_pac(env);
  EXPECT_EQ(gnome(), (ProxySetting{"none", ""}));
  EXPECT_FALSE(is_pac_installed(env));
}

// kioslaverc is not bound to UTF-8: a user's URL with other bytes is still
// remembered and the PAC installed (the odd bytes come back replaced).
TEST_F(DesktopProxy, UsersSettingThatIsNotUtf8) {
  testing::write_text(kioslaverc,
                      "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://corp/\xff.pac\n");
  EXPECT_NO_THROW(install_pac(env));
  EXPECT_EQ(kde(), (ProxySetting{"2", url}));
  EXPECT_NO_THROW(remove_pac(env));
  EXPECT_EQ(kde(), (ProxySetting{"2", "http://corp/\xEF\xBF\xBD.pac"}));
}

TEST_F(DesktopProxy, NoTargetsMeansNothingToDo) {
  env.targets = [] { return std::vector<std::unique_ptr<platform::ProxyTarget>>{}; };
  EXPECT_TRUE(network_services(env).empty());
  install_pac(env);
  EXPECT_FALSE(is_pac_installed(env));
  remove_pac(env);
  // KDE is only a target where its file exists.
  EXPECT_EQ(platform::kde_proxy_target(home.path() / "missing" / "kioslaverc"), nullptr);
}

}  // namespace
}  // namespace quorlane::proxy::pac
