// The page's proxy commands over a temporary home: GNOME and KDE settings on
// private files, real NSS databases through certutil, a real local authority.
#include "proxy/proxy_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "proxy/ca.h"
#include "support/test_support.h"
#include "util/subprocess.h"

namespace quorlane::proxy {
namespace {
namespace fs = std::filesystem;
using testing::invoke;
using testing::TempDir;

class ProxyCommands : public ::testing::Test {
 protected:
  ProxyCommands() : app(testing::test_context(home.path()), Settings{}) {
    keyfile = home.path() / "gsettings.keyfile";
    kioslaverc = home.path() / ".config" / "kioslaverc";
    testing::write_text(kioslaverc, "[Proxy Settings]\nProxyType=0\n");
    register_proxy_commands(app.commands, [this](const RuntimeContext& ctx) {
      pac::Environment env = pac::environment_for(ctx);
      env.targets = [this] {
        std::vector<std::unique_ptr<platform::ProxyTarget>> t;
        t.push_back(platform::gnome_proxy_target(keyfile));
        t.push_back(platform::kde_proxy_target(kioslaverc));
        return t;
      };
      return env;
    });
  }
  void make_root() { ASSERT_TRUE(CertAuthority::load_or_create(app.ctx.base_dir)); }
  Json status() { return *invoke(app, "get_proxy_status", Json::object()); }
  Settings on_disk() { return load_settings(app.ctx.base_dir); }

