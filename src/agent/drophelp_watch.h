#ifndef KIV_AGENT_DROPHELP_WATCH_H_
#define KIV_AGENT_DROPHELP_WATCH_H_

#include <chrono>
#include <functional>

#include "agentui/drophelp.h"
#include "base/clock.h"
#include "base/context.h"
#include "input/permission.h"

namespace kiv::agent {

// How often the permission rows are checked: while Accessibility is
// missing, and once it is granted.
inline constexpr auto kWatchMissing = std::chrono::seconds(2);
inline constexpr auto kWatchGranted = std::chrono::seconds(10);

// The window's "Open Settings…" of Screen Recording: asks macOS for it and
// opens its System Settings pane.
std::function<void()> screenAction(agentui::Drophelp& model);

// The same for Accessibility.
std::function<void()> accessibilityAction(agentui::Drophelp& model);

// After the person allowed control: when a fresh check finds Accessibility
// missing, asks macOS for it, shows the row as not allowed at once and opens
// its System Settings pane.
void controlChosen(agentui::Drophelp& model, input::Permission& permission);

// Keeps the window's permission rows current until ctx ends: checks both,
// then waits kWatchGranted while Accessibility is granted, else
// kWatchMissing, on clock.
void watchPermissions(const base::Context& ctx, agentui::Drophelp& model, input::Permission& permission,
                      base::Clock& clock);

}  // namespace kiv::agent

#endif  // KIV_AGENT_DROPHELP_WATCH_H_
