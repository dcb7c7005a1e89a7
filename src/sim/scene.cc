/*
 * Keeps the simulated app's AppKit-side scene in a never-destroyed singleton guarded by one mutex.
 * It holds windows, their front-to-back order, the key window, status items, the application, an
 * event log and the focused screen. Mutators check they run on the main queue's thread, change
 * state under the lock, and finish in changedLocked. That step renumbers window showings, passes
 * windows and items to the scene journal and signals live watchers. Readers return copies;
 * Snapshot renders the state as JSON, and Screens derives AppKit frames from State's display list.
 */
#include "sim/scene.h"

#include <algorithm>
#include <iterator>

#include "sim/main_queue.h"
#include "sim/scene_journal.h"
#include "sim/state.h"

namespace kiv::sim {

using nlohmann::json;

namespace {

// The frame as a four-element array ordered X, Y, Width, Height.
json RectJSON(const Rect& r) { return json::array({r.X, r.Y, r.Width, r.Height}); }

json ControlJSON(const Control& c) {
  return {{"id", c.ID},       {"kind", c.Kind},   {"text", c.Text},   {"frame", RectJSON(c.Frame)},
          {"font", c.Font},   {"color", c.Color}, {"enabled", c.Enabled}, {"on", c.On},
          {"wraps", c.Wraps}, {"truncates", c.Truncates}, {"key_equivalent", c.KeyEquivalent},
          {"placeholder", c.Placeholder},
          {"tooltip", c.Tooltip}, {"hidden", c.Hidden}};
}

// Controls keep their vector order; the Showing counter is not written out.
json WindowJSON(const AppWindow& w) {
  json controls = json::array();
  for (const Control& c : w.Controls) controls.push_back(ControlJSON(c));
  return {{"id", w.ID},
          {"title", w.Title},
          {"frame", RectJSON(w.Frame)},
          {"level", w.Level},
          {"style", w.Style},
          {"behaviour", w.Behaviour},
          {"floating", w.Floating},
          {"hides_on_deactivate", w.HidesOnDeactivate},
          {"released_when_closed", w.ReleasedWhenClosed},
          {"can_become_key", w.CanBecomeKey},
          {"visible", w.Visible},
          {"miniaturized", w.Miniaturized},
          {"controls", controls}};
}

json ItemJSON(const StatusItem& item) {
  json menu = json::array();
  for (const MenuLine& l : item.Menu) {
    menu.push_back({{"id", l.ID},
                    {"separator", l.Separator},
                    {"title", l.Title},
                    {"bold", l.Bold},
                    {"enabled", l.Enabled},
                    {"on", l.On},
                    {"represented", l.Represented},
                    {"selector", l.Selector},
                    {"key_equivalent", l.KeyEquivalent}});
  }
  return {{"id", item.ID},
          {"icon",
           {{"description", item.Image.Description},
            {"template", item.Image.Template},
            {"drawing", item.Image.Drawing}}},
          {"tooltip", item.Tooltip},
          {"menu_title", item.MenuTitle},
          {"auto_enables_items", item.AutoEnablesItems},
          {"menu", menu}};
}

}  // namespace

// True only when Style holds the exact string "closable".
bool AppWindow::Closable() const {
  return std::find(Style.begin(), Style.end(), "closable") != Style.end();
}

// Linear search for the first matching control; the pointer aims into Controls and goes stale once
// that vector changes.
const Control* AppWindow::Find(const std::string& id) const {
  for (const Control& c : Controls) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

// Reuses the const search; casting away const is sound because this overload is called on a
// non-const window.
Control* AppWindow::Find(const std::string& id) {
  return const_cast<Control*>(static_cast<const AppWindow*>(this)->Find(id));
}

Scene& Scene::Get() {
  // Never destroyed, like the main queue whose blocks touch it.
  static Scene* scene = new Scene();
  return *scene;
}

void Scene::checkMain(const char* what) const { MainQueue::Get().CheckMainThread(what); }

// Clears scene content and the focused screen, but keeps lastShowing_, lineIDs_ and watchers_, so
// showing numbers keep rising and watchers hear of the reset.
void Scene::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  windows_.clear();
  order_.clear();
  key_.clear();
  items_.clear();
  app_.reset();
  events_.clear();
  focused_ = 0;
  showings_.clear();
  // The emptied scene goes to the journal's Forget, not through changedLocked to Observe.
  SceneJournal::Get().Forget();
  notifyLocked();
}

void Scene::PutWindow(AppWindow window) {
  checkMain("a window");
  std::lock_guard<std::mutex> lock(mu_);
  // The id is copied first because window is moved from in the next statement.
  const std::string id = window.ID;
  // A window with the same id is replaced wholesale; it is not put into order_ or made visible.
  windows_[id] = std::move(window);
  changedLocked();
}

// change runs with mu_ held, so it must not call any Scene method that locks mu_, which is a
// non-recursive std::mutex.
bool Scene::Change(const std::string& windowID, const std::function<void(AppWindow&)>& change) {
  checkMain("a window");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(windowID);
  if (it == windows_.end()) return false;
  change(it->second);
  changedLocked();
  return true;
}

void Scene::RemoveWindow(const std::string& windowID) {
  checkMain("a window");
  std::lock_guard<std::mutex> lock(mu_);
  windows_.erase(windowID);
  order_.erase(std::remove(order_.begin(), order_.end(), windowID), order_.end());
  if (key_ == windowID) key_.clear();
  changedLocked();
}

// Removes any earlier copy before inserting, so order_ holds each id once; [a,b,c] with c sent to
// the front becomes [c,a,b].
void Scene::toFrontLocked(const std::string& windowID) {
  order_.erase(std::remove(order_.begin(), order_.end(), windowID), order_.end());
  order_.insert(order_.begin(), windowID);
}

// An unknown id is ignored and logs nothing; with activate the log reads "activate" then "front
// id".
void Scene::OrderFront(const std::string& windowID, bool activate) {
  checkMain("a window");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(windowID);
  if (it == windows_.end()) return;
  if (activate) events_.push_back("activate");
  it->second.Visible = true;
  toFrontLocked(windowID);
  events_.push_back("front " + windowID);
  changedLocked();
}

void Scene::MakeKey(const std::string& windowID) {
  checkMain("a window");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(windowID);
  // Only an existing, key-capable and visible window becomes key; otherwise nothing is logged or
  // notified.
  if (it == windows_.end() || !it->second.CanBecomeKey || !it->second.Visible) return;
  key_ = windowID;
  events_.push_back("key " + windowID);
  changedLocked();
}

// Hides the window and drops it from order_, but keeps it in windows_ with its Miniaturized flag.
void Scene::OrderOut(const std::string& windowID) {
  checkMain("a window");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(windowID);
  if (it == windows_.end()) return;
  it->second.Visible = false;
  order_.erase(std::remove(order_.begin(), order_.end(), windowID), order_.end());
  if (key_ == windowID) key_.clear();
  events_.push_back("out " + windowID);
  changedLocked();
}

void Scene::Record(std::string event) {
  checkMain("the event log");
  std::lock_guard<std::mutex> lock(mu_);
  // Every event goes to events_; a beep also goes to the journal.
  if (event == "beep") SceneJournal::Get().Write("beep");
  events_.push_back(std::move(event));
  changedLocked();
}

// Goes only to the journal: no lock, no event-log entry, no watcher signal.
void Scene::OpenURL(const std::string& url) {
  checkMain("the workspace");
  SceneJournal::Get().Write("url", {{"url", url}});
}

void Scene::Notice(const std::string& title, const std::string& text) {
  checkMain("a notice");
  SceneJournal::Get().Write("notice", {{"title", title}, {"text", text}});
}

// Showings are renumbered before the journal sees the windows, so it observes current Showing
// values.
void Scene::changedLocked() {
  countShowingsLocked();
  SceneJournal::Get().Observe(windows_, items_);
  notifyLocked();
}

// A window keeps its number while visible, gets 0 when hidden and a fresh number on becoming
// visible; with lastShowing_ at 4, a window shown again gets 5, so a larger Showing means shown
// more recently.
void Scene::countShowingsLocked() {
  for (auto it = showings_.begin(); it != showings_.end();) {
    // erase returns the next iterator, so removal does not skip an entry.
    it = windows_.count(it->first) == 0 ? showings_.erase(it) : std::next(it);
  }
  for (auto& [id, w] : windows_) {
    uint64_t& showing = showings_[id];
    if (!w.Visible) {
      showing = 0;
    } else if (showing == 0) {
      showing = ++lastShowing_;
    }
    w.Showing = showing;
  }
}

// Prunes expired watchers, then locks each one again, since an owner on another thread may drop
// its signal in between.
void Scene::notifyLocked() {
  watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(),
                                 [](const std::weak_ptr<base::Signal>& w) { return w.expired(); }),
                  watchers_.end());
  for (const std::weak_ptr<base::Signal>& w : watchers_) {
    if (std::shared_ptr<base::Signal> signal = w.lock()) signal->Notify();
  }
}

