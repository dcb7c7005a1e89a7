#ifndef KIV_SIM_TEST_DISPLAYS_H_
#define KIV_SIM_TEST_DISPLAYS_H_

#include "sim/state.h"
#include "sim/window_server.h"

namespace kiv::sim {

// For tests: a Mac with two displays side by side, each 1280 x 800 at
// scale 1 (the left one primary), in a GUI session and with no windows.
inline void UseTwoDisplays() {
  Config config = DefaultConfig();
  config.GuiSession = true;
  Display left;
  left.ID = 1;
  left.Width = 1280;
  left.Height = 800;
  left.ModeWidth = 1280;
  left.ModeHeight = 800;
  left.Primary = true;
  Display right = left;
  right.ID = 2;
  right.X = 1280;
  right.Primary = false;
  config.Displays = {left, right};
  State::Get().Reset(config);
  WindowServer::Get().Reset();
}

}  // namespace kiv::sim

#endif  // KIV_SIM_TEST_DISPLAYS_H_
