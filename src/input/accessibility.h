#ifndef KIV_INPUT_ACCESSIBILITY_H_
#define KIV_INPUT_ACCESSIBILITY_H_

namespace kiv::input {

// True when this process may post input events (Accessibility granted).
bool AccessibilityTrusted();

// Asks macOS for event posting and Accessibility with its prompt; true when
// granted now.
bool RequestAccessibility();

// True when the user's session is on the console and its screen is not
// locked.
bool DesktopUnlocked();

}  // namespace kiv::input

#endif  // KIV_INPUT_ACCESSIBILITY_H_