// Only a weak reference is stored, so the caller's pointer alone keeps the watch alive.
std::shared_ptr<base::Signal> Scene::Watch() {
  auto signal = std::make_shared<base::Signal>();
  std::lock_guard<std::mutex> lock(mu_);
  watchers_.push_back(signal);
  return signal;
}

// Signals watchers without changing state or informing the journal.
void Scene::Touch() {
  std::lock_guard<std::mutex> lock(mu_);
  notifyLocked();
}

void Scene::Miniaturize(const std::string& windowID) {
  checkMain("a window");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(windowID);
  // An unknown or already miniaturized window is ignored, so a repeat call logs nothing.
  if (it == windows_.end() || it->second.Miniaturized) return;
  it->second.Miniaturized = true;
  it->second.Visible = false;
  order_.erase(std::remove(order_.begin(), order_.end(), windowID), order_.end());
  if (key_ == windowID) key_.clear();
  events_.push_back("miniaturize " + windowID);
  changedLocked();
}

void Scene::Deminiaturize(const std::string& windowID) {
  checkMain("a window");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(windowID);
  if (it == windows_.end() || !it->second.Miniaturized) return;
  it->second.Miniaturized = false;
  it->second.Visible = true;
  // The window comes back to the front and visible, but not key.
  toFrontLocked(windowID);
  events_.push_back("deminiaturize " + windowID);
  changedLocked();
}

