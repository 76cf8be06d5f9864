// The host-hook path of the four commands. The cells are filled once per process,
// so this lives in a program of its own.
#include <gtest/gtest.h>

#include "core/application.h"
#include "core/biometric_store.h"
#include "core/host_hooks.h"
#include "support/biometric_doubles.h"
#include "support/test_support.h"

namespace quorlane {
namespace {

// Every hook appends what it was called with, so the end of the test can check the exact calls and
// their order.
std::vector<std::string> g_calls;

const char* hook_load(const char* wallet) {
  g_calls.push_back(std::string("load ") + wallet);
  // A null return for wallet none becomes a JSON null.
  if (std::string_view(wallet) == "none") return nullptr;
  // The 0xff byte is not valid UTF-8; the load expectation below shows it reaching the page as
  // U+FFFD.
  return "pass\xff"
         "word";
}
bool hook_save(const char* wallet, const char* pw) {
  g_calls.push_back(std::string("save ") + wallet + " " + pw);
  // Save reports success only for the wallet named ok.
  return std::string_view(wallet) == "ok";
}
void hook_delete(const char* wallet) { g_calls.push_back(std::string("delete ") + wallet); }
bool hook_available() { return true; }

TEST(BiometricHooks, FilledCellsReplaceTheStore) {
  testing::TempDir home;
  testing::FakePlatform fakes;
  // The fake fingerprint reports unavailable, so the true answer below can only have come from the
  // hook.
  fakes.fingerprint->is_available = false;
  ThreadPoolRuntime runtime;
  Application app(testing::test_context(home.path()), Settings{});
  app.runtime = &runtime;
  biometric::register_biometric_commands(app.commands, fakes.platform());

  ASSERT_TRUE(hooks::BIOMETRIC_LOAD.set(hook_load));
  ASSERT_TRUE(hooks::BIOMETRIC_SAVE.set(hook_save));
  ASSERT_TRUE(hooks::BIOMETRIC_DELETE.set(hook_delete));
  ASSERT_TRUE(hooks::BIOMETRIC_AVAILABLE.set(hook_available));

  using testing::invoke;
  EXPECT_EQ(*invoke(app, "biometric_available", Json::object()), Json(true));
  EXPECT_EQ(*invoke(app, "biometric_load", {{"wallet", "w"}}), Json("pass\xef\xbf\xbdword"));
  EXPECT_EQ(*invoke(app, "biometric_load", {{"wallet", "none"}}), Json(nullptr));
  EXPECT_EQ(*invoke(app, "biometric_save", {{"wallet", "ok"}, {"passphrase", "p"}}), Json(true));
  EXPECT_EQ(*invoke(app, "biometric_save", {{"wallet", "no"}, {"passphrase", "p"}}), Json(false));
  EXPECT_EQ(*invoke(app, "biometric_delete", {{"wallet", "w"}}), Json(nullptr));

  // A NUL inside a text stops the call before the hook sees it.
  const std::string nul("a\0b", 3);
  struct Case {
    const char* cmd;
    Json args;
    const char* error;
  };
  // The positions count into the text sent: the NUL of a\0b is at 1, and the NUL of xya\0b is at
  // 3.
  const std::vector<Case> cases = {
      {"biometric_load", {{"wallet", nul}}, "nul byte found in provided data at position: 1"},
      {"biometric_save",
       {{"wallet", "ok"}, {"passphrase", "xy" + nul}},
       "nul byte found in provided data at position: 3"},
      {"biometric_delete", {{"wallet", nul}}, "nul byte found in provided data at position: 1"},
  };
  for (const auto& c : cases) {
    auto r = invoke(app, c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error(), c.error);
  }
  // No entry comes from the three refused calls, so the hooks never saw them.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"load w", "load none", "save ok p", "save no p", "delete w"}));
  // The fake secret store and fingerprint stayed untouched, so the hooks replaced them for all
  // four commands.
  EXPECT_EQ(fakes.secrets->stores + fakes.secrets->finds + fakes.secrets->deletes, 0);
  EXPECT_EQ(fakes.fingerprint->verifies, 0);
}

}  // namespace
}  // namespace quorlane
