// A wallet's file in the fingerprint-protected passphrase store, as load reads
// it after a check that passes. The first byte picks the case: bit 0, the
// keyring holds the wallet's key (the current layout: nonce, ciphertext, tag)
// or not (the earlier layout, with the key in front); bit 1, the rest is the
// file as found, or a passphrase sealed properly in that layout. A sealed
// passphrase comes back exactly when it is UTF-8 (and the earlier layout is
// stored again in the current one); a file as found never comes back unless
// it opens, and then as UTF-8.
#include <openssl/evp.h>

#include <fstream>
#include <map>

#include "core/biometric_store.h"
#include "fuzz_support.h"
#include "util/ssl_ptr.h"
#include "util/utf8.h"

using namespace quorlane;
namespace bio = quorlane::biometric;
namespace fs = std::filesystem;

namespace {

class MemorySecrets final : public interfaces::SecretStore {
 public:
  bool available() override { return true; }
  Status store_key(std::string_view wallet, const std::vector<std::uint8_t>& key) override {
    keys[std::string(wallet)] = key;
    return {};
  }
  interfaces::KeyLookup find_key(std::string_view wallet) override {
    auto it = keys.find(std::string(wallet));
    return it == keys.end() ? interfaces::KeyLookup::not_found() : interfaces::KeyLookup::found(it->second);
  }
  Status delete_key(std::string_view wallet) override {
    keys.erase(std::string(wallet));
    return {};
  }
  std::map<std::string, std::vector<std::uint8_t>> keys;
};

class AlwaysMatch final : public interfaces::Fingerprint {
 public:
  bool available() override { return true; }
  interfaces::FingerprintResult verify(std::chrono::milliseconds, interfaces::CheckCancel&) override {
    return interfaces::FingerprintResult::match;
  }
};

// The earlier layout: key, nonce, AES-256-GCM ciphertext, tag.
std::string earlier_file(std::string_view passphrase) {
  std::string key(bio::kKeyLen, 'k'), nonce(bio::kNonceLen, 'n');
  std::string ct(passphrase.size(), '\0'), tag(bio::kTagLen, '\0');
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  FUZZ_CHECK(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, n) == 1);
  FUZZ_CHECK(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                               reinterpret_cast<const unsigned char*>(passphrase.data()),
                               static_cast<int>(passphrase.size())) == 1);
  unsigned char tail[16];
  FUZZ_CHECK(EVP_EncryptFinal_ex(ctx.get(), tail, &len) == 1);
  FUZZ_CHECK(
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(bio::kTagLen), tag.data()) == 1);
  return key + nonce + ct + tag;
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool keyring_item = data[0] & 1, sealed = data[0] & 2;
  const std::string rest(fuzz::as_text(data + 1, size - 1));
  auto secrets = std::make_shared<MemorySecrets>();
  bio::BiometricPlatform p{secrets, std::make_shared<AlwaysMatch>(), interfaces::make_no_prompt()};
  const fs::path base = fuzz::scratch_dir() / "home" / ".quorlane";
  fs::create_directories(bio::store_dir(base));
  const fs::path file = bio::bio_path(base, "w");
  auto cancel = std::make_shared<interfaces::CheckCancel>();
  auto load = [&] { return bio::load(base, p, "w", std::chrono::milliseconds(1000), cancel); };

  if (!sealed) {
    if (keyring_item) secrets->keys["w"] = std::vector<std::uint8_t>(bio::kKeyLen, 7);
    put(file, rest);
    auto got = load();
    if (got) FUZZ_CHECK(utf8::valid(*got));
    return 0;
  }
  if (keyring_item) {
    FUZZ_CHECK(bio::save(base, p, "w", rest).ok());
  } else {
    put(file, earlier_file(rest));
  }
  auto got = load();
  if (!utf8::valid(rest)) {
    FUZZ_CHECK(!got);
    return 0;
  }
  FUZZ_CHECK(got && *got == rest);
  // Read once, an earlier file is in the current layout, with its key in the keyring.
  FUZZ_CHECK(secrets->keys.count("w") == 1);
  auto again = load();
  FUZZ_CHECK(again && *again == rest);
  return 0;
}
