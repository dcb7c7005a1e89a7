// The headless menu-bar item: the status item, its menu and icons live in
// the simulated scene; the menu target's handlers push onto the menu action
// queue.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agentui/action_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "agentui/secret.h"
#include "agentui/status.h"
#include "base/utf8.h"
#include "sim/main_queue.h"
#include "sim/scene.h"
#include "sim/state.h"

namespace kiv::agentui {
namespace headless {
namespace {

using sim::MainQueue;
using sim::Scene;

// Delay between attempts of PushRetried while the menu action queue refuses an action; each retry
// is posted again on the main queue.
constexpr auto kRetry = std::chrono::milliseconds(100);

// A line as the main thread keeps it.
struct KivLine {
  std::string title;
  // The MenuKind value as an int; configure treats any value it does not list like a text line,
  // and sameShape only checks whether it is Separator.
  int32_t kind = 0;
  bool enabled = false;
  bool checked = false;
  // Used only by Disconnect lines: it becomes the line's Represented value and is pushed with
  // action 1.
  uint64_t token = 0;
};

// Main-thread state: the two icons, made once.
struct MenuBarState {
  // Filled by kiv_menubar_prepare before the status item is put; ResetMenuBarState puts back empty
  // icons.
  sim::Icon idle;
  sim::Icon active;
};

// A function-local static, so the icons live in one place for the whole process and are reached
// only from the main thread.
MenuBarState& menuBarState() {
  static MenuBarState state;
  return state;
}

constexpr char kFrame[] = "18x18 pt, flipped; rounded frame at (1.5, 1.5), 15 x 15, radius 4";
constexpr char kMonogram[] = "K of 1.8-pt bars within x 5..13, y 4.5..13.5";

sim::Icon idleIcon() {
  return {"Kiv Remote: waiting for a viewer", true,
          std::string(kFrame) + " stroked black, width 1.2; " + kMonogram + " filled black"};
}

sim::Icon activeIcon() {
  return {"Kiv Remote: viewer connected", false,
          std::string(kFrame) + " filled sRGB 20,36,55; " + kMonogram +
              " filled sRGB 94,234,192"};
}

// Two menus have the same shape when they have the same length and separators at the same
// positions; titles, kinds and flags may differ. For example, ["Viewer A", sep, "Settings"] and
// ["Viewer B", sep, "Relay"] match, so apply updates the lines in place and keeps their IDs.
bool sameShape(const std::vector<sim::MenuLine>& menu, const std::vector<KivLine>& lines) {
  if (menu.size() != lines.size()) return false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool separator = lines[i].kind == static_cast<int32_t>(MenuKind::Separator);
    if (menu[i].Separator != separator) return false;
  }
  return true;
}

// Tries once without retrying: a full queue drops the click and records a beep in the scene.
void pushOrBeep(int32_t action) {
  if (!MenuActions().Push(action, 0, nullptr)) Scene::Get().Record("beep");
}

// "Disconnect all" ends the viewers the person saw in the menu when they
// chose it: their serials go with the action, so a click that waits for room
// in the queue never ends a viewer who connected later.
void disconnectShown() {
  // Reads the menu as the scene shows it now, not the lines last handed over; without a status
  // item nothing is pushed.
  std::optional<sim::StatusItem> item = Scene::Get().FindStatusItem(kStatusItem);
  if (!item) return;
  std::string serials;
  // Each Disconnect line carries its viewer's serial in Represented. With lines for 7 and 9 the
  // text is "7,9", pushed as action 2 with token 0; with no such lines nothing is pushed.
  for (const sim::MenuLine& line : item->Menu) {
    if (line.Selector != "disconnect:") continue;
    if (!serials.empty()) serials += ",";
    serials += std::to_string(line.Represented);
  }
  if (!serials.empty()) PushRetried(2, 0, serials);
}

// Sets one item as its kind wants it.
void configure(sim::MenuLine& item, const KivLine& line) {
  // Every field is cleared first, because an in-place update may reuse a line that last held
  // another kind; a stale selector or action would otherwise survive.
  item.Title = line.title;
  item.Bold = false;
  item.Represented = 0;
  item.Selector.clear();
  item.Action = nullptr;
  item.On = false;
  item.Enabled = line.enabled;
  item.Tag = line.kind;
  const uint64_t token = line.token;
  switch (static_cast<MenuKind>(line.kind)) {
    // Headers are bold and enabled whatever line.enabled says.
    case MenuKind::Header:
      item.Bold = true;
      item.Enabled = true;
      break;
    case MenuKind::Disconnect:
      item.Selector = "disconnect:";
      item.Represented = token;
      // The token is captured by value, so the click ends the viewer the line showed; the push is
      // retried until the queue takes it.
      item.Action = [token] { PushRetried(1, token); };
      break;
    case MenuKind::DisconnectAll:
      item.Selector = "disconnectAll:";
      item.Action = [] { disconnectShown(); };
      break;
    case MenuKind::Settings:
      item.Selector = "settings:";
      item.Action = [] { OpenSettings(); };
      break;
    case MenuKind::DoNotDisturb:
      item.Selector = "doNotDisturb:";
      // Disabled while SettingsBusy reports true, even when the logic marked it enabled.
      item.Enabled = line.enabled && !SettingsBusy();
      item.On = line.checked;
      item.Action = [] { DoNotDisturbClicked(); };
      break;
    case MenuKind::Relay:
      item.Selector = "relay:";
      item.Action = [] { OpenRelay(); };
      break;
    case MenuKind::Postit:
      item.Selector = "postit:";
      item.On = line.checked;
      item.Action = [] { pushOrBeep(14); };
      break;
    // Forced enabled.
    default:  // text lines, and kinds this menu does not know
      item.Enabled = true;
      break;
  }
}

// Runs on the main thread from the step posted by kiv_menubar_update; it does nothing when the
// status item is gone.
void apply(const std::vector<KivLine>& lines, const std::string& tooltip, bool active) {
  std::optional<sim::StatusItem> now = Scene::Get().FindStatusItem(kStatusItem);
  if (!now) return;
  // Made afresh only when the shape changed; otherwise updated in place.
  std::vector<sim::MenuLine> fresh;
  // New lines get fresh IDs from the scene before the change, and only the separator flag is set
  // here; configure fills in the rest below.
  const bool rebuild = !sameShape(now->Menu, lines);
  if (rebuild) {
    for (const KivLine& line : lines) {
      sim::MenuLine made;
      made.ID = Scene::Get().NewLineID();
      made.Separator = line.kind == static_cast<int32_t>(MenuKind::Separator);
      fresh.push_back(std::move(made));
    }
  }
  // Icon, tooltip, menu and line settings change inside one ChangeStatusItem call.
  Scene::Get().ChangeStatusItem(kStatusItem, [&](sim::StatusItem& item) {
    item.Image = active ? menuBarState().active : menuBarState().idle;
    item.Tooltip = tooltip;
    if (rebuild) item.Menu = std::move(fresh);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Separators have nothing to configure. The menu now has exactly lines.size() entries,
      // either kept because the shape matched or rebuilt above.
      if (!item.Menu[i].Separator) configure(item.Menu[i], lines[i]);
    }
  });
}

}  // namespace

