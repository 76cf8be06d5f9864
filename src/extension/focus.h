#pragma once
// The focus hand-over the bridge uses. The desktop-specific implementation is
// installed at start-up; until one is, the three calls do nothing and the bridge
// works the same without them.
#include <memory>

#include "interfaces/focus_handover.h"

namespace quorlane::extension {

// The implementation in use (never null). Any thread.
std::shared_ptr<interfaces::FocusHandover> focus_handover();
// Replaces it; null puts back the one that does nothing.
void install_focus_handover(std::shared_ptr<interfaces::FocusHandover> impl);

}  // namespace quorlane::extension
