#ifndef KIV_AGENTUI_NOTICE_H_
#define KIV_AGENTUI_NOTICE_H_

#include <string>

namespace kiv::agentui {

// Shows a notice to the person at the Mac: a small panel with the title and
// the sentence at the top right of the menu-bar screen for 8 s, never taking
// the keyboard. Returns at once; without a GUI login session nothing is shown
// and the caller is not told. Any thread.
void Notice(const std::string& title, const std::string& text);

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_NOTICE_H_
