#pragma once
// The fingerprint check through fprintd on the system bus.
#include <memory>
#include <string>

#include "interfaces/fingerprint.h"

namespace quorlane::platform {

// fprintd over D-Bus. `bus_address` empty: the system bus; tests give a private bus.
std::unique_ptr<interfaces::Fingerprint> make_fprintd_fingerprint(std::string bus_address = {});

}  // namespace quorlane::platform
