#ifndef KIV_AGENTUI_MENU_BAR_H_
#define KIV_AGENTUI_MENU_BAR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agentui/action_ring.h"
#include "agentui/relay_control.h"
#include "agentui/requests.h"
#include "agentui/status.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "macsettings/settings.h"

namespace kiv::agentui {

// Makes the menu-bar item on the main thread, before the main loop runs:
// false without a GUI login session, and then nothing is made.
bool PrepareMenuBar();

// Serves the main thread's loop; never returns. Main thread.
[[noreturn]] void RunMenuBar();

// The effective values after a save and the save's error.
struct SavedSettings {
  macsettings::Settings values;
  base::Error err;
};

// Saves the wanted values (Set), then reads the effective ones (Snapshot).
SavedSettings saveMenuSettings(macsettings::Store& store, bool textClipboard, bool shell,
                               bool doNotDisturb);

// Sends the reply of a save to the Settings side: the effective values, a
// status line, the build line and the generation it answers.
void pushSettings(bool textClipboard, bool shell, bool doNotDisturb, const std::string& status,
                  const std::string& buildLine, uint64_t generation);

// The loops of the menu bar that ShowStatus starts: the menu action loop
// (the one consumer of the menu action queue), the menu refresh loop and,
// with a relay control, the relay view loop; without one the relay window's
// actions are dropped.
// They run while this lives, which for the agent is until the process ends;
// the destructor, for tests, ends them all, closing the menu action queue.
class MenuBar {
 public:
  MenuBar(Status& status, macsettings::Store& settings, Requests& requests, std::string buildLine,
          base::Clock& clock, ActionRing& actions, RelayControl* relay = nullptr);
  MenuBar(const MenuBar&) = delete;
  MenuBar& operator=(const MenuBar&) = delete;
  ~MenuBar();

 private:
  void actionLoop();
  // field: the text that came with the action, the contents of a relay
  // window field.
  void handle(int32_t action, uint64_t token, const std::string& field);
  // Disconnect all: the connections whose serials the menu showed when the
  // person chose it (decimal, separated by commas), or every one without a
  // list.
  void disconnectAll(const std::string& serials);
  void refreshLoop();
  // The save step: saves, logs, records do-not-disturb (letting a waiting
  // viewer in when it went off) and answers the effective values and status.
  std::pair<macsettings::Settings, std::string> save(bool textClipboard, bool shell,
                                                      bool doNotDisturb);

  Status& status_;
  macsettings::Store& settings_;
  Requests& requests_;
  const std::string buildLine_;
  base::Clock& clock_;
  ActionRing& actions_;
  RelayControl* const relay_;
  base::Event stop_;
  base::TaskGroup tasks_;
};

// Wires the menu bar to the agent, once the menu-bar item was prepared:
// gives the Settings side its checkbox titles and first reply, records the
// do-not-disturb setting in status and starts the menu bar's loops. clock
// times the refresh ticks of the connected durations; relay, when given,
// serves the relay window and must outlive the menu bar.
std::unique_ptr<MenuBar> ShowStatus(Status& status, macsettings::Store& settings,
                                    Requests& requests, const std::string& buildLine,
                                    base::Clock& clock = base::SystemClock(),
                                    RelayControl* relay = nullptr);

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_MENU_BAR_H_
