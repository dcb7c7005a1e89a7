#ifndef KIV_AGENTUI_REQUEST_PANEL_H_
#define KIV_AGENTUI_REQUEST_PANEL_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "agentui/requests.h"
#include "base/clock.h"

namespace kiv::agentui {

// Shows or refreshes the connection-request panel for a prompt: its viewer,
// address and countdown. Any thread; returns at once.
void showRequest(const RequestPrompt& prompt);

// Hides the panel when it shows request id. Any thread; returns at once.
void hideRequest(uint64_t id);

// The prompts of an agent with a menu bar: they ask in the request panel
// while enabled (do-not-disturb) says so; Allow and Disallow come back
// through the menu action loop. clock times the countdown and the time-out.
std::unique_ptr<Requests> MenuBarRequests(std::function<bool()> enabled,
                                          base::Clock& clock = base::SystemClock());

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_REQUEST_PANEL_H_
