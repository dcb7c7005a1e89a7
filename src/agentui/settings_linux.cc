// The headless Settings side: the state the Settings window keeps on the
// main thread (labels, last accepted values, busy flag and generation) and
// the save the menu's Do not disturb line queues through it.
#include <string>
#include <utility>

#include "agentui/action_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "sim/main_queue.h"
#include "sim/scene.h"

namespace kiv::agentui::headless {
namespace {

using sim::Scene;

struct SettingsState {
  std::string textClipboardLabel;
  std::string shellLabel;
  bool textClipboard = false;
  bool shell = false;
  bool doNotDisturb = false;
  std::string status;
  std::string build;
  bool busy = false;
  uint64_t generation = 0;
};

SettingsState& settingsState() {
  static SettingsState state;
  return state;
}

// Every Do not disturb line is enabled exactly while no save is in flight.
void applyState() {
  const bool busy = settingsState().busy;
  Scene::Get().ChangeStatusItem(kStatusItem, [busy](sim::StatusItem& item) {
    for (sim::MenuLine& line : item.Menu) {
      if (line.Selector == "doNotDisturb:") line.Enabled = !busy;
    }
  });
}

}  // namespace

bool SettingsBusy() { return settingsState().busy; }

void DoNotDisturbClicked() {
  SettingsState& s = settingsState();
  if (s.busy) return;
  const uint64_t next = s.generation + 1;
  if (!MenuActions().Push(4, next << 3, nullptr)) {
    s.status = "Settings queue is busy. Please try again.";
    applyState();
    Scene::Get().Record("beep");
    return;
  }
  s.generation = next;
  s.busy = true;
  s.status = "Saving…";
  applyState();
}

void ResetSettingsState() { settingsState() = SettingsState{}; }

}  // namespace kiv::agentui::headless

using kiv::agentui::headless::Text;

extern "C" void kiv_settings_labels(const char* text_clipboard, const char* shell) {
  kiv::sim::MainQueue::Get().Post([clipboard = Text(text_clipboard), shell = Text(shell)] {
    auto& s = kiv::agentui::headless::settingsState();
    s.textClipboardLabel = clipboard;
    s.shellLabel = shell;
  });
}

extern "C" void kiv_settings_update(int32_t text_clipboard, int32_t shell, int32_t do_not_disturb,
                                    const char* status, const char* build, uint64_t generation) {
  kiv::sim::MainQueue::Get().Post([=, status = Text(status), build = Text(build)] {
    auto& s = kiv::agentui::headless::settingsState();
    // A reply to anything but the latest save is stale.
    if (generation != s.generation) return;
    s.textClipboard = text_clipboard != 0;
    s.shell = shell != 0;
    s.doNotDisturb = do_not_disturb != 0;
    s.status = status;
    s.build = build;
    s.busy = false;
    kiv::agentui::headless::applyState();
  });
}
