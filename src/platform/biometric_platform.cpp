#include "platform/biometric_platform.h"

#include "platform/fingerprint.h"
#include "platform/secret_store.h"

namespace quorlane::biometric_macos {

BiometricPlatform linux_platform(std::shared_ptr<platform::FingerprintPrompt> prompt) {
  BiometricPlatform p;
  p.secrets = platform::make_secret_service_store();
  p.fingerprint = platform::make_fprintd_fingerprint();
  p.prompt =
      prompt ? std::move(prompt) : std::shared_ptr<platform::FingerprintPrompt>(platform::make_no_prompt());
  return p;
}

}  // namespace quorlane::biometric_macos
