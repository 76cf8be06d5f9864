// The settings file: the strict reader, the byte-exact writer, atomic saves and the
// small helpers other modules use to reach the node.
#include "core/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "support/test_support.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Builds a record where every field differs from its default and includes quote and backslash
// escapes, multi-byte UTF-8 and the largest 32-bit thread count. Equality checks and the golden
// bytes therefore cover each field and each escape path.
Settings full_record() {
  Settings s;
  s.host = "node.local";
  s.port = 4000;
  s.apiKey = "k\"ey\\";
  s.proxySetupDone = true;
  s.proxyEnabled = true;
  s.minerAddress = "qln1qé✓";
  s.miningEnabled = true;
  // 4294967295 is 2^32 - 1, the top of the accepted range; the reader table expects 4294967296 to
  // be refused.
  s.minerThreads = 4294967295u;
  s.approvedOrigins = {"https://a.example", "chrome-extension://ü"};
  return s;
}

// Nests empty arrays depth levels deep. For example, deep(2) is "[[]]" and deep(0) is the empty
// string.
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each case writes one file, or none, into a fresh directory and compares what load_settings
// returns. Any refused file yields the default Settings as a whole and never a partial record. A
// duplicate host key, for instance, reads as defaults and not as host "b".
TEST(SettingsReader, TableOfFiles) {
  Settings proxy_done;
  proxy_done.proxySetupDone = true;
  Settings hosted;
  hosted.host = "h";
  hosted.port = 1;
  Settings everything = full_record();

  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    // What load_settings must return; for every refused file this is the default-constructed
    // Settings.
    Settings expected;
  };
  const Settings defaults;
  // The reader accepts either an object or a positional array and ignores unknown keys with any
  // value. It refuses the whole file on a duplicate key at any depth, a wrong type, or a value out
  // of range. It also refuses a byte-order mark, invalid UTF-8, and any trailing content, even
  // after a NUL. Nesting is refused past 64 levels counting the enclosing object, so "{x:" plus
  // deep(63) reads but deep(64) does not.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, defaults},
      {"empty object", "{}", defaults},
      {"unknown key ignored", R"({"theme":"dark","host":"h","port":1})", hosted},
      {"unknown key with odd value", R"({"x":[1,{"y":null}],"proxySetupDone":true})", proxy_done},
      {"duplicate key", R"({"host":"a","host":"b"})", defaults},
      {"repeat inside an unknown key's value", R"({"x":{"k":1,"k":2},"proxySetupDone":true})", proxy_done},
      {"repeat deeper under an unknown key", R"({"x":[{"a":{"k":1,"k":2}}],"proxySetupDone":true})",
       proxy_done},
      {"known key repeated after an unknown one", R"({"x":{"host":1},"host":"a","host":"b"})", defaults},
      {"minerThreads -1", R"({"minerThreads":-1,"proxySetupDone":true})", defaults},
      {"minerThreads 2.5", R"({"minerThreads":2.5})", defaults},
      {"minerThreads 2^32", R"({"minerThreads":4294967296})", defaults},
      {"port 65536", R"({"port":65536})", defaults},
      {"string for boolean", R"({"miningEnabled":"yes"})", defaults},
      {"origins null", R"({"approvedOrigins":null,"proxySetupDone":true})", defaults},
      {"origins with a number", R"({"approvedOrigins":[1]})", defaults},
      {"null host reads absent", R"({"host":null,"port":1})",
       [] {
         // A null host counts as absent, so only port differs from the defaults.
         Settings s;
         s.port = 1;
         return s;
       }()},
      {"array of two booleans", "[true,false]", defaults},
      {"array short", "[null,null,null,true]", proxy_done},
      {"array full",
       R"(["node.local",4000,"k\"ey\\",true,true,"qln1qé✓",true,4294967295,["https://a.example","chrome-extension://ü"]])",
       everything},
      {"array too long", "[null,null,null,false,false,null,false,0,[],1]", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"proxySetupDone\":true}", defaults},
      {"trailing text", "{\"proxySetupDone\":true} x", defaults},
      {"two values", "{} {}", defaults},
      {"text after a NUL", std::string("{\"proxySetupDone\":true}\0{\"x\"", 28), defaults},
      {"NUL alone after the value", std::string("{\"proxySetupDone\":true}\0", 24), defaults},
      {"surrounding whitespace", " \n\t{\"proxySetupDone\":true}\r\n ", proxy_done},
      {"invalid UTF-8", "{\"host\":\"\xC3\x28\"}", defaults},
      {"invalid UTF-8 outside strings", "{\"proxySetupDone\":true}\xFF", defaults},
      {"top-level string", "\"settings\"", defaults},
      {"top-level number", "3", defaults},
      {"empty file", "", defaults},
      {"unknown key nested to the bound", "{\"x\":" + deep(63) + ",\"proxySetupDone\":true}", proxy_done},
      // Refused like any other file that does not read, before anything copies it.
      {"unknown key nested past the bound", "{\"x\":" + deep(64) + ",\"proxySetupDone\":true}", defaults},
      {"nested 70,000 deep", deep(70000), defaults},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::path base = home.path() / ".quorlane";
    // For the nullopt case no file is written, so the reader finds a directory without
    // settings.json.
    if (c.file) write_text(base / "settings.json", *c.file);
    // c.name labels the failing case in the assertion output.
    EXPECT_EQ(load_settings(base), c.expected) << c.name;
  }
  // parse_settings exposes the error text that load_settings hides behind its defaults; one level
  // past the bound is enough to trigger it.
  EXPECT_EQ(parse_settings("{\"x\":" + deep(64) + "}").error(),
            "settings file is nested deeper than 64 levels");
}

