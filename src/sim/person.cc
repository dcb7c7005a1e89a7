/*
 * Carries out the simulated person's acts: each public function posts a block to the main queue,
 * and that block looks its target up afresh in the Scene when it runs, doing nothing when the
 * target is not there or cannot take the act. Window controls go through WindowOf and Trigger,
 * status menus through Choose, and text views through OnView. Since lookups happen at run time, an
 * act posted before its window appears sees the scene as it is when the queue reaches it.
 */
#include "sim/person.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/main_queue.h"
#include "sim/scene.h"
#include "sim/text_view.h"

namespace kiv::sim::person {
namespace {

// Runs the action of the control, read on the main thread; the action runs
// outside the scene's lock, so it may change the scene.
void Trigger(const std::string& windowID, const std::string& controlID, sim::Trigger how) {
  // Window and control are copies read when the block runs; a window that is not visible, or a
  // control that is disabled, hidden or without an action, ends the trigger quietly.
  std::optional<AppWindow> window = Scene::Get().FindWindow(windowID);
  if (!window || !window->Visible) return;
  const Control* control = window->Find(controlID);
  if (control == nullptr || !control->Enabled || control->Hidden || !control->Action) return;
  std::function<void(sim::Trigger)> action = control->Action;
  action(how);
}

std::string WindowOf(const std::string& controlID) {
  // The first window in Windows() order holding the ID wins; an empty ID comes back when none
  // does.
  for (const AppWindow& w : Scene::Get().Windows()) {
    if (w.Find(controlID) != nullptr) return w.ID;
  }
  return "";
}

void PressKey(const std::string& key) {
  MainQueue::Get().Post([key] {
    const std::string windowID = Scene::Get().KeyWindow();
    std::optional<AppWindow> window = Scene::Get().FindWindow(windowID);
    if (!window) return;
    // Only the first control with that key equivalent is tried: when it is disabled or hidden,
    // Trigger drops the key and no later control gets it.
    for (const Control& c : window->Controls) {
      if (c.KeyEquivalent == key) {
        Trigger(windowID, c.ID, sim::Trigger::Key);
        return;
      }
    }
  });
}

void Choose(const std::string& itemID, const std::function<bool(size_t, const MenuLine&)>& pick) {
  MainQueue::Get().Post([itemID, pick] {
    std::optional<StatusItem> item = Scene::Get().FindStatusItem(itemID);
    if (!item) return;
    // The first line pick accepts ends the search even when it cannot be chosen: a title on a
    // disabled line at 1 and an enabled one at 3 does nothing.
    for (size_t i = 0; i < item->Menu.size(); ++i) {
      const MenuLine& line = item->Menu[i];
      if (!pick(i, line)) continue;
      if (!line.Separator && line.Enabled && line.Action) line.Action();
      return;
    }
  });
}

}  // namespace

void Click(const std::string& controlID) {
  MainQueue::Get().Post(
      [controlID] { Trigger(WindowOf(controlID), controlID, sim::Trigger::Click); });
}

void Type(const std::string& controlID, const std::string& text) {
  MainQueue::Get().Post([controlID, text] {
    const std::string windowID = WindowOf(controlID);
    std::optional<AppWindow> window = Scene::Get().FindWindow(windowID);
    if (!window || !window->Visible) return;
    const Control* field = window->Find(controlID);
    if (field == nullptr || !field->Enabled) return;
    if (field->Kind != "field" && field->Kind != "secureField") return;
    // A field with an Edited handler receives the text instead of having its Text set; only
    // without one is the scene changed directly.
    if (field->Edited) {
      std::function<void(const std::string&)> edited = field->Edited;
      edited(text);
      return;
    }
    Scene::Get().Change(windowID, [&](AppWindow& w) { w.Find(controlID)->Text = text; });
  });
}

void PressReturn() { PressKey("\r"); }
void PressEscape() { PressKey("\x1b"); }

void Close(const std::string& windowID) {
  MainQueue::Get().Post([windowID] {
    std::optional<AppWindow> window = Scene::Get().FindWindow(windowID);
    if (!window || !window->Visible || !window->Closable()) return;
    // The delegate hears before the window leaves the scene.
    if (window->WillClose) window->WillClose();
    if (window->ReleasedWhenClosed) {
      Scene::Get().RemoveWindow(windowID);
    } else {
      Scene::Get().OrderOut(windowID);
    }
  });
}

void ChooseMenuLine(const std::string& itemID, size_t index) {
  Choose(itemID, [index](size_t i, const MenuLine&) { return i == index; });
}

void ChooseMenuLine(const std::string& itemID, const std::string& title) {
  Choose(itemID, [title](size_t, const MenuLine& line) { return line.Title == title; });
}

void Miniaturize(const std::string& windowID) {
  MainQueue::Get().Post([windowID] {
    std::optional<AppWindow> window = Scene::Get().FindWindow(windowID);
    if (!window || !window->Visible) return;
    const std::vector<std::string>& style = window->Style;
    if (std::find(style.begin(), style.end(), "miniaturizable") == style.end()) return;
    Scene::Get().Miniaturize(windowID);
  });
}

void ClickDockIcon() {
  MainQueue::Get().Post([] {
    std::optional<Application> app = Scene::Get().App();
    if (!app || !app->Regular) return;
    // Activation is recorded before the reopen question, so it is logged even when the delegate
    // declines; no ShouldHandleReopen counts as yes.
    Scene::Get().Record("activate");
    if (app->ShouldHandleReopen && !app->ShouldHandleReopen()) return;
    for (const AppWindow& w : Scene::Get().Windows()) {
      // At most one window comes back per click: the first miniaturised one in Windows() order.
      if (w.Miniaturized) {
        Scene::Get().Deminiaturize(w.ID);
        return;
      }
    }
  });
}

bool TakesSigterm() {
  struct sigaction now = {};
  // A null new action makes sigaction only report the current one; a failed query, the default and
  // ignore all count as not caught.
  if (sigaction(SIGTERM, nullptr, &now) != 0) return false;
  return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

void Quit() {
  MainQueue::Get().Post([] {
    std::optional<Application> app = Scene::Get().App();
    if (!app) {
      // A process without an application object is stopped as logout stops
      // a background process; its default action would end it uncleanly.
      if (!TakesSigterm()) return;
      // Recorded before the signal is sent, so the log holds it ahead of whatever the handler
      // does.
      Scene::Get().Record("terminate");
      kill(getpid(), SIGTERM);
      return;
    }
    // No ShouldTerminate means "now"; any reply other than "now" or "later" records nothing.
    const std::string reply = app->ShouldTerminate ? app->ShouldTerminate() : "now";
    if (reply == "now") Scene::Get().Record("terminate");
    if (reply == "later") Scene::Get().Record("terminate later");
  });
}

void FocusScreen(uint32_t displayID) {
  MainQueue::Get().Post([displayID] { Scene::Get().FocusScreen(displayID); });
}

}  // namespace kiv::sim::person

namespace kiv::sim::person {
namespace {

void OnView(const std::string& viewID, std::function<void(TextView&)> act) {
  MainQueue::Get().Post([viewID, act = std::move(act)] {
    // The view is found when the block runs, so one registered after the call but before the queue
    // reaches it still takes the act.
    if (TextView* view = FindTextView(viewID)) act(*view);
  });
}

}  // namespace

void TypeText(const std::string& viewID, const std::string& text) {
  // The text is converted to UTF-16 once, when the act is posted.
  OnView(viewID, [t = UTF16(text)](TextView& v) { v.Insert(t); });
}

void PasteText(const std::string& viewID, const std::string& text) { TypeText(viewID, text); }

void DeleteBackward(const std::string& viewID) {
  OnView(viewID, [](TextView& v) { v.DeleteBackward(); });
}

void Select(const std::string& viewID, size_t location, size_t length) {
  OnView(viewID, [location, length](TextView& v) { v.SetSelection({location, length}); });
}

void Undo(const std::string& viewID) {
  OnView(viewID, [](TextView& v) { v.Undo(); });
}

void Compose(const std::string& viewID, const std::string& text) {
  OnView(viewID, [t = UTF16(text)](TextView& v) { v.SetMarkedText(t); });
}

void Commit(const std::string& viewID) {
  OnView(viewID, [](TextView& v) { v.Commit(); });
}

void Drag(const std::string& controlID, const std::vector<std::pair<double, double>>& travel) {
  MainQueue::Get().Post([controlID, travel] {
    const std::string windowID = WindowOf(controlID);
    std::optional<AppWindow> window = Scene::Get().FindWindow(windowID);
    if (!window || !window->Visible) return;
    const Control* control = window->Find(controlID);
    if (control == nullptr || control->Hidden || !control->Drag) return;
    std::function<void(DragPhase, double, double)> drag = control->Drag;
    // Offsets count from the point of Down: travel {(5,0),(10,3)} gives Down(0,0), Move(5,0),
    // Move(10,3), Up(10,3); an empty travel gives Down then Up at (0,0).
    drag(DragPhase::Down, 0, 0);
    for (const auto& [dx, dy] : travel) drag(DragPhase::Move, dx, dy);
    const auto last = travel.empty() ? std::pair<double, double>{0, 0} : travel.back();
    drag(DragPhase::Up, last.first, last.second);
  });
}

}  // namespace kiv::sim::person
