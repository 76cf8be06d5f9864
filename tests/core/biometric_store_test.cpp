// The passphrase store with doubles for the keyring, the reader and the prompt:
// file layouts, refused names, failed checks, the earlier layout, keyring errors,
// and the commands answering off the main thread one at a time.
#include "core/biometric_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include "core/application.h"
#include "support/biometric_doubles.h"
#include "support/test_support.h"

namespace quorlane {
namespace {
namespace fs = std::filesystem;
namespace bio = biometric;
using interfaces::FingerprintResult;
using testing::FakePlatform;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  // EXPECT rather than ASSERT is used because a fatal gtest assertion can only appear in a
  // function returning void, and this one returns the bytes.
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

// Ciphertext followed by the tag, as an independent reference for the layouts.
Bytes seal(const Bytes& key, const Bytes& nonce, const std::string& plain) {
  // Encrypts with AES-256-GCM under a 32-byte key and a 12-byte nonce. GCM ciphertext is as long
  // as the plaintext, so the 16-byte tag is written straight after it at offset plain.size(), and
  // the final resize trims the spare byte. For "secret" the result is 6 + 16 = 22 bytes.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16 + 1);
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  out.resize(plain.size() + 16);
  return out;
}

// Joins the parts in the order given. The tests build the current layout as nonce then sealed
// bytes, and the earlier layout as key, nonce, sealed bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes read_bytes(const fs::path& p) {
  std::string s = testing::read_text(p);
  return Bytes(s.begin(), s.end());
}

void write_bytes(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  testing::write_text(p, std::string(b.begin(), b.end()));
}

// Keeps only the permission bits, so 0600 and 0700 compare directly whatever the file-type bits
// are.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Each test gets its own temporary home, with the store under .quorlane, and fresh doubles whose
// counters start at zero.
class BiometricStore : public ::testing::Test {
 protected:
  // Every load gives the fingerprint check half a second and a fresh cancel token that nothing
  // here triggers, so a held check cannot stall these tests for long.
  std::optional<std::string> load(const std::string& wallet) {
    return bio::load(base(), platform, wallet, std::chrono::milliseconds(500),
                     std::make_shared<interfaces::CheckCancel>());
  }
  Status save(const std::string& wallet, const std::string& passphrase) {
    return bio::save(base(), platform, wallet, passphrase);
  }
  fs::path base() const { return home.path() / ".quorlane"; }
  fs::path file(const std::string& wallet) const { return bio::bio_path(base(), wallet); }

  TempDir home;
  FakePlatform fakes;
  // Built from fakes, which is declared earlier and so is initialised first; swapping the two
  // members would read a FakePlatform that is not yet constructed.
  bio::BiometricPlatform platform = fakes.platform();
};

TEST_F(BiometricStore, RefusedNamesTouchNothing) {
  // Covers empty, dot, dot-dot, names with a slash, a path climbing upward, and a three-byte name
  // with an embedded NUL. The length argument keeps the NUL, where a plain literal would end the
  // string at it.
  const std::vector<std::string> names = {"", ".", "..", "a/b", "/", "../x", std::string("a\0b", 3)};
  // A file that a refused name could otherwise reach.
  write_bytes(base() / "x", Bytes(40, 1));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto s = save(name, "pw");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "invalid wallet name");
    EXPECT_EQ(load(name), std::nullopt);
    // Delete returns nothing, so only the counters checked below show that it refused quietly too.
    bio::delete_entry(base(), platform, name);
  }
  // No store folder was created, and base/x, which "../x" would reach from inside the store
  // folder, is still there.
  EXPECT_FALSE(fs::exists(bio::store_dir(base())));
  EXPECT_TRUE(fs::exists(base() / "x"));
  // The sum of the three counters shows the keyring saw no call of any kind.
  EXPECT_EQ(fakes.secrets->stores + fakes.secrets->finds + fakes.secrets->deletes, 0);
  EXPECT_EQ(fakes.fingerprint->verifies, 0);
  EXPECT_TRUE(fakes.prompt->shown.empty());
}