// Null or invalid UTF-8 becomes the empty string, as the C entry points promise.
std::string Text(const char* text) {
  if (text == nullptr || !base::utf8::Valid(text)) return "";
  return text;
}

// Centres on the first screen's visible frame, which is taken as the menu-bar screen. For example,
// a 400 x 300 window on a frame at (0, 0) of 1440 x 875 gets the origin (520, 287.5); with no
// screens it sits at (0, 0).
sim::Rect Centred(double width, double height) {
  std::vector<sim::Screen> screens = Scene::Get().Screens();
  if (screens.empty()) return {0, 0, width, height};
  const sim::Rect& v = screens.front().VisibleFrame;
  return {v.X + (v.Width - width) / 2, v.Y + (v.Height - height) / 2, width, height};
}

bool HasStatusItem() { return Scene::Get().FindStatusItem(kStatusItem).has_value(); }

// An empty text is pushed as null. When the queue is full, the same action, token and a copy of
// the text are posted again after kRetry, and this repeats every 100 ms until one push succeeds.
void PushRetried(int32_t action, uint64_t token, const std::string& text) {
  if (MenuActions().Push(action, token, text.empty() ? nullptr : text.c_str())) return;
  MainQueue::Get().PostAfter(kRetry, [action, token, text] { PushRetried(action, token, text); });
}

