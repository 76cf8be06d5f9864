// Headless Chromium, set up only through the PAC file and a temporary NSS
// database that trusts the local authority, reaches a blockchain name over
// HTTPS; a name whose certificate fails DANE shows the error page, captured
// as a screenshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/net_fixtures.h"
#include "support/test_support.h"

namespace quorlane::testing::net {
namespace {

namespace fs = std::filesystem;

// Gives Chromium a home directory whose NSS database trusts the proxy's local CA; ready() says
// whether that setup worked, and load() runs one headless page load per call.
class Chromium {
 public:
  explicit Chromium(const fs::path& home) : home_(home) {
    fs::create_directories(home_ / ".pki" / "nssdb");
    // The "sql:" prefix selects the SQLite form of the NSS database, which Chromium reads from
    // ~/.pki/nssdb.
    const std::string db = "sql:" + (home_ / ".pki" / "nssdb").string();
    // certutil -N creates the database with an empty password, then -A adds the fixture's CA with
    // trust 'C,,' (a CA for TLS servers); 2>&1 routes errors into out for setup_output.
    auto made =
        run_command("certutil -N -d '" + db + "' --empty-password 2>&1 && certutil -A -d '" + db +
                    "' -t 'C,,' -n quorlane-local -i '" + ProxyFixture::get().ca_file().string() + "' 2>&1");
    // The && chain means a zero exit only when both certutil steps succeeded.
    ready_ = made.exit_code == 0;
    setup_output_ = made.out;
  }
  bool ready() const { return ready_; }
  const std::string& setup_output() const { return setup_output_; }

  // Loads the URL and runs `action` ("--dump-dom" or "--screenshot=...").
  CommandOutput load(const std::string& url, const std::string& action) {
    auto& p = ProxyFixture::get();
    // A fresh profile per call (profile-0, profile-1, ...) keeps cache and decisions from one load
    // out of the next.
    const std::string profile = (home_ / ("profile-" + std::to_string(runs_++))).string();
    // HOME points Chromium at the NSS database built above; timeout 60 bounds a hung browser, and
    // the proxy is only ever given through the PAC URL on the proxy's HTTP port.
    return run_command(
        "HOME='" + home_.string() +
        "' timeout 60 /usr/bin/chromium --headless=new --no-sandbox --disable-gpu " +
        "--disable-quic --no-first-run --disable-background-networking --disable-component-update " +
        "--disable-sync --disable-default-apps --disable-extensions --metrics-recording-only " +
        "--no-pings --disable-domain-reliability --disable-client-side-phishing-detection " +
        "--safebrowsing-disable-auto-update --no-service-autorun --password-store=basic " +
        "--disable-features=OptimizationHints,Translate,MediaRouter,AutofillServerCommunication," +
        "CertificateTransparencyComponentUpdater,PushMessaging,SigninInterceptBubbleV2 " +
        // What Chromium still asks for on its own goes nowhere.
        "--gaia-url=http://127.0.0.1:9 --google-apis-url=http://127.0.0.1:9 " +
        "--component-updater=url-source=http://127.0.0.1:9 " + "--user-data-dir='" + profile +
        "' --window-size=800,600 --virtual-time-budget=3000 " + "--proxy-pac-url=http://127.0.0.1:" +
        std::to_string(p.env->http_port) + "/.quorlane/proxy.pac " + action + " '" + url + "'");
  }

 private:
  fs::path home_;
  bool ready_ = false;
  std::string setup_output_;
  int runs_ = 0;
};

TEST(ProxyChromium, ReachesABlockchainNameAndShowsTheDanePage) {
  if (::access("/usr/bin/chromium", X_OK) != 0) QUORLANE_NEEDS("no /usr/bin/chromium");
  auto& p = ProxyFixture::get();
  TempDir tmp;
  TlsUpstream site(tmp.path() / "site", "127.0.0.2");
  write_text(site.dir() / "index.html",
             "<html><body><h1 id=\"t\">chromium reached the blockchain site</h1></body></html>");
  // qchrome resolves to the site's address, and its _443._tcp TLSA record matches the site's
  // certificate.
  p.dns->set("qchrome", {.a = {"127.0.0.2"}, .cname = {}, .tlsa = {}});
  p.dns->set("_443._tcp.qchrome", {.a = {}, .cname = {}, .tlsa = {site.matching_tlsa()}});
  // Three leading bytes padded with 0x5A to 35 bytes in all: shaped like a record, matching no
  // certificate.
  std::vector<std::uint8_t> wrong{3, 0, 1};
  wrong.resize(35, 0x5A);
  p.dns->set("qchromewrong", {.a = {"127.0.0.2"}, .cname = {}, .tlsa = {}});
  p.dns->set("_443._tcp.qchromewrong", {.a = {}, .cname = {}, .tlsa = {wrong}});

  Chromium browser(tmp.path() / "home");
  ASSERT_TRUE(browser.ready()) << browser.setup_output();
  const std::string port = std::to_string(site.port());

  // --dump-dom prints the final DOM, so the heading text proves the page came through the proxy
  // and its certificate was accepted.
  auto ok = browser.load("https://qchrome:" + port + "/index.html", "--dump-dom");
  EXPECT_NE(ok.out.find("chromium reached the blockchain site"), std::string::npos) << ok.out << ok.err;

  auto page = browser.load("https://qchromewrong:" + port + "/", "--dump-dom");
  // For the mismatching record, the proxy answers with its DANE page, including the "Proceed
  // anyway" link.
  EXPECT_NE(page.out.find("DANE VALIDATION FAILED"), std::string::npos) << page.out << page.err;
  EXPECT_NE(page.out.find("Proceed anyway"), std::string::npos);

  const fs::path shot = tmp.path() / "dane-page.png";
  auto taken = browser.load("https://qchromewrong:" + port + "/", "--screenshot='" + shot.string() + "'");
  ASSERT_TRUE(fs::exists(shot)) << taken.err;
  // A PNG over 1000 bytes rules out an empty or truncated capture.
  EXPECT_GT(fs::file_size(shot), 1000u);
  // Setting QUORLANE_KEEP_SCREENSHOT to a path keeps a copy once the temporary directory is gone.
  if (const char* keep = std::getenv("QUORLANE_KEEP_SCREENSHOT"))
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace quorlane::testing::net
