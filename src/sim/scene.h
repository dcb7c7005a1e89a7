#ifndef KIV_SIM_SCENE_H_
#define KIV_SIM_SCENE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/signal.h"

namespace kiv::sim {

// A rectangle in AppKit coordinates: points, origin at the bottom left of the
// screen that holds the menu bar, y growing upwards.
struct Rect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;

  bool operator==(const Rect&) const = default;
};

// How a control was triggered: a click, or its key equivalent pressed while
// its window is key.
enum class Trigger { Click, Key };

// The steps of a mouse drag that starts on a control: the button goes down,
// the pointer moves (any number of times), the button goes up.
enum class DragPhase { Down, Move, Up };

// One control in a window's content view. Frames are in the content view,
// origin at its bottom left.
struct Control {
  std::string ID;    // stable, "window.name": "request.allow"
  std::string Kind;  // "label", "button", "checkbox"
  std::string Text;
  Rect Frame;
  std::string Font;   // "system 13", "bold 17", "small"
  std::string Color;  // colour role: "label", "secondaryLabel"
  bool Enabled = true;
  bool On = false;             // a checkbox's state
  bool Wraps = false;          // a wrapping label
  bool Truncates = false;      // one line, truncated at the end
  std::string KeyEquivalent;   // "\r" for Return, "\x1b" for Escape
  std::string Tooltip;
  std::string Description;     // the accessibility description
  bool Hidden = false;         // not drawn and takes no clicks
  std::function<void(Trigger)> Action;  // runs on the main thread
  // A text field's: the example shown while it is empty, and the editor
  // that takes what the person typed (main thread). A field without an
  // editor shows the typed text as it is; a secure one keeps it to itself
  // and shows it masked.
  std::string Placeholder;
  std::function<void(const std::string&)> Edited;
  // A drag that starts on the control, with the pointer's travel since the
  // button went down in points (dy grows downwards); main thread.
  std::function<void(DragPhase, double dx, double dy)> Drag;
};

// A window or panel. Frame is the content rectangle on screen.
struct AppWindow {
  std::string ID;  // stable: "request", "notice.3"
  std::string Title;
  Rect Frame;
  int Level = 0;                     // 0 normal, 25 status
  std::vector<std::string> Style;    // "titled", "closable", "utility", "nonactivating"
  std::vector<std::string> Behaviour;  // "canJoinAllSpaces", "stationary",
                                       // "ignoresCycle", "fullScreenAuxiliary"
  bool Floating = false;
  bool HidesOnDeactivate = true;
  bool ReleasedWhenClosed = true;
  bool CanBecomeKey = true;
  bool Visible = false;
  bool Miniaturized = false;  // in the Dock: not visible until restored
  // Which showing of the window this is: a number the scene gives it each
  // time it becomes visible, never given twice; 0 while it is hidden. The
  // scene keeps it, whatever a window put in holds.
  uint64_t Showing = 0;
  // Control frames count from the content view's top left (a flipped view).
  bool FlippedContent = false;
  double Alpha = 1;
  bool Opaque = true;
  bool Shadow = false;
  double MinWidth = 0;
  double MinHeight = 0;
  std::string Appearance;  // "aqua"; empty: the system's
  std::vector<Control> Controls;
  // The window delegate's windowWillClose:, run on the main thread before a
  // close takes the window away; empty: none.
  std::function<void()> WillClose;

  bool Closable() const;
  const Control* Find(const std::string& id) const;
  Control* Find(const std::string& id);
};

// An icon, by what it would look like.
struct Icon {
  std::string Description;  // the accessibility description
  bool Template = false;
  std::string Drawing;      // how it is drawn, in words
};

// One line of a status item's menu. IDs are given when a line is made and
// stay while the line is updated in place.
struct MenuLine {
  uint64_t ID = 0;
  bool Separator = false;
  // The number its menu's owner tags the line with (an item's tag): the
  // agent's menu gives its line kinds.
  int Tag = 0;
  std::string Title;
  bool Bold = false;
  bool Enabled = true;
  bool On = false;
  uint64_t Represented = 0;
  std::string Selector;         // what the line asks its target: "disconnect:"
  std::string KeyEquivalent;    // "cmd-q"; empty: none
  std::function<void()> Action;  // runs on the main thread; empty: none
};

// An item of the system status bar and its menu.
struct StatusItem {
  std::string ID;
  Icon Image;
  std::string Tooltip;
  std::string MenuTitle;
  bool AutoEnablesItems = true;
  std::vector<MenuLine> Menu;
};