TEST_F(BiometricStore, SaveThenLoadGivesThePassphraseBack) {
  // Covers the empty passphrase, multi-byte UTF-8 and 1000 bytes, each saved over the same wallet
  // in turn.
  const std::vector<std::string> passphrases = {"", "correct horse", "pässwörd ✓ 🔑", std::string(1000, 'x')};
  for (const auto& pw : passphrases) {
    // Traces the size rather than the text, which may be long or awkward to print in a failure
    // message.
    SCOPED_TRACE(pw.size());
    ASSERT_TRUE(save("main", pw));
    Bytes bytes = read_bytes(file("main"));
    // Current layout is a 12-byte nonce, ciphertext as long as the passphrase, then a 16-byte tag;
    // "correct horse" gives 12 + 13 + 16 = 41 bytes.
    EXPECT_EQ(bytes.size(), 28 + pw.size());
    const Bytes& key = fakes.secrets->items.at("main");
    ASSERT_EQ(key.size(), 32u);
    // The 32-byte key lives only in the keyring double; finding it as a run of bytes inside the
    // file would mean it was written out.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), key.begin(), key.end()), bytes.end())
        << "key in the file";
    EXPECT_EQ(mode_of(file("main")), 0600u);
    EXPECT_EQ(mode_of(bio::store_dir(base())), 0700u);
    // Each load shows the prompt once and closes it, which the totals after the loop count.
    EXPECT_EQ(load("main"), pw);
  }
  EXPECT_EQ(fakes.prompt->shown, std::vector<std::string>(passphrases.size(), "Unlock wallet"));
  EXPECT_EQ(fakes.prompt->closes, static_cast<int>(passphrases.size()));
  // Nothing but the wallet files is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(bio::store_dir(base())), fs::directory_iterator()), 1);
}

TEST_F(BiometricStore, EverySaveDrawsAFreshKeyAndNonce) {
  ASSERT_TRUE(save("w", "same"));
  Bytes key1 = fakes.secrets->items.at("w"), file1 = read_bytes(file("w"));
  ASSERT_TRUE(save("w", "same"));
  Bytes key2 = fakes.secrets->items.at("w"), file2 = read_bytes(file("w"));
  EXPECT_NE(key1, key2);
  // The first 12 bytes are the nonce, so differing prefixes show a new nonce even for an identical
  // passphrase.
  EXPECT_NE(Bytes(file1.begin(), file1.begin() + 12), Bytes(file2.begin(), file2.begin() + 12));
}

TEST_F(BiometricStore, SaveTightensModesOfAnExistingStore) {
  // The folder and file are created first with looser modes, so save has to tighten existing
  // modes, not just create tight ones.
  fs::create_directories(bio::store_dir(base()));
  ::chmod(bio::store_dir(base()).c_str(), 0755);
  write_bytes(file("w"), Bytes(5, 0));
  ::chmod(file("w").c_str(), 0644);
  ASSERT_TRUE(save("w", "pw"));
  EXPECT_EQ(mode_of(bio::store_dir(base())), 0700u);
  EXPECT_EQ(mode_of(file("w")), 0600u);
}

TEST_F(BiometricStore, NoFileAnswersNullWithoutPrompt) {
  EXPECT_EQ(load("nothing"), std::nullopt);
  // A folder sitting at the entry's path must be treated like a missing file.
  fs::create_directories(file("adir"));  // not a file either
  EXPECT_EQ(load("adir"), std::nullopt);
  EXPECT_EQ(fakes.fingerprint->verifies, 0);
  EXPECT_TRUE(fakes.prompt->shown.empty());
  // With no file, the load consults neither the reader, nor the prompt, nor the keyring.
  EXPECT_EQ(fakes.secrets->finds, 0);
}

