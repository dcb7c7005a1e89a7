// The headless Settings window: the state it keeps on the main thread
// (labels, last accepted values, busy flag and generation), its controls in
// the simulated scene, and the saves its checkboxes and the menu's Do not
// disturb line queue.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agentui/action_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "sim/main_queue.h"
#include "sim/scene.h"

namespace kiv::agentui::headless {
namespace {

using sim::Scene;

constexpr char kWindow[] = "settings";
constexpr char kClipboardBox[] = "settings.textClipboard";
constexpr char kShellBox[] = "settings.shell";
constexpr char kDoNotDisturbBox[] = "settings.doNotDisturb";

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
  bool built = false;
};

SettingsState& settingsState() {
  static SettingsState state;
  return state;
}

// Every Do not disturb line is enabled exactly while no save is in flight.
void enableDoNotDisturbLines() {
  const bool busy = settingsState().busy;
  Scene::Get().ChangeStatusItem(kStatusItem, [busy](sim::StatusItem& item) {
    for (sim::MenuLine& line : item.Menu) {
      if (line.Selector == "doNotDisturb:") line.Enabled = !busy;
    }
  });
}

// The window, once built, shows the stored values, status and build line.
void applyState() {
  const SettingsState& s = settingsState();
  enableDoNotDisturbLines();
  if (!s.built) return;
  Scene::Get().Change(kWindow, [&s](sim::AppWindow& w) {
    const std::pair<const char*, bool> boxes[] = {
        {kClipboardBox, s.textClipboard}, {kShellBox, s.shell}, {kDoNotDisturbBox, s.doNotDisturb}};
    for (const auto& [id, on] : boxes) {
      sim::Control* box = w.Find(id);
      box->On = on;
      box->Enabled = !s.busy;
    }
    w.Find("settings.status")->Text = s.status;
    w.Find("settings.build")->Text = s.build;
  });
}

// Queues a save with the value bits and the next generation.
void queueSave(int32_t action, uint64_t bits) {
  SettingsState& s = settingsState();
  const uint64_t next = s.generation + 1;
  if (!MenuActions().Push(action, bits | (next << 3), nullptr)) {
    s.status = "Settings queue is busy. Please try again.";
    applyState();
    Scene::Get().Record("beep");
    return;
  }
  s.generation = next;
  s.busy = true;
  s.status = "Saving…";
  // A clicked checkbox keeps showing its new state until the reply.
  enableDoNotDisturbLines();
  if (!s.built) return;
  Scene::Get().Change(kWindow, [](sim::AppWindow& w) {
    for (const char* id : {kClipboardBox, kShellBox, kDoNotDisturbBox}) w.Find(id)->Enabled = false;
    w.Find("settings.status")->Text = "Saving…";
  });
}

// A checkbox changes its state before it tells its target, as a button
// does; the save reads all three.
void checkboxClicked(const std::string& id) {
  if (settingsState().busy) return;
  uint64_t bits = 0;
  Scene::Get().Change(kWindow, [&](sim::AppWindow& w) {
    sim::Control* clicked = w.Find(id);
    clicked->On = !clicked->On;
    if (w.Find(kClipboardBox)->On) bits |= 1;
    if (w.Find(kShellBox)->On) bits |= 2;
    if (w.Find(kDoNotDisturbBox)->On) bits |= 4;
  });
  queueSave(3, bits);
}

sim::Control label(const char* id, std::string text, sim::Rect frame, const char* font,
                   const char* color) {
  sim::Control c;
  c.ID = id;
  c.Kind = "label";
  c.Text = std::move(text);
  c.Frame = frame;
  c.Font = font;
  c.Color = color;
  c.Wraps = true;
  return c;
}

sim::Control checkbox(const char* id, std::string title, sim::Rect frame) {
  sim::Control c;
  c.ID = id;
  c.Kind = "checkbox";
  c.Text = std::move(title);
  c.Frame = frame;
  c.Font = "system";
  c.Action = [id = std::string(id)](sim::Trigger) { checkboxClicked(id); };
  return c;
}

void build() {
  SettingsState& s = settingsState();
  sim::AppWindow w;
  w.ID = kWindow;
  w.Title = "Kiv Remote — Settings";
  w.Frame = Centred(440, 330);
  w.Style = {"titled", "closable"};
  w.ReleasedWhenClosed = false;
  sim::Control done;
  done.ID = "settings.done";
  done.Kind = "button";
  done.Text = "Done";
  done.Frame = {336, 16, 88, 32};
  done.KeyEquivalent = "\r";
  done.Action = [](sim::Trigger) { Scene::Get().OrderOut(kWindow); };
  w.Controls = {
      label("settings.heading", "Agent settings", {24, 282, 392, 24}, "bold 17", "label"),
      checkbox(kClipboardBox, s.textClipboardLabel, {24, 244, 392, 22}),
      checkbox(kShellBox, s.shellLabel, {24, 214, 392, 22}),
      checkbox(kDoNotDisturbBox, "Do not disturb", {24, 184, 392, 22}),
      label("settings.note",
            fmt::format("Clipboard changes apply after reconnecting. {} applies to the next "
                        "shell session.",
                        s.shellLabel),
            {24, 136, 392, 34}, "small", "secondaryLabel"),
      label("settings.build", s.build, {24, 96, 392, 32}, "small", "secondaryLabel"),
      label("settings.status", s.status, {24, 60, 392, 20}, "system", "label"),
      done,
  };
  Scene::Get().PutWindow(std::move(w));
  s.built = true;
}

}  // namespace

bool SettingsBusy() { return settingsState().busy; }

void DoNotDisturbClicked() {
  if (settingsState().busy) return;
  queueSave(4, 0);
}

void OpenSettings() {
  SettingsState& s = settingsState();
  if (!s.built) build();
  s.status.clear();
  applyState();
  Scene::Get().OrderFront(kWindow, true);
  Scene::Get().MakeKey(kWindow);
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