// The application as the Dock and the menu bar show it, with its delegate's
// answers. Absent until an application sets itself up (a menu-bar agent has
// no Dock icon and none).
struct Application {
  std::string Name;
  bool Regular = false;  // the regular activation policy: a Dock icon
  Icon DockIcon;
  // The main menu, flattened: each menu's title as a bold line, then its
  // items.
  std::vector<MenuLine> MainMenu;
  // applicationShouldHandleReopen:hasVisibleWindows: for a click on the Dock
  // icon; false: the application need not reopen a window on its own.
  std::function<bool()> ShouldHandleReopen;
  // applicationShouldTerminate: "now", "cancel" or "later".
  std::function<std::string()> ShouldTerminate;
  int AttentionRequests = 0;  // critical requests: the Dock icon bounces
};

// A screen as AppKit reports it: the frame, and the visible frame without
// the menu bar (24 pt at the top of the screen that holds it).
struct Screen {
  uint32_t DisplayID = 0;
  Rect Frame;
  Rect VisibleFrame;
};

// Height of the menu bar on the screen that holds it.
constexpr double kMenuBarHeight = 24;

// What the simulated window server would show: windows, panels, status items
// and their controls, and a log of the events the person would notice
// ("beep", "activate", "front ID", "key ID", "out ID"). Changes are made on
// the main thread only (checked against MainQueue::Get()); tests read copies
// from any thread.
class Scene {
 public:
  static Scene& Get();

  Scene() = default;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Forgets every window, status item and event. For tests.
  void Reset();

  // Adds or replaces a window.
  void PutWindow(AppWindow window);
  // Runs change on the window; false when there is none with that ID.
  bool Change(const std::string& windowID, const std::function<void(AppWindow&)>& change);
  // Takes a window away for good (a released window).
  void RemoveWindow(const std::string& windowID);
  // Orders a window in front, activating the application or not; a visible
  // window that is asked to become key becomes it when it can.
  void OrderFront(const std::string& windowID, bool activate);
  void MakeKey(const std::string& windowID);
  // Orders a window out: hidden, and no longer key.
  void OrderOut(const std::string& windowID);
  // Records an event: "beep", "activate".
  void Record(std::string event);
  // The workspace opens a URL, and a notice comes up for the person to read
  // (its panel is a window of its own): both only go to the journal.
  void OpenURL(const std::string& url);
  void Notice(const std::string& title, const std::string& text);
  // Moves a window into the Dock ("miniaturize ID") or back in front
  // ("deminiaturize ID"); either does nothing to a window already there.
  void Miniaturize(const std::string& windowID);
  void Deminiaturize(const std::string& windowID);

  // The application; ChangeApplication is false while there is none.
  void SetApplication(Application app);
  bool ChangeApplication(const std::function<void(Application&)>& change);
  std::optional<Application> App() const;

  void PutStatusItem(StatusItem item);
  bool ChangeStatusItem(const std::string& itemID, const std::function<void(StatusItem&)>& change);
  // A new menu line ID, for lines made afresh.
  uint64_t NewLineID();

  // Copies, from any thread.
  std::optional<AppWindow> FindWindow(const std::string& windowID) const;
  std::vector<AppWindow> Windows() const;
  std::optional<StatusItem> FindStatusItem(const std::string& itemID) const;
  std::vector<StatusItem> StatusItems() const;
  std::vector<std::string> Events() const;
  // The key window's ID, empty when none.
  std::string KeyWindow() const;
  // AppWindow IDs front to back, visible ones only.
  std::vector<std::string> FrontToBack() const;

  // The screens, the one that holds the menu bar first, from the simulated
  // displays.
  std::vector<Screen> Screens() const;
  // The screen that has the focus (AppKit's "main screen", which follows
  // the key window): the first one unless the person focused another.
  Screen FocusedScreen() const;
  void FocusScreen(uint32_t displayID);

  // Everything above as JSON, without the functions.
  nlohmann::json Snapshot() const;

  // A signal notified after every change of the scene, for one watcher that
  // waits for something to come up (the person). The scene holds it weakly:
  // it goes when the watcher drops it. Any thread.
  std::shared_ptr<base::Signal> Watch();
  // Notifies the watchers of a change made outside the scene that the
  // person can see (a text view registered). Any thread.
  void Touch();

 private:
  void checkMain(const char* what) const;
  // After every change, under mu_: the journal sees the scene, the
  // watchers hear of it.
  void changedLocked();
  // Only the watchers.
  void notifyLocked();
  void toFrontLocked(const std::string& windowID);
  // Numbers each window that became visible since the last change.
  void countShowingsLocked();

  mutable std::mutex mu_;
  std::map<std::string, AppWindow> windows_;
  std::vector<std::string> order_;  // front to back
  std::string key_;
  std::map<std::string, StatusItem> items_;
  std::optional<Application> app_;
  std::vector<std::string> events_;
  uint64_t lineIDs_ = 0;
  // The showing of each window, by ID, and the last number given.
  std::map<std::string, uint64_t> showings_;
  uint64_t lastShowing_ = 0;
  uint32_t focused_ = 0;
  std::vector<std::weak_ptr<base::Signal>> watchers_;
};

}  // namespace kiv::sim

#endif  // KIV_SIM_SCENE_H_