TEST_F(BiometricStore, AFailedCheckKeepsFileAndKeyAndNeverReadsTheKey) {
  ASSERT_TRUE(save("w", "pw"));
  const Bytes before = read_bytes(file("w"));
  for (auto r : {FingerprintResult::cancelled, FingerprintResult::no_match, FingerprintResult::failed}) {
    fakes.fingerprint->result = r;
    EXPECT_EQ(load("w"), std::nullopt);
  }
  // The keyring is looked up only after a match, so three failed checks leave finds at zero.
  EXPECT_EQ(fakes.secrets->finds, 0);
  EXPECT_EQ(read_bytes(file("w")), before);
  EXPECT_TRUE(fakes.secrets->items.count("w"));
  // The prompt is closed after every failed check, once for each of the three.
  EXPECT_EQ(fakes.prompt->closes, 3);
  fakes.fingerprint->result = FingerprintResult::match;
  // Switching back to a match shows the entry survived the failures intact.
  EXPECT_EQ(load("w"), "pw");
}

TEST_F(BiometricStore, BadFilesLoadAsNull) {
  const Bytes key = random_bytes(32), nonce = random_bytes(12);
  const Bytes sealed = seal(key, nonce, "secret");
  Bytes bad_tag = concat({nonce, sealed});
  bad_tag.back() ^= 1;
  Bytes earlier_bad_tag = concat({key, nonce, sealed});
  // The earlier layout is a 32-byte key, a 12-byte nonce, then the sealed data, so index 40 is
  // byte 8 of the nonce; decrypting with that nonce cannot match the tag.
  earlier_bad_tag[40] ^= 1;
  // Sealed correctly under the right key and nonce, so that case can only fail on the decoded
  // text.
  const std::string not_utf8("\xff\xfe", 2);
  struct Case {
    const char* name;
    std::optional<Bytes> keyring;  // nullopt: no item (the earlier layout)
    Bytes file;
  };
  // 27 bytes is one short of the 28 an empty passphrase needs (12 nonce + 16 tag), and 59 is one
  // short of the earlier layout's 60. The last case is a valid current file whose keyring item is
  // missing.
  const std::vector<Case> cases = {
      {"current, 27 bytes", key, Bytes(27, 7)},
      {"current, tag flipped", key, bad_tag},
      {"current, wrong key", random_bytes(32), concat({nonce, sealed})},
      {"current, short keyring item", Bytes(16, 1), concat({nonce, sealed})},
      {"current, not UTF-8", key, concat({nonce, seal(key, nonce, not_utf8)})},
      {"earlier, 59 bytes", std::nullopt, Bytes(59, 7)},
      {"earlier, tag mismatch", std::nullopt, earlier_bad_tag},
      {"earlier, 28-byte current file without its key", std::nullopt, concat({nonce, seal(key, nonce, "")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first keeps one case's keyring item from leaking into the next.
    fakes.secrets->items.clear();
    if (c.keyring) fakes.secrets->items["w"] = *c.keyring;
    write_bytes(file("w"), c.file);
    EXPECT_EQ(load("w"), std::nullopt);
    // A failed load must leave the file byte for byte as it was written, with no rewrite.
    EXPECT_EQ(read_bytes(file("w")), c.file);
  }
  // The same file with its key loads: the cases above fail for their stated reason.
  fakes.secrets->items["w"] = key;
  write_bytes(file("w"), concat({nonce, sealed}));
  EXPECT_EQ(load("w"), "secret");
}

TEST_F(BiometricStore, KeyringErrorOnLookupAnswersNullAndKeepsTheFile) {
  ASSERT_TRUE(save("w", "pw"));
  const Bytes before = read_bytes(file("w"));
  fakes.secrets->find_error = "keyring lookup failed: locked";
  EXPECT_EQ(load("w"), std::nullopt);
  EXPECT_EQ(read_bytes(file("w")), before);
  // stores stays at the single one from save, so a lookup error leads to no new key.
  EXPECT_EQ(fakes.secrets->stores, 1);
}

TEST_F(BiometricStore, EarlierLayoutIsReadAndRewritten) {
  // pw is copied from each literal; the empty case checks that the rewrite also works with no
  // ciphertext at all.
  for (const std::string pw : {"old passphrase", ""}) {
    SCOPED_TRACE(pw);
    // With no keyring item for the wallet, these tests treat the file as the earlier layout.
    fakes.secrets->items.clear();
    const Bytes key = random_bytes(32), nonce = random_bytes(12);
    write_bytes(file("old"), concat({key, nonce, seal(key, nonce, pw)}));
    // 32 + 12 + 16 = 60 bytes plus the passphrase, for example 74 for "old passphrase".
    ASSERT_EQ(read_bytes(file("old")).size(), 60 + pw.size());
    EXPECT_EQ(load("old"), pw);
    // After the load the file is in the current layout, 32 bytes shorter because the embedded key
    // is gone.
    EXPECT_EQ(read_bytes(file("old")).size(), 28 + pw.size());
    ASSERT_TRUE(fakes.secrets->items.count("old"));
    // The rewrite stores a fresh key, not the one the old file carried.
    EXPECT_NE(fakes.secrets->items.at("old"), key);
    EXPECT_EQ(mode_of(file("old")), 0600u);
    // A second load reads the rewritten file, so the rewrite is itself loadable.
    EXPECT_EQ(load("old"), pw);
  }
}

TEST_F(BiometricStore, KeyringErrorOnSaveWritesNoFile) {
  ASSERT_TRUE(save("kept", "first"));
  const Bytes before = read_bytes(file("kept"));
  const Bytes key_before = fakes.secrets->items.at("kept");
  fakes.secrets->store_error = "keyring store failed: the collection is locked";
  // Both an existing wallet and a new one must fail with the keyring's own text.
  for (const std::string wallet : {"kept", "new"}) {
    auto s = save(wallet, "second");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "keyring store failed: the collection is locked");
  }
  // A failed keyring store leaves no file for the new wallet and the old bytes for the kept one.
  EXPECT_FALSE(fs::exists(file("new")));
  EXPECT_EQ(read_bytes(file("kept")), before);
  // Cleared before the key comparison and the load, so neither runs into the set error.
  fakes.secrets->store_error.reset();
  EXPECT_EQ(fakes.secrets->items.at("kept"), key_before);
  EXPECT_EQ(load("kept"), "first");
  // A single entry shows the failed saves left no stray files in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(bio::store_dir(base())), fs::directory_iterator()), 1);
}

TEST_F(BiometricStore, StoreFolderThatCannotBeMade) {
  write_bytes(base() / "biometric", Bytes(3, 0));  // a file where the folder belongs
  auto s = save("w", "pw");
  ASSERT_FALSE(s);
  // rfind starting at position 0 can only match at the start, so this checks that the error begins
  // with the prefix.
  EXPECT_EQ(s.error().rfind("create biometric dir: ", 0), 0u) << s.error();
  // No key was stored, so the folder failure leaves no keyring item without a file.
  EXPECT_EQ(fakes.secrets->stores, 0);
}

TEST_F(BiometricStore, DeleteRemovesFileAndItemAndIgnoresMissingOnes) {
  ASSERT_TRUE(save("w", "pw"));
  bio::delete_entry(base(), platform, "w");
  EXPECT_FALSE(fs::exists(file("w")));
  EXPECT_FALSE(fakes.secrets->items.count("w"));
  bio::delete_entry(base(), platform, "w");
  bio::delete_entry(base(), platform, "never");
  // All three calls reached the keyring, including the two with nothing left to remove.
  EXPECT_EQ(fakes.secrets->deletes, 3);
}

// ---- The commands ----

class BiometricCommands : public ::testing::Test {
 protected:
  // Registers the commands against the fakes' platform with a 1.5 s check limit, which a later
  // test reads back from the reader double.
  BiometricCommands() {
    app.runtime = &runtime;
    app.ctx.timings.fingerprint_timeout = std::chrono::milliseconds(1500);
    bio::register_biometric_commands(app.commands, fakes.platform());
  }
  // Starts a command and hands back its answer slot, without waiting.
  struct Pending {
    // The reply runs on a pool thread while the test reads from its own, so result is guarded by
    // m.
    std::mutex m;
    std::optional<CommandResult> result;
    std::optional<CommandResult> get() {
      std::lock_guard g(m);
      return result;
    }
  };
  // invoke_handler returns as soon as the command is dispatched. The Reply lambda holds p by
  // shared pointer, so the slot outlives this call.
  std::shared_ptr<Pending> start(const std::string& name, const Json& args) {
    auto p = std::make_shared<Pending>();
    Reply reply([p](CommandResult r) {
      std::lock_guard g(p->m);
      p->result.emplace(std::move(r));
    });
    EXPECT_TRUE(invoke_handler(app, name, args, reply));
    return p;
  }
  // Unlike start, this waits for the answer.
  CommandResult call(const std::string& name, const Json& args) { return testing::invoke(app, name, args); }
  fs::path file(const std::string& wallet) const { return bio::bio_path(app.ctx.base_dir, wallet); }

  TempDir home;
  FakePlatform fakes;
  ThreadPoolRuntime runtime;
  Application app{testing::test_context(home.path()), Settings{}};
};

TEST_F(BiometricCommands, AvailableNeedsReaderAndKeyring) {
  struct Case {
    bool reader, keyring, expected;
  };
  // Only the first case, with both reader and keyring available, should answer true.
  for (auto c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false},
                 Case{false, false, false}}) {
    fakes.fingerprint->is_available = c.reader;
    fakes.secrets->is_available = c.keyring;
    auto r = call("biometric_available", Json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(c.expected));
  }
}

