/*
 * Connects the agent's status, settings, requests, relay and post-it logic to the native menu bar.
 * ShowStatus gives the Settings side its labels and first reply, then builds a MenuBar whose
 * constructor starts the loops. refreshLoop rebuilds the menu from status_ and pushes it whenever
 * status or the post-it signal changes, and every second while a viewer is connected. actionLoop
 * takes each chosen action off the ring and dispatches it through handle. The destructor sets
 * stop_ and closes the ring, so both loops return before the tasks are joined.
 */
#include "agentui/menu_bar.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agentui/native.h"
#include "agentui/option_labels.h"
#include "agentui/postit_link.h"
#include "agentui/relay_window.h"
#include "agentui/secret.h"
#include "base/log.h"
#include "base/wait.h"

namespace kiv::agentui {
namespace {

// Hands the lines over as native records, freeing its copies afterwards.
void push(const MenuState& menu) {
  // One zero-filled record more than the items; the count passed below excludes it, so it only
  // trails the array. Titles borrow item.Title's buffers and are valid only while menu lives.
  std::vector<kiv_line> records(menu.Items.size() + 1, kiv_line{});
  for (size_t i = 0; i < menu.Items.size(); ++i) {
    const MenuItem& item = menu.Items[i];
    records[i] = {item.Title.c_str(), static_cast<int32_t>(item.Kind), item.Enabled ? 1 : 0,
                  item.Checked ? 1 : 0, item.Token};
  }
  kiv_menubar_update(records.data(), static_cast<int32_t>(menu.Items.size()),
                     menu.Tooltip.c_str(), menu.Active ? 1 : 0);
}

}  // namespace

// Only a 1 from the native side counts as prepared.
bool PrepareMenuBar() { return kiv_menubar_prepare() == 1; }

void RunMenuBar() {
  kiv_menubar_run();
  // The loop never returns; should it, the main thread stays parked.
  for (;;) base::Event().WaitSet();
}

SavedSettings saveMenuSettings(macsettings::Store& store, bool textClipboard, bool shell,
                               bool doNotDisturb) {
  // Snapshot is read even when Set failed, so the caller always gets the values that are in
  // effect.
  base::Error err = store.Set(textClipboard, shell, doNotDisturb);
  return {store.Snapshot(), std::move(err)};
}

void pushSettings(bool textClipboard, bool shell, bool doNotDisturb, const std::string& status,
                  const std::string& buildLine, uint64_t generation) {
  kiv_settings_update(textClipboard ? 1 : 0, shell ? 1 : 0, doNotDisturb ? 1 : 0, status.c_str(),
                      buildLine.c_str(), generation);
}

MenuBar::MenuBar(Status& status, macsettings::Store& settings, Requests& requests,
                 std::string buildLine, base::Clock& clock, ActionRing& actions,
                 RelayControl* relay)
    : status_(status),
      settings_(settings),
      requests_(requests),
      buildLine_(std::move(buildLine)),
      clock_(clock),
      actions_(actions),
      relay_(relay) {
  // The relay view loop reads *relay_, so the relay has to outlive these tasks.
  if (relay_ != nullptr) tasks_.Go([this] { relayViewLoop(status_, *relay_, stop_); });
  tasks_.Go([this] { actionLoop(); });
  tasks_.Go([this] { refreshLoop(); });
}

MenuBar::~MenuBar() {
  // Order matters: stop_ ends refreshLoop's wait, and Close makes actionLoop's Wait return
  // negative; without either, the Wait on the tasks would block.
  stop_.Set();
  actions_.Close();
  tasks_.Wait();
}

void MenuBar::actionLoop() {
  uint64_t token = 0;
  char* text = nullptr;
  for (;;) {
    // A negative action means the ring was closed, which ends the loop.
    const int32_t action = actions_.Wait(&token, &text);
    if (action < 0) return;
    // The text may be a relay group's agent string: no copy of it outlives
    // its action.
    std::string copy = text != nullptr ? text : "";
    // The native copy is wiped and freed at once; resetting the pointer keeps the next Wait from
    // seeing a freed buffer.
    FreeWiped(text);
    text = nullptr;
    handle(action, token, copy);
    Wipe(copy);
  }
}

void MenuBar::handle(int32_t action, uint64_t token, const std::string& field) {
  switch (action) {
    // Token 0 is skipped because Disconnect(0) ends every connection.
    case 1:
      if (token != 0) status_.Disconnect(token);
      return;
    case 2:
      disconnectAll(field);
      return;
    // The token packs the wanted values into bits 0 to 2 (clipboard, shell, do-not-disturb) and
    // the generation above them. For example, 13 = 0b1101 means clipboard on, shell off,
    // do-not-disturb on, generation 1.
    case 3: {
      auto [values, text] = save((token & 1) != 0, (token & 2) != 0, (token & 4) != 0);
      pushSettings(values.TextClipboard, values.Shell, values.DoNotDisturb, text, buildLine_,
                   token >> 3);
      return;
    }
    // The menu toggle flips only do-not-disturb and keeps the other two values from the current
    // snapshot.
    case 4: {
      const macsettings::Settings now = settings_.Snapshot();
      auto [values, text] = save(now.TextClipboard, now.Shell, !now.DoNotDisturb);
      // On success the toggle sends no status line; only the failure text reaches the Settings
      // side.
      if (text == "Saved.") text.clear();
      pushSettings(values.TextClipboard, values.Shell, values.DoNotDisturb, text, buildLine_,
                   token >> 3);
      return;
    }
    case 5:
      requests_.Decide(token, true);
      return;
    case 6:
      requests_.Decide(token, false);
      return;
    // Relay window actions carry the field text. The result is dropped, and without a relay the
    // action is too.
    case 7:
    case 8:
    case 9:
    case 10:
      if (relay_ != nullptr) (void)relayAction(*relay_, action, field);
      return;
    default:
      // The post-it panel takes 11 to 16 or refuses them at once.
      if (action >= 11 && action <= 16) (void)forwardPostit(action, token);
      return;
  }
}

// An empty list ends every connection. "3,5" disconnects 3 and then 5, while entries such as "",
// "4x" or "0" are skipped.
void MenuBar::disconnectAll(const std::string& serials) {
  if (serials.empty()) {
    status_.Disconnect(0);
    return;
  }
  for (std::string_view rest = serials; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    // With no comma left, the whole remainder is the last entry and rest becomes empty, which ends
    // the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    uint64_t serial = 0;
    const auto [end, ec] = std::from_chars(one.data(), one.data() + one.size(), serial);
    // Serial 0 would mean every connection.
    if (ec == std::errc() && end == one.data() + one.size() && serial != 0) {
      status_.Disconnect(serial);
    }
  }
}

std::pair<macsettings::Settings, std::string> MenuBar::save(bool textClipboard, bool shell,
                                                             bool doNotDisturb) {
  SavedSettings saved = saveMenuSettings(settings_, textClipboard, shell, doNotDisturb);
  std::string text;
  if (saved.err) {
    base::Logf("[SETTINGS] {}", saved.err.Text());
    text = "Could not save settings. Please try again.";
  } else {
    base::Logf("[SETTINGS] saved: text clipboard={} shell={} do not disturb={}", textClipboard,
               shell, doNotDisturb);
    text = "Saved.";
  }
  // Status gets the effective value, not the wanted one, so after a failed save it still matches
  // the store.
  status_.SetDoNotDisturb(saved.values.DoNotDisturb);
  // Whenever do-not-disturb ends up off, waiting requests are released, even when it was off
  // already.
  if (!saved.values.DoNotDisturb) requests_.Release();
  return {saved.values, text};
}

void MenuBar::refreshLoop() {
  std::optional<base::Ticker> ticker;
  for (;;) {
    MenuState menu = status_.Menu();
    menu.Items = withPostit(std::move(menu.Items));
    push(menu);
    // The ticker lives only while status is active, so an idle menu holds no timers on clock_.
    if (!status_.Active()) {
      ticker.reset();
    } else if (!ticker) {
      ticker.emplace(clock_, std::chrono::seconds(1));
    }
    // Wait returns the index of the source that woke it, and index 0 is stop_.
    const size_t woke = ticker ? base::Wait(stop_, status_.Changed(), PostitSignal(), *ticker)
                               : base::Wait(stop_, status_.Changed(), PostitSignal());
    if (woke == 0) return;
  }
}

std::unique_ptr<MenuBar> ShowStatus(Status& status, macsettings::Store& settings,
                                    Requests& requests, const std::string& buildLine,
                                    base::Clock& clock, RelayControl* relay) {
  const std::string clipboard = optionLabelHook("mac", "text_clipboard");
  const std::string shell = optionLabelHook("mac", "shell");
  kiv_settings_labels(clipboard.c_str(), shell.c_str());
  const macsettings::Settings now = settings.Snapshot();
  // Generation 0 answers no save; it only gives the Settings side its first values.
  pushSettings(now.TextClipboard, now.Shell, now.DoNotDisturb, "", buildLine, 0);
  // Status learns do-not-disturb before any loop starts pushing the menu.
  status.SetDoNotDisturb(now.DoNotDisturb);
  return std::make_unique<MenuBar>(status, settings, requests, buildLine, clock, MenuActions(),
                                   relay);
}

}  // namespace kiv::agentui
