#ifndef KIV_SIM_PERSON_H_
#define KIV_SIM_PERSON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiv::sim {

// The person at the simulated Mac. Each act is posted to the main queue
// (MainQueue::Get()) and takes effect when the queue runs it, as a real
// click waits for the AppKit loop; an act on something that is not there,
// not shown or not enabled does nothing. Any thread.
namespace person {

// Clicks the control with that ID ("request.allow") in a visible window.
void Click(const std::string& controlID);

// Puts text into the text field ("field" or "secureField") with that ID in a
// visible window, in place of what it held, as pasting over a selection
// does.
void Type(const std::string& controlID, const std::string& text);

// Presses Return or Escape: the key window's enabled control with that key
// equivalent takes it.
void PressReturn();
void PressEscape();

// Clicks the close button of a visible, closable window; its delegate
// hears of it first.
void Close(const std::string& windowID);

// Chooses the menu line of a status item's menu at index (separators
// count), or the first line with that title.
void ChooseMenuLine(const std::string& itemID, size_t index);
void ChooseMenuLine(const std::string& itemID, const std::string& title);

// Clicks the miniaturise button of a visible window: it goes into the Dock.
void Miniaturize(const std::string& windowID);

// Clicks the application's Dock icon: the application becomes active and
// its delegate is asked whether to reopen; when it says yes, a
// miniaturised window comes back.
void ClickDockIcon();

// Quits the application (Command-Q, the Dock's Quit, logout): its delegate
// answers, and the event log records "terminate" (now) or "terminate later".
// A process that set up no application object (the menu-bar agent) is sent
// SIGTERM, recorded as "terminate", when it catches that signal (as its
// clean stop); otherwise nothing happens.
void Quit();

// Whether the process catches SIGTERM, so that a quit without an
// application object stops it cleanly.
bool TakesSigterm();

// Gives the focus to another screen (a window there became key).
void FocusScreen(uint32_t displayID);

// Acts on the text view with that ID ("postit.text") as the keyboard and
// the Edit menu do; nothing when the view is not registered. Texts are
// UTF-8. TypeText and PasteText replace the selection; Select counts UTF-16
// units.
void TypeText(const std::string& viewID, const std::string& text);
void PasteText(const std::string& viewID, const std::string& text);
void DeleteBackward(const std::string& viewID);
void Select(const std::string& viewID, size_t location, size_t length);
void Undo(const std::string& viewID);
// An input method's composition, marked until Commit.
void Compose(const std::string& viewID, const std::string& text);
void Commit(const std::string& viewID);

// Presses the mouse on the control with that ID in a visible window, moves
// the pointer by each (dx, dy) travel from where it went down (dy grows
// downwards), then lets the button go at the last one.
void Drag(const std::string& controlID, const std::vector<std::pair<double, double>>& travel);

}  // namespace person
}  // namespace kiv::sim

#endif  // KIV_SIM_PERSON_H_
