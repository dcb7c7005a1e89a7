#ifndef KIV_AGENT_MENU_BAR_H_
#define KIV_AGENT_MENU_BAR_H_

namespace kiv::agent {

// Makes the menu-bar item when there is a GUI login session; false without
// one. This build runs headless, so there is never one and the agent serves
// without a menu bar.
bool PrepareMenuBar();

}  // namespace kiv::agent

#endif  // KIV_AGENT_MENU_BAR_H_
