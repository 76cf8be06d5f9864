#pragma once
// The fingerprint prompt as a small GTK window: the text and a Cancel button.
// Needs a running GTK main loop on the main thread; show and close may be called
// from any thread.
#include <memory>

#include "interfaces/fingerprint_prompt.h"

namespace quorlane::platform {

std::unique_ptr<interfaces::FingerprintPrompt> make_gtk_fingerprint_prompt();

}  // namespace quorlane::platform
