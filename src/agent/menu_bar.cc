/*
 * In this headless build the menu bar is never prepared.
 */
#include "agent/menu_bar.h"

namespace kiv::agent {

bool PrepareMenuBar() { return false; }

}  // namespace kiv::agent
