#pragma once
// The fingerprint-protected passphrase store: one encrypted passphrase per wallet
// under <base>/biometric, its key in the user's keyring, released only after a
// fingerprint check. Serves biometric_available, biometric_save, biometric_load
// and biometric_delete.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.h"
#include "core/runtime_context.h"
#include "interfaces/fingerprint.h"
#include "interfaces/fingerprint_prompt.h"
#include "interfaces/secret_store.h"
#include "util/result.h"

namespace quorlane::biometric {

// The facilities the store relies on; the real ones (platform/biometric_platform.h)
// or test doubles.
struct BiometricPlatform {
  std::shared_ptr<interfaces::SecretStore> secrets;
  std::shared_ptr<interfaces::Fingerprint> fingerprint;
  std::shared_ptr<interfaces::FingerprintPrompt> prompt;
};

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr const char* kPromptText = "Unlock wallet";
inline constexpr const char* kRefusedName = "invalid wallet name";

// A name that cannot be one file name in the store: nothing is read, written or removed for it.
bool refused_name(std::string_view wallet);
std::filesystem::path store_dir(const std::filesystem::path& base_dir);
std::filesystem::path bio_path(const std::filesystem::path& base_dir, std::string_view wallet);

// A reader with an enrolled finger, and a keyring to keep the keys in.
bool available(BiometricPlatform& p);

// Shows the prompt and waits for the check (at most `timeout`); true on a match.
bool prompt_biometric(BiometricPlatform& p, Millis timeout,
                      const std::shared_ptr<interfaces::CheckCancel>& cancel);

// The stored passphrase after a successful check; nullopt on any failure. Blocks
// for the check. A file of the earlier layout is stored again in the current one.
std::optional<std::string> load(const std::filesystem::path& base_dir, BiometricPlatform& p,
                                std::string_view wallet, Millis timeout,
                                const std::shared_ptr<interfaces::CheckCancel>& cancel);

// Encrypts the passphrase under a fresh key and nonce: the key into the keyring,
// nonce, ciphertext and tag into the wallet's file.
Status save(const std::filesystem::path& base_dir, BiometricPlatform& p, std::string_view wallet,
            std::string_view passphrase);

// Removes the wallet's file and keyring item; every failure is ignored.
void delete_entry(const std::filesystem::path& base_dir, BiometricPlatform& p, std::string_view wallet);

// The four commands. They answer from a worker thread, one operation at a time in
// the order they came, so a waiting fingerprint check never holds up the main thread.
void register_biometric_commands(CommandTable& table, BiometricPlatform platform);

}  // namespace quorlane::biometric