void ResetMenuBarState() { menuBarState() = MenuBarState{}; }

}  // namespace headless

// Clears the scene, then each headless part's state, then the action queue.
void ResetHeadless() {
  sim::Scene::Get().Reset();
  headless::ResetMenuBarState();
  headless::ResetSettingsState();
  headless::ResetRequestState();
  headless::ResetRelayState();
  headless::ResetDrophelpState();
  headless::ResetPostitState();
  MenuActions().Reset();
}

}  // namespace kiv::agentui

using kiv::agentui::headless::KivLine;
using kiv::agentui::headless::Text;

// Without a GUI session it returns 0 before binding the main thread or making anything. The icons
// are made before the item so that it starts with the idle one.
extern "C" int kiv_menubar_prepare(void) {
  if (!kiv::sim::State::Get().GuiSession()) return 0;
  kiv::sim::MainQueue::Get().BindMainThread();
  auto& state = kiv::agentui::headless::menuBarState();
  state.idle = kiv::agentui::headless::idleIcon();
  state.active = kiv::agentui::headless::activeIcon();
  kiv::sim::StatusItem item;
  item.ID = kiv::agentui::headless::kStatusItem;
  item.Image = state.idle;
  item.Tooltip = "Kiv Remote";
  item.MenuTitle = "Kiv Remote";
  // Items are not enabled automatically, so the Enabled value that configure sets is what shows.
  item.AutoEnablesItems = false;
  kiv::sim::Scene::Get().PutStatusItem(std::move(item));
  return 1;
}

extern "C" void kiv_menubar_run(void) { kiv::sim::MainQueue::Get().Run(); }

// The lines and tooltip are copied on the calling thread because the caller owns them only for the
// call; the apply step runs later on the main queue and skips when no status item exists.
extern "C" void kiv_menubar_update(const kiv_line* lines, int32_t count, const char* tooltip,
                                   int32_t active) {
  std::vector<KivLine> copied;
  for (int32_t i = 0; i < count; ++i) {
    const kiv_line& l = lines[i];
    copied.push_back({Text(l.title), l.kind, l.enabled != 0, l.checked != 0, l.token});
  }
  // A missing or invalid tooltip falls back to "Kiv Remote".
  std::string tip = tooltip != nullptr && kiv::base::utf8::Valid(tooltip) ? tooltip : "Kiv Remote";
  kiv::sim::MainQueue::Get().Post(
      [copied = std::move(copied), tip = std::move(tip), on = active != 0] {
        if (!kiv::agentui::headless::HasStatusItem()) return;
        kiv::agentui::headless::apply(copied, tip, on);
      });
}

// A null text is queued as null. Any other text is copied through Text, so invalid UTF-8 is queued
// as "", and the copy is wiped once Push has returned.
extern "C" int32_t kiv_menubar_push(int32_t action, uint64_t token, const char* text) {
  if (text == nullptr) return kiv::agentui::MenuActions().Push(action, token, nullptr) ? 1 : 0;
  // The text may be a relay group's agent string.
  std::string copy = Text(text);
  const bool queued = kiv::agentui::MenuActions().Push(action, token, copy.c_str());
  kiv::agentui::Wipe(copy);
  return queued ? 1 : 0;
}

// Blocks in the queue's Wait; see the header for who frees the text.
extern "C" int32_t kiv_menubar_wait(uint64_t* token, char** text) {
  return kiv::agentui::MenuActions().Wait(token, text);
}