TEST_F(BiometricCommands, AnswersAsThePageReceivesThem) {
  auto saved = call("biometric_save", {{"wallet", "w"}, {"passphrase", "pw"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, Json(true));
  EXPECT_EQ(*call("biometric_load", {{"wallet", "w"}}), Json("pw"));
  // A wallet never saved answers null, not an error.
  EXPECT_EQ(*call("biometric_load", {{"wallet", "other"}}), Json(nullptr));
  // The configured limit reaches the reader unchanged.
  EXPECT_EQ(fakes.fingerprint->last_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(*call("biometric_delete", {{"wallet", "w"}}), Json(nullptr));
  // Deleting an entry that is already gone still succeeds with null.
  EXPECT_EQ(*call("biometric_delete", {{"wallet", "w"}}), Json(nullptr));
  EXPECT_EQ(*call("biometric_load", {{"wallet", "w"}}), Json(nullptr));

  // A refused name comes back as a command error carrying the store's text.
  auto refused = call("biometric_save", {{"wallet", ".."}, {"passphrase", "pw"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid wallet name");

  fakes.secrets->store_error = "keyring store failed: no";
  auto failed = call("biometric_save", {{"wallet", "w"}, {"passphrase", "pw"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "keyring store failed: no");
}

TEST_F(BiometricCommands, ArgumentErrors) {
  struct Case {
    const char* cmd;
    Json args;
    const char* error;
  };
  // The first two cases lack a required key; the last two give the wrong type, including null for
  // a required string.
  const std::vector<Case> cases = {
      {"biometric_load", Json::object(),
       "invalid args `wallet` for command `biometric_load`: command biometric_load missing required key "
       "wallet"},
      {"biometric_save",
       {{"wallet", "w"}},
       "invalid args `passphrase` for command `biometric_save`: command biometric_save missing required key "
       "passphrase"},
      {"biometric_save",
       {{"wallet", 1}, {"passphrase", "p"}},
       "invalid args `wallet` for command `biometric_save`: invalid type: integer `1`, expected a string"},
      {"biometric_delete",
       {{"wallet", nullptr}},
       "invalid args `wallet` for command `biometric_delete`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error(), c.error);
  }
  // No argument error reaches the keyring.
  EXPECT_EQ(fakes.secrets->stores + fakes.secrets->deletes, 0);
}

TEST_F(BiometricCommands, AWaitingCheckHoldsNothingButTheStoreQueue) {
  ASSERT_TRUE(call("biometric_save", {{"wallet", "w"}, {"passphrase", "pw"}}));
  // With hold set, the reader double waits until it is released or cancelled.
  fakes.fingerprint->hold = true;
  auto load = start("biometric_load", {{"wallet", "w"}});
  // The dispatch has returned while the check waits.
  ASSERT_TRUE(testing::wait_until([&] { return fakes.fingerprint->is_waiting(); }));
  EXPECT_FALSE(load->get());
  // The next operation waits its turn behind the check.
  auto del = start("biometric_delete", {{"wallet", "w"}});
  // Started last, so under one-at-a-time order it answers only after the load and the delete.
  auto avail = start("biometric_available", Json::object());
  // The delete is still queued, and the file is still there.
  EXPECT_FALSE(del->get());
  EXPECT_TRUE(fs::exists(file("w")));

  fakes.prompt->press_cancel();
  // Waiting on the last command is enough, because both earlier ones have answered by then.
  ASSERT_TRUE(testing::wait_until([&] { return avail->get().has_value(); }));
  ASSERT_TRUE(load->get() && *load->get());
  EXPECT_EQ(load->get()->value(), Json(nullptr));
  EXPECT_EQ(del->get()->value(), Json(nullptr));
  EXPECT_FALSE(fs::exists(file("w")));
  // A cancelled check never reads the key.
  EXPECT_EQ(fakes.secrets->finds, 0);
}

TEST_F(BiometricCommands, ACheckThatMatchesWhileWaitingAnswersThePassphrase) {
  ASSERT_TRUE(call("biometric_save", {{"wallet", "w"}, {"passphrase", "pw"}}));
  fakes.fingerprint->hold = true;
  auto load = start("biometric_load", {{"wallet", "w"}});
  ASSERT_TRUE(testing::wait_until([&] { return fakes.fingerprint->is_waiting(); }));
  fakes.fingerprint->release(FingerprintResult::match);
  ASSERT_TRUE(testing::wait_until([&] { return load->get().has_value(); }));
  EXPECT_EQ(load->get()->value(), Json("pw"));
}

TEST_F(BiometricCommands, ACheckNobodyAnswersGivesUpAtTheTimeLimit) {
  // The held reader never answers, so only this short limit can end the check.
  app.ctx.timings.fingerprint_timeout = std::chrono::milliseconds(200);
  ASSERT_TRUE(call("biometric_save", {{"wallet", "w"}, {"passphrase", "pw"}}));
  fakes.fingerprint->hold = true;
  auto t0 = std::chrono::steady_clock::now();
  auto r = call("biometric_load", {{"wallet", "w"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(nullptr));
  // Well under 3 s with a 200 ms limit; the prompt was closed once and the file kept.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(fakes.prompt->closes, 1);
  EXPECT_TRUE(fs::exists(file("w")));
}

TEST(BiometricShutdown, ClosingTheCommandsEndsAWaitingCheck) {
  TempDir home;
  FakePlatform fakes;
  fakes.fingerprint->hold = true;
  auto app = std::make_unique<Application>(testing::test_context(home.path()), Settings{});
  // A 60 s limit is far beyond the 5 s bound below, so only shutdown can end the check within that
  // bound.
  app->ctx.timings.fingerprint_timeout = std::chrono::seconds(60);
  bio::register_biometric_commands(app->commands, fakes.platform());
  ASSERT_TRUE(
      bio::save(app->ctx.base_dir, *std::make_unique<bio::BiometricPlatform>(fakes.platform()), "w", "pw"));
  // The answer is discarded; only how long shutdown takes matters here.
  Reply reply([](CommandResult) {});
  ASSERT_TRUE(invoke_handler(*app, "biometric_load", {{"wallet", "w"}}, reply));
  ASSERT_TRUE(testing::wait_until([&] { return fakes.fingerprint->is_waiting(); }));
  auto t0 = std::chrono::steady_clock::now();
  // Destroying the application must end the held check.
  app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quorlane
