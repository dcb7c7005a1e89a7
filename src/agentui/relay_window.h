#ifndef KIV_AGENTUI_RELAY_WINDOW_H_
#define KIV_AGENTUI_RELAY_WINDOW_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agentui/relay_control.h"
#include "agentui/status.h"
#include "base/signal.h"

namespace kiv::agentui {

// Sends a relay view to the relay window, the e-mails one a line, with the
// result of a relay action ("" for a refresh that keeps the shown result).
// The fault reaches the person through the menu and the relay line.
void pushRelay(bool configured, const std::string& line, const std::vector<std::string>& emails,
               const std::string& status);

// Runs one relay action of the window (7 set the relay with text, 8 remove
// the relay, 9 add the e-mail text, 10 remove it), sends the window the view
// read afterwards with the result, and returns that result: "Saved.", or the
// error's text with its first letter capitalised and a full stop at its end.
std::string relayAction(RelayControl& relay, int32_t action, const std::string& text);

// The relay view loop: gives the menu and the relay window every fresh view
// of relay, at once and whenever it signals a change, until stop is set.
// Runs on the caller's task.
void relayViewLoop(Status& status, RelayControl& relay, base::Event& stop);

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_RELAY_WINDOW_H_