void Scene::SetApplication(Application app) {
  checkMain("the application");
  std::lock_guard<std::mutex> lock(mu_);
  app_ = std::move(app);
  changedLocked();
}

bool Scene::ChangeApplication(const std::function<void(Application&)>& change) {
  checkMain("the application");
  std::lock_guard<std::mutex> lock(mu_);
  if (!app_) return false;
  change(*app_);
  changedLocked();
  return true;
}

std::optional<Application> Scene::App() const {
  std::lock_guard<std::mutex> lock(mu_);
  return app_;
}

void Scene::PutStatusItem(StatusItem item) {
  checkMain("a status item");
  std::lock_guard<std::mutex> lock(mu_);
  const std::string id = item.ID;
  items_[id] = std::move(item);
  changedLocked();
}

bool Scene::ChangeStatusItem(const std::string& itemID,
                             const std::function<void(StatusItem&)>& change) {
  checkMain("a status item");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(itemID);
  if (it == items_.end()) return false;
  change(it->second);
  changedLocked();
  return true;
}

// Needs no main-thread check; the first id is 1, and Reset leaves the counter alone.
uint64_t Scene::NewLineID() {
  std::lock_guard<std::mutex> lock(mu_);
  return ++lineIDs_;
}

std::optional<AppWindow> Scene::FindWindow(const std::string& windowID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(windowID);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Copies in windows_ iteration order, which is not the stacking order that FrontToBack gives.
std::vector<AppWindow> Scene::Windows() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AppWindow> out;
  for (const auto& [id, w] : windows_) out.push_back(w);
  return out;
}

std::optional<StatusItem> Scene::FindStatusItem(const std::string& itemID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(itemID);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<StatusItem> Scene::StatusItems() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StatusItem> out;
  for (const auto& [id, item] : items_) out.push_back(item);
  return out;
}

std::vector<std::string> Scene::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::string Scene::KeyWindow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}

std::vector<std::string> Scene::FrontToBack() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_;
}

std::vector<Screen> Scene::Screens() const {
  std::vector<Display> displays = State::Get().displays().List();
  const uint32_t mainID = State::Get().displays().MainID();
  // Moves the main display to the front and keeps the rest in list order.
  std::stable_partition(displays.begin(), displays.end(),
                        [mainID](const Display& d) { return d.ID == mainID; });
  std::vector<Screen> screens;
  // With no displays there are no screens; main below needs at least one.
  if (displays.empty()) return screens;
  // AppKit counts y upwards from the bottom of the menu-bar screen; the
  // display list counts it downwards from that screen's top.
  const Display& main = displays.front();
  for (const Display& d : displays) {
    Screen s;
    s.DisplayID = d.ID;
    // Example: main at (0,0) 1920x1080 and a display at (1920,-200) 1280x1024 give X 1920 and Y
    // 1080-(-200+1024)=256.
    s.Frame = {d.X - main.X, main.Y + main.Height - (d.Y + d.Height), d.Width, d.Height};
    s.VisibleFrame = s.Frame;
    // Y stays, so the menu-bar height comes off the top of the main screen only.
    if (d.ID == mainID) s.VisibleFrame.Height -= kMenuBarHeight;
    screens.push_back(s);
  }
  return screens;
}

Screen Scene::FocusedScreen() const {
  // Screens reads State, so it runs before mu_ is taken.
  std::vector<Screen> screens = Screens();
  uint32_t focused;
  {
    std::lock_guard<std::mutex> lock(mu_);
    focused = focused_;
  }
  for (const Screen& s : screens) {
    if (s.DisplayID == focused) return s;
  }
  // When focused_ matches no screen, as after Reset sets 0, the main screen is used; with no
  // displays, an empty Screen.
  return screens.empty() ? Screen{} : screens.front();
}

void Scene::FocusScreen(uint32_t displayID) {
  std::lock_guard<std::mutex> lock(mu_);
  // Any id is stored, even one no display has, and without a main-thread check.
  focused_ = displayID;
  notifyLocked();
}

json Scene::Snapshot() const {
  // One lock for the whole render, so windows, items, order, key and events agree with each other.
  std::lock_guard<std::mutex> lock(mu_);
  json windows = json::array();
  for (const auto& [id, w] : windows_) windows.push_back(WindowJSON(w));
  json items = json::array();
  for (const auto& [id, item] : items_) items.push_back(ItemJSON(item));
  return {{"windows", windows},
          {"status_items", items},
          {"front_to_back", order_},
          {"key", key_},
          {"events", events_}};
}

}  // namespace kiv::sim