  TempDir home;
  Application app;
  fs::path keyfile, kioslaverc;
};

TEST_F(ProxyCommands, SetupBeforeAnyRootChangesNothing) {
  CommandResult r = invoke(app, "setup_proxy", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Root CA not generated yet");
  EXPECT_FALSE(fs::exists(app.ctx.base_dir / "settings.json"));
  EXPECT_FALSE(fs::exists(home.path() / ".pki" / "nssdb"));
  Json s = status();
  EXPECT_EQ(
      s.dump(),
      R"({"caExists":false,"caExpires":null,"caTrusted":false,"pacInstalled":false,"proxyEnabled":false,)"
      R"("setupComplete":false,"setupDone":false})");
}

TEST_F(ProxyCommands, SetupTrustsTheRootAndInstallsThePac) {
  make_root();
  CommandResult r = invoke(app, "setup_proxy", Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"caTrusted":true,"pacInstalled":true,"setupComplete":true})");
  EXPECT_TRUE(app.state.settings.copy().proxySetupDone);
  EXPECT_TRUE(on_disk().proxyEnabled);
  EXPECT_TRUE(on_disk().proxySetupDone);

  Json s = status();
  EXPECT_EQ(s["caExists"], true);
  EXPECT_EQ(s["caTrusted"], true);
  EXPECT_EQ(s["pacInstalled"], true);
  EXPECT_EQ(s["setupComplete"], true);
  EXPECT_EQ(s["setupDone"], true);
  // The expiry as the root itself says it, in the page's format.
  ASSERT_TRUE(s["caExpires"].is_string());
  std::string expires = s["caExpires"];
  EXPECT_TRUE(std::regex_match(expires, std::regex(R"([A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d+ \+00:00)")))
      << expires;
  auto end = run_tool(
      {"openssl", "x509", "-noout", "-enddate", "-in", (app.ctx.base_dir / "proxy-ca.crt").string()});
  ASSERT_TRUE(end);
  // "notAfter=Dec  4 17:23:15 2036 GMT"
  EXPECT_EQ(end->out.substr(9, end->out.size() - 9 - 5), expires.substr(0, expires.size() - 7));
}

TEST_F(ProxyCommands, FailedTrustStepLeavesSettingsAlone) {
  make_root();
  // A file where the Chromium database belongs: certutil cannot make it.
  testing::write_text(home.path() / ".pki" / "nssdb", "in the way");
  ::testing::internal::CaptureStdout();
  CommandResult r = invoke(app, "setup_proxy", Json::object());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["caTrusted"], false);
  EXPECT_EQ((*r)["setupComplete"], false);
  EXPECT_NE(out.find("[quorlane] failed to install CA: "), std::string::npos) << out;
  EXPECT_FALSE(app.state.settings.copy().proxySetupDone);
  EXPECT_FALSE(app.state.settings.copy().proxyEnabled);
}

TEST_F(ProxyCommands, ToggleBothWaysAndItSurvivesOtherSaves) {
  ASSERT_TRUE(invoke(app, "toggle_proxy", {{"enabled", true}}));
  // No root yet: only the trust step is skipped.
  EXPECT_TRUE(status()["pacInstalled"]);
  EXPECT_TRUE(on_disk().proxyEnabled);
  EXPECT_FALSE(on_disk().proxySetupDone);

  // Another command saving the in-memory copy keeps the toggled value.
  {
    auto s = app.state.settings.lock();
    s->miningEnabled = true;
    ASSERT_TRUE(save_settings(app.ctx.base_dir, *s));
  }
  EXPECT_TRUE(on_disk().proxyEnabled);

  ASSERT_TRUE(invoke(app, "toggle_proxy", {{"enabled", false}}));
  EXPECT_FALSE(status()["pacInstalled"]);
  EXPECT_FALSE(on_disk().proxyEnabled);
  EXPECT_TRUE(on_disk().miningEnabled);

  CommandResult bad = invoke(app, "toggle_proxy", {{"enabled", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error(),
      "invalid args `enabled` for command `toggle_proxy`: invalid type: string \"yes\", expected a boolean");
}

// Switching off with a remembered setting of the wrong type: the settings say
// off, so the PAC must be gone as well.
TEST_F(ProxyCommands, ToggleOffWithAMalformedRememberedSetting) {
  ASSERT_TRUE(invoke(app, "toggle_proxy", {{"enabled", true}}));
  fs::copy_file(fs::path(QUORLANE_PAC_DATA) / "proxy-previous-mode-not-a-string.json",
                app.ctx.base_dir / "proxy-previous.json", fs::copy_options::overwrite_existing);
  CommandResult r = invoke(app, "toggle_proxy", {{"enabled", false}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(on_disk().proxyEnabled);
  EXPECT_FALSE(status()["pacInstalled"]);
  EXPECT_EQ(*platform::kde_proxy_target(kioslaverc)->read(), (platform::ProxySetting{"0", ""}));
}

// A remembered-settings file nested far deeper than we ever write it is not
// read: it neither overflows the stack nor grows on the next store (printed
// indented, its size grew with the square of its depth), and the proxy still
// goes on and off.
TEST_F(ProxyCommands, ADeeplyNestedRememberedFileIsNotReadNorWrittenBack) {
  const fs::path previous = app.ctx.base_dir / "proxy-previous.json";
  for (std::size_t depth : {65, 2000}) {
    SCOPED_TRACE(depth);
    testing::write_text(previous, R"({"KDE":{"mode":"1","url":"http://x"},"x":)" + std::string(depth, '[') +
                                      std::string(depth, ']') + "}");
    ASSERT_TRUE(invoke(app, "toggle_proxy", {{"enabled", true}}));
    EXPECT_TRUE(status()["pacInstalled"]);
    // What install_pac remembers now is the desktop's own setting, nothing of the old file.
    const std::string stored = testing::read_text(previous);
    EXPECT_LT(stored.size(), 1024u);
    EXPECT_EQ(stored.find('['), std::string::npos) << stored;

    testing::write_text(previous, std::string(70000, '[') + std::string(70000, ']'));
    ASSERT_TRUE(invoke(app, "toggle_proxy", {{"enabled", false}}));
    EXPECT_FALSE(status()["pacInstalled"]);
    EXPECT_EQ(*platform::kde_proxy_target(kioslaverc)->read(), (platform::ProxySetting{"0", ""}));
    EXPECT_FALSE(fs::exists(previous));
  }
}

TEST_F(ProxyCommands, ExpiryIsNullForABrokenBody) {
  make_root();
  const fs::path cert = app.ctx.base_dir / "proxy-ca.crt";
  std::string pem = testing::read_text(cert);
  ASSERT_TRUE(certificate_expiry(pem));
  // Line breaks and padding are fine; a space is not.
  std::string spaced = pem;
  spaced.insert(spaced.find('\n') + 10, " ");
  testing::write_text(cert, spaced);
  Json s = status();
  EXPECT_EQ(s["caExists"], true);
  EXPECT_EQ(s["caExpires"], nullptr);
  EXPECT_EQ(certificate_expiry("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            std::nullopt);
  EXPECT_EQ(certificate_expiry(""), std::nullopt);
}

TEST_F(ProxyCommands, RenewTwiceMakesTwoNewRoots) {
  make_root();
  const std::string original = testing::read_text(app.ctx.base_dir / "proxy-ca.crt");
  CommandResult first = invoke(app, "renew_ca", Json::object());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Json("CA certificate renewed"));
  const std::string renewed = testing::read_text(app.ctx.base_dir / "proxy-ca.crt");
  EXPECT_NE(renewed, original);
  EXPECT_TRUE(status()["caTrusted"]);

  CommandResult second = invoke(app, "renew_ca", Json::object());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Json("CA certificate renewed"));
  EXPECT_NE(testing::read_text(app.ctx.base_dir / "proxy-ca.crt"), renewed);
  auto reloaded = CertAuthority::load_or_create(app.ctx.base_dir);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(testing::read_text((*reloaded)->cert_path()),
            testing::read_text(app.ctx.base_dir / "proxy-ca.crt"));
  EXPECT_TRUE(status()["caTrusted"]);
}

}  // namespace
}  // namespace quorlane::proxy
