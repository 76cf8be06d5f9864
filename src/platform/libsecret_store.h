#pragma once
// An item per wallet in the user's Secret Service (the desktop keyring).
#include <memory>

#include "interfaces/secret_store.h"

namespace quorlane::platform {

// The Secret Service through libsecret: default collection, schema APP_IDENTIFIER,
// attribute "wallet". Calls block; use them off the main thread.
std::unique_ptr<interfaces::SecretStore> make_secret_service_store();

}  // namespace quorlane::platform
