/*
 * Turns the scene's windows and status items into journal lines, writing only what changed since
 * the last look. Observe passes each window to observeWindow and each item to observeItem, which
 * compare against what windows_ and menus_ remember and then update them. Write stamps a line with
 * the time since start and appends it under mu_. Every other method ends in Write, so none of them
 * holds mu_ while calling it, since a std::mutex cannot be locked twice by one thread. SetPath and
 * Forget clear the memory, so the next Observe treats every shown window and every item as new.
 */
#include "sim/scene_journal.h"

#include <chrono>
#include <set>
#include <utility>

#include "sim/journal.h"
#include "sim/state.h"
#include "sim/text_view.h"

namespace kiv::sim {

using nlohmann::ordered_json;

namespace {

// Taken while the process starts, before main runs.
const std::chrono::steady_clock::time_point kStarted = std::chrono::steady_clock::now();

// Whole milliseconds, truncated: 1999.7 ms since kStarted gives 1999.
int64_t sinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               kStarted)
      .count();
}

// Shown for any non-empty secure text, whatever its length. An empty field stays empty, so a
// reader can still tell whether anything was typed.
constexpr char kMasked[] = "••••";

// Controls that only draw: nothing of theirs reads as text.
bool drawingOnly(const std::string& kind) {
  static const std::set<std::string> kinds = {"drawing", "grip", "image", "panel", "separator"};
  return kinds.count(kind) > 0;
}

// A checkbox's value is a JSON bool rather than text. A "text" control with no registered view
// falls through to its Text.
ordered_json visibleValue(const Control& c) {
  if (c.Kind == "checkbox") return c.On;
  if (c.Kind == "secureField") return c.Text.empty() ? "" : kMasked;
  if (c.Kind == "text") {
    if (const TextView* view = FindTextView(c.ID)) return UTF8(view->String());
  }
  return c.Text;
}

// A separator is written with an empty title, kind 1 and disabled, whatever its own fields hold.
// Its "checked" is taken from the line as it is.
ordered_json menuJSON(const StatusItem& item) {
  ordered_json lines = ordered_json::array();
  for (const MenuLine& l : item.Menu) {
    lines.push_back({{"title", l.Separator ? "" : l.Title},
                     {"kind", l.Separator ? 1 : l.Tag},
                     {"enabled", l.Separator ? false : l.Enabled},
                     {"checked", l.On}});
  }
  return {{"item", item.ID},
          {"lines", lines},
          {"icon", item.Image.Description},
          {"tooltip", item.Tooltip}};
}

}  // namespace

// The first call also runs State::Get, which reads the KIV_SIM file, to learn the path.
SceneJournal& SceneJournal::Get() {
  // Never destroyed: the scene writes to it while the process ends.
  static SceneJournal* journal = [] {
    auto* j = new SceneJournal();
    j->path_ = State::Get().SceneJournalPath();
    return j;
  }();
  return *journal;
}

// With both memories cleared, the next Observe writes a "window" line for each visible window and
// a "menu" line for each item.
void SceneJournal::SetPath(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  path_ = std::move(path);
  windows_.clear();
  menus_.clear();
}

bool SceneJournal::On() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !path_.empty();
}

void SceneJournal::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  windows_.clear();
  menus_.clear();
}

// A members value that is not an object, such as the default null, adds nothing: Write("beep")
// writes only "t_ms" and "event". Members named "t_ms" or "event" would overwrite those two.
void SceneJournal::Write(const std::string& event, const ordered_json& members) {
  ordered_json line = {{"t_ms", sinceStart()}, {"event", event}};
  if (members.is_object()) {
    for (const auto& [key, value] : members.items()) line[key] = value;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The check is made under the lock, so a SetPath running at the same time cannot leave a line
  // half-targeted.
  if (path_.empty()) return;
  // Texts of the scene may hold bytes that are not UTF-8; they are written
  // as U+FFFD rather than lose the line.
  AppendJournalLine(path_, line.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

void SceneJournal::Act(const std::string& verb, const std::string& target, bool done) {
  Write("act", {{"verb", verb}, {"target", target}, {"done", done}});
}

void SceneJournal::Observe(const std::map<std::string, AppWindow>& windows,
                           const std::map<std::string, StatusItem>& items) {
  // While off nothing is remembered either. Once a path is set, every window and item is therefore
  // new.
  if (!On()) return;
  for (const auto& [id, w] : windows) observeWindow(w);
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, seen] : windows_) {
      if (windows.count(id) == 0) gone.push_back(id);
    }
  }
  for (const std::string& id : gone) {
    bool wasShown;
    {
      std::lock_guard<std::mutex> lock(mu_);
      wasShown = windows_[id].shown;
      windows_.erase(id);
    }
    // Only a window that was shown gets a closing line, with an empty title and no controls. One
    // removed while hidden leaves no trace.
    if (wasShown)
      Write("window",
            {{"id", id}, {"shown", false}, {"title", ""}, {"controls", ordered_json::object()}});
  }
  for (const auto& [id, item] : items) observeItem(item);
}

void SceneJournal::observeWindow(const AppWindow& w) {
  std::map<std::string, ControlSeen> now;
  ordered_json controls = ordered_json::object();
  for (const Control& c : w.Controls) {
    // Hidden controls, controls without an ID and drawing-only controls are never compared or
    // written.
    if (c.Hidden || c.ID.empty() || drawingOnly(c.Kind)) continue;
    ControlSeen seen{visibleValue(c), c.Enabled};
    controls[c.ID] = seen.value;
    now[c.ID] = std::move(seen);
  }
  WindowSeen before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    WindowSeen& entry = windows_[w.ID];
    // The old state is copied and the new one stored under the lock. The writes below run after it
    // is released.
    before = entry;
    entry.shown = w.Visible;
    entry.controls = now;
  }
  // A visibility flip writes the whole window and returns, so no "control" lines repeat it.
  if (before.shown != w.Visible) {
    Write("window",
          {{"id", w.ID}, {"shown", w.Visible}, {"title", w.Title}, {"controls", controls}});
    return;
  }
  // A hidden window's controls are still remembered, but only the full line on its next showing
  // reports them.
  if (!w.Visible) return;
  for (const Control& c : w.Controls) {
    auto it = now.find(c.ID);
    if (it == now.end()) continue;
    auto old = before.controls.find(c.ID);
    // A control with no earlier entry counts as having come up and is written. One whose value and
    // enabled state are both equal is skipped.
    if (old != before.controls.end() && old->second == it->second) continue;
    ordered_json members = {{"window", w.ID}, {"id", c.ID}};
    // A checkbox's "text" is its title, with its state under "on". Other controls use the visible
    // value, so a secure field stays masked.
    if (c.Kind == "checkbox") {
      members["text"] = c.Text;
      members["enabled"] = c.Enabled;
      members["on"] = c.On;
    } else {
      members["text"] = it->second.value;
      members["enabled"] = c.Enabled;
    }
    Write("control", members);
  }
}

void SceneJournal::observeItem(const StatusItem& item) {
  ordered_json menu = menuJSON(item);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = menus_.find(item.ID);
    // The whole menu JSON is compared, so a change to one line rewrites the entire menu. An item's
    // first look always writes.
    if (it != menus_.end() && it->second == menu) return;
    menus_[item.ID] = menu;
  }
  Write("menu", menu);
}

}  // namespace kiv::sim
