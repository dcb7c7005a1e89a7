#ifndef KIV_AGENTUI_POSTIT_LINK_H_
#define KIV_AGENTUI_POSTIT_LINK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agentui/status.h"
#include "base/signal.h"

namespace kiv::agentui {

// Where the menu action loop forwards the post-it actions 11 to 16 (with
// their tokens): the open post-it panel's controller. It takes (true) or
// refuses (false) at once and never blocks, so the loop never waits on the
// panel. Set by the post-it panel when it makes its controller; empty: none,
// and the actions are dropped. Any thread.
using PostitTarget = std::function<bool(int32_t action, uint64_t token)>;
void SetPostitTarget(PostitTarget target);

// Hands an action to the post-it target; false when there is none or it
// refused.
bool forwardPostit(int32_t action, uint64_t token);

// The post-it panel's state as the menu shows it: its line exists once a
// controller exists and is checked while the panel is shown. Each change
// raises PostitSignal. Any thread.
void SetPostitLine(bool exists, bool shown);

// The process-wide one-slot signal the menu refresh loop waits on.
base::Signal& PostitSignal();

// The menu lines with the "Post-it" line (kind 8) inserted before "Do not
// disturb" while a post-it panel controller exists; unchanged otherwise.
std::vector<MenuItem> withPostit(std::vector<MenuItem> lines);

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_POSTIT_LINK_H_