// load_settings creates the directory, including the missing parent "a", with mode 0700. A later
// call narrows an existing 0755 directory back to 0700.
TEST(SettingsReader, CreatesPrivateDirectory) {
  TempDir home;
  fs::path base = home.path() / "a" / ".quorlane";
  (void)load_settings(base);
  struct stat st {};
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  // Masking with 0777 compares only the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing, too open directory is tightened.
  ::chmod(base.c_str(), 0755);
  (void)load_settings(base);
  ::stat(base.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Pins the exact bytes: two-space indent, no trailing newline, and unset host, port, apiKey and
// minerAddress omitted rather than written as null. The three booleans, minerThreads and
// approvedOrigins are always written. An empty origin list stays on one line as [], while a
// non-empty one puts each entry on its own line.
TEST(SettingsWriter, GoldenBytes) {
  EXPECT_EQ(serialize_settings(Settings{}),
            "{\n"
            "  \"proxySetupDone\": false,\n"
            "  \"proxyEnabled\": false,\n"
            "  \"miningEnabled\": false,\n"
            "  \"minerThreads\": 0,\n"
            "  \"approvedOrigins\": []\n"
            "}");
  Settings s = full_record();
  s.host = "tab\there\x01";
  EXPECT_EQ(serialize_settings(s),
            "{\n"
            "  \"host\": \"tab\\there\\u0001\",\n"
            "  \"port\": 4000,\n"
            "  \"apiKey\": \"k\\\"ey\\\\\",\n"
            "  \"proxySetupDone\": true,\n"
            "  \"proxyEnabled\": true,\n"
            "  \"minerAddress\": \"qln1qé✓\",\n"
            "  \"miningEnabled\": true,\n"
            "  \"minerThreads\": 4294967295,\n"
            "  \"approvedOrigins\": [\n"
            "    \"https://a.example\",\n"
            "    \"chrome-extension://ü\"\n"
            "  ]\n"
            "}");
}

// A save must read back equal and match serialize_settings byte for byte. It must also leave the
// file at mode 0600 and leave no second regular file in the directory.
TEST(SettingsWriter, SaveThenLoadRoundTripsWithPrivateModes) {
  TempDir home;
  fs::path base = home.path() / ".quorlane";
  Settings s = full_record();
  ASSERT_TRUE(save_settings(base, s));
  EXPECT_EQ(load_settings(base), s);
  EXPECT_EQ(read_text(base / "settings.json"), serialize_settings(s));
  struct stat st {};
  ::stat((base / "settings.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int files = 0;
  // Counts regular files only; a subdirectory would not be counted.
  for (auto& e : fs::directory_iterator(base)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// fork runs the save in a child whose before_rename hook SIGKILLs it. The parent then checks that
// both the old bytes and the old record survived.
TEST(SettingsWriter, InterruptedSaveLeavesPreviousFile) {
  TempDir home;
  fs::path base = home.path() / ".quorlane";
  Settings before;
  before.approvedOrigins = {"https://kept.example"};
  ASSERT_TRUE(save_settings(base, before));
  const std::string old_bytes = read_text(base / "settings.json");

  // The process dies after the new data is written but before it replaces the file.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Child only: _exit is reached just if the hook never fired, and the parent's WIFSIGNALED check
  // then fails.
  if (pid == 0) {
    Settings after = full_record();
    SaveHooks hooks;
    // before_rename runs after the new data is on disk and before the rename onto settings.json,
    // which is the window the kill must hit.
    hooks.before_rename = [] { ::raise(SIGKILL); };
    (void)save_settings(base, after, hooks);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Confirms the child died by signal, so the later checks test an interrupted save rather than a
  // completed one.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_text(base / "settings.json"), old_bytes);
  EXPECT_EQ(load_settings(base), before);
}

// A file that fails to parse reads as defaults and is left in place by loading. The first save
// moves its bytes to settings.json.bad, and a later save over a good file leaves that copy
// unchanged.
TEST(SettingsWriter, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  TempDir home;
  fs::path base = home.path() / ".quorlane";
  const std::string broken = "{\"apiKey\": \"secret\", oops}";
  write_text(base / "settings.json", broken);
  EXPECT_EQ(load_settings(base), Settings{});
  // Reading alone leaves it where it is.
  EXPECT_EQ(read_text(base / "settings.json"), broken);
  ASSERT_TRUE(save_settings(base, Settings{}));
  EXPECT_EQ(read_text(base / "settings.json.bad"), broken);
  // A later save of a good file does not touch the kept copy.
  Settings s;
  s.proxyEnabled = true;
  ASSERT_TRUE(save_settings(base, s));
  EXPECT_EQ(read_text(base / "settings.json.bad"), broken);
}

TEST(SettingsWriter, FailedSaveReportsTheError) {
  TempDir home;
  fs::path base = home.path() / ".quorlane";
  // settings.json as a non-empty directory cannot be replaced by a file.
  fs::create_directories(base / "settings.json" / "x");
  // save_settings reports failure through a Status that converts to false and carries a non-empty
  // error text.
  Status st = save_settings(base, Settings{});
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
}

// Names match case-sensitively: any name not listed, including "Main", "Testnet" and the empty
// string, gets the same pair as "main".
TEST(NetworkPorts, Table) {
  using P = std::pair<std::uint16_t, std::uint16_t>;
  EXPECT_EQ(network_ports("main"), P(32869, 32870));
  EXPECT_EQ(network_ports("testnet"), P(42869, 42870));
  EXPECT_EQ(network_ports("regtest"), P(52869, 52870));
  EXPECT_EQ(network_ports("simnet"), P(62869, 62870));
  EXPECT_EQ(network_ports("Main"), P(32869, 32870));
  EXPECT_EQ(network_ports(""), P(32869, 32870));
  EXPECT_EQ(network_ports("Testnet"), P(32869, 32870));
}

TEST(ApiKey, SettingsThenCookie) {
  TempDir home;
  fs::path base = home.path() / ".quorlane";
  // The main network's cookie sits directly under qnd-data; other networks use a subdirectory
  // named after the network.
  EXPECT_EQ(cookie_path_for(base, "main"), base / "qnd-data" / ".cookie");
  EXPECT_EQ(cookie_path_for(base, "regtest"), base / "qnd-data" / "regtest" / ".cookie");

  // get_api_key returns s.apiKey verbatim whenever it is set, spaces included, without reading the
  // cookie. Otherwise it returns the cookie with surrounding whitespace trimmed, and nullopt for a
  // missing or whitespace-only cookie.
  Settings s;
  EXPECT_EQ(get_api_key(base, s), std::nullopt);  // no cookie yet
  // The trailing newline is trimmed from the returned key.
  write_text(base / "qnd-data" / ".cookie", "abc123\n");
  EXPECT_EQ(get_api_key(base, s), "abc123");
  write_text(base / "qnd-data" / ".cookie", " \n\t");
  EXPECT_EQ(get_api_key(base, s), std::nullopt);
  s.apiKey = "";
  EXPECT_EQ(get_api_key(base, s), "");  // present but empty wins; the cookie is not read
  s.apiKey = " spaced ";
  EXPECT_EQ(get_api_key(base, s), " spaced ");
}

// The bridge asks for the main network's cookie by its settings directory: the
// file under it, and under another directory that one's.
TEST(ApiKey, TheMainCookieIsReadUnderTheDirectoryAskedFor) {
  // read_main takes a settings directory and reads qnd-data/.cookie under it. Keys for two
  // directories never mix, the regtest cookie is never picked up, and a rewrite shows on the next
  // read.
  TempDir one, two;
  CookieKeyCache cache;
  EXPECT_EQ(cache.read_main(one.path()), std::nullopt);
  write_text(one.path() / "qnd-data" / ".cookie", "key-one\n");
  write_text(two.path() / "qnd-data" / ".cookie", "key-two\n");
  write_text(two.path() / "qnd-data" / "regtest" / ".cookie", "key-regtest\n");
  EXPECT_EQ(cache.read_main(one.path()), "key-one");
  EXPECT_EQ(cache.read_main(two.path()), "key-two");
  write_text(one.path() / "qnd-data" / ".cookie", "key-new\n");
  EXPECT_EQ(cache.read_main(one.path()), "key-new");
}

// The bridge's cookie reader keeps the key between calls; whatever happens to the
// file, each read gives what the file holds at that moment.
TEST(ApiKey, TheKeptCookieKeyFollowsEveryChangeOfTheFile) {
  // One cache sees every step in order, and each change is followed by a read that must give the
  // file's current content.
  TempDir home;
  const fs::path cookie = home.path() / ".cookie";
  CookieKeyCache cache;
  // A read is kept once the file's times are a second old: reads it twice then.
  auto settle = [&] {
    ASSERT_TRUE(fs::exists(cookie));
    // Waits until the file's times are older than 1050 ms, past the one-second threshold, so the
    // read that follows is one the cache may keep.
    ASSERT_TRUE(testing::wait_for_file_times_older_than(cookie, std::chrono::milliseconds(1050)));
    (void)cache.read(cookie);
  };
  // Renamed over the old file, with the old file's times.
  auto replace = [&](const std::string& text) {
    struct stat st {};
    ASSERT_EQ(::stat(cookie.c_str(), &st), 0);
    const fs::path temp = home.path() / ".cookie.new";
    write_text(temp, text);
    // Copies the old file's access and modification times onto the new file before the rename, so
    // the times alone cannot reveal the change; the step still expects the new key.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
    fs::rename(temp, cookie);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> key;
  };
  // Covers a same-length rewrite within the same second and a rewrite after the key was kept. It
  // also covers a replacement keeping the old times, a blanked file, and removal; every one must
  // show at the very next read.
  const Step steps[] = {
      {"no file", [] {}, std::nullopt},
      {"written", [&] { write_text(cookie, "key-aaaa\n"); }, "key-aaaa"},
      {"rewritten in place at once, same length", [&] { write_text(cookie, "key-bbbb\n"); }, "key-bbbb"},
      {"unchanged, kept", [&] { settle(); }, "key-bbbb"},
      {"kept, then rewritten in place, same length", [&] { write_text(cookie, "key-cccc\n"); }, "key-cccc"},
      {"kept, then replaced with the same times",
       [&] {
         settle();
         replace("key-dddd\n");
       },
       "key-dddd"},
      {"kept, then blanked",
       [&] {
         settle();
         write_text(cookie, " \n\t");
       },
       std::nullopt},
      {"written again", [&] { write_text(cookie, " key-eeee "); }, "key-eeee"},
      {"kept, then removed",
       [&] {
         settle();
         fs::remove(cookie);
       },
       std::nullopt},
  };
  for (const Step& step : steps) {
    step.change();
    // step.what names the failing step in the assertion output.
    EXPECT_EQ(cache.read(cookie), step.key) << step.what;
  }
}

}  // namespace
}  // namespace quorlane
