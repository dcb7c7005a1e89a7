#ifndef KIV_AGENTUI_HEADLESS_LINUX_H_
#define KIV_AGENTUI_HEADLESS_LINUX_H_

#include <cstdint>
#include <string>

#include "sim/scene.h"

// What the headless AppKit side shares between its files. All of it runs on
// the simulated main thread unless said otherwise.
namespace kiv::agentui::headless {

// The status item's ID in the scene.
inline constexpr char kStatusItem[] = "status";

// A copy of a string from the logic: null or invalid UTF-8 becomes "". Any
// thread.
std::string Text(const char* text);

// Whether the menu-bar item exists (there is a GUI login session).
bool HasStatusItem();

// Queues an action whose refusal would have no sign: a refused push is
// tried again from the main queue every 100 ms until the queue takes it, so
// no Disconnect or answer to a request is lost. An empty text goes as none.
void PushRetried(int32_t action, uint64_t token, const std::string& text = "");

// Whether the Settings side has a save in flight; the menu's Do not disturb
// line is disabled meanwhile.
bool SettingsBusy();

// The menu's Do not disturb line was chosen.
void DoNotDisturbClicked();

// The menu's "Settings…" and "Relay…" lines open their windows.
void OpenSettings();
void OpenRelay();

// A window's content frame of that size, centred on the visible area of the
// screen that holds the menu bar.
sim::Rect Centred(double width, double height);

// Forgets the main-thread state of each part, for tests.
void ResetMenuBarState();
void ResetSettingsState();
void ResetRequestState();
void ResetRelayState();
void ResetDrophelpState();
void ResetPostitState();

}  // namespace kiv::agentui::headless

namespace kiv::agentui {

// For tests in one process: forgets the scene, the main-thread state of the
// menu bar, Settings, request panel, notices, post-it panel and Drophelp
// window, and empties and opens the menu and Drophelp action queues again.
// Main thread.
void ResetHeadless();

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_HEADLESS_LINUX_H_
