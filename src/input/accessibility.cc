/*
 * Bridges the native kiv_in_ queries to bool, with any nonzero result meaning true.
 */
#include "input/accessibility.h"

#include "input/native.h"

namespace kiv::input {

bool AccessibilityTrusted() { return kiv_in_trusted() != 0; }

bool RequestAccessibility() { return kiv_in_request() != 0; }

bool DesktopUnlocked() { return kiv_in_unlocked() != 0; }

}  // namespace kiv::input
