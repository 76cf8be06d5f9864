/*
 * Assembles the Linux passphrase-store facilities: the Secret Service keyring, fprintd on the
 * system bus, and the caller's prompt, or a prompt that shows nothing when none is given.
 */
#include "platform/biometric_platform.h"

#include "platform/fprintd_fingerprint.h"
#include "platform/libsecret_store.h"

namespace quorlane::platform {

biometric::BiometricPlatform linux_platform(std::shared_ptr<interfaces::FingerprintPrompt> prompt) {
  biometric::BiometricPlatform p;
  p.secrets = make_secret_service_store();
  p.fingerprint = make_fprintd_fingerprint();
  p.prompt = prompt ? std::move(prompt)
                    : std::shared_ptr<interfaces::FingerprintPrompt>(interfaces::make_no_prompt());
  return p;
}

}  // namespace quorlane::platform
