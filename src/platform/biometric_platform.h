#pragma once
// The passphrase store's real facilities on Linux.
#include <memory>

#include "core/biometric_store.h"
#include "interfaces/fingerprint_prompt.h"

namespace quorlane::platform {

// The Secret Service, fprintd on the system bus, and the given prompt window
// (none shown when it is null).
biometric::BiometricPlatform linux_platform(std::shared_ptr<interfaces::FingerprintPrompt> prompt = nullptr);

}  // namespace quorlane::platform
