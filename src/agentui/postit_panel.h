#ifndef KIV_AGENTUI_POSTIT_PANEL_H_
#define KIV_AGENTUI_POSTIT_PANEL_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/sync.h"
#include "postit/book.h"
#include "postit/draft.h"
#include "proto/postit.h"

namespace kiv::agentui {

// What the post-it panel shows after a step of its controller. Spans are
// (start, end) in UTF-16 code units of Text.
struct postitView {
  std::string Text;
  bool Replace = false;  // the panel replaces its text with Text
  uint64_t Generation = 0;
  std::vector<postit::Span> Bold;
  std::vector<postit::Span> Marks;
  std::string Status;
  bool Reload = false;  // the Reload button is offered
  std::string Edited;
  std::string Counter;
  bool Pinned = false;
  bool Shown = false;
};

// The panel as its controller sees it. show and insert return at once;
// takeText takes the panel's edit mailbox and never waits for the main
// thread. Called from the controller's task only.
class postitWindow {
 public:
  virtual ~postitWindow() = default;
  // Inserts text at the panel's selection.
  virtual void insert(const std::string& text) = 0;
  virtual void show(const postitView& view) = 0;
  // The text the person typed and the generation of the view it was typed
  // against; false when the mailbox is empty.
  virtual bool takeText(std::string* text, uint64_t* generation) = 0;
  // The sign of a click the controller could not take.
  virtual void beep() = 0;
};

// The panel over the native post-it functions; it keeps no state.
std::unique_ptr<postitWindow> appKitPostit();

// 1234567 as "1,234,567".
std::string thousands(uint64_t n);

// Empty below 3,600 code points, else "3,600 / 4,000".
std::string postitCounter(std::string_view text);

// The id of the save after id: 1, 2, ... 4,294,967,295, then 1 again;
// never 0, which means no save.
uint32_t nextSaveID(uint32_t id);

// One button or menu action for the controller (11 to 16) and its token.
struct postitClick {
  int32_t action = 0;
  uint64_t token = 0;
};

// The post-it panel's logic: one task owns the editor state, saves what
// the person typed 600 ms after the last keystroke (on clock), carries out
// the panel's buttons and the menu's "Post-it" line, follows changes that
// viewers make and hands the panel a whole view after every step. It is
// the menu action loop's post-it target from its making until it is
// destroyed (for the agent: until the process ends).
class macPostit {
 public:
  static constexpr size_t kClicks = 32;

  // Starts the task; the first view builds the panel. who is the editor
  // name of the person at the Mac.
  macPostit(std::shared_ptr<postit::Book> book, std::unique_ptr<postitWindow> window,
            std::string who, base::Clock& clock);
  macPostit(const macPostit&) = delete;
  macPostit& operator=(const macPostit&) = delete;
  // Stops forwarding and ends the task. For tests; the agent keeps it.
  ~macPostit();

  // Takes a click without ever blocking the caller. Text edits (11) are
  // always taken: at most one is on its way, as the panel's mailbox says.
  // Any other click that finds 32 waiting is refused with a beep and the
  // log line "[POSTIT] the panel is busy; a click was dropped". Any thread.
  bool offer(int32_t action, uint64_t token);

 private:
  void run();
  void receive(std::optional<proto::PostitState> state);
  void save(base::TimePoint now);
  void click(const postitClick& c);
  void push(bool replace);
  void logFlag(const base::Error& err, const std::string& line);

  const std::shared_ptr<postit::Book> book_;
  const std::unique_ptr<postitWindow> window_;
  const std::string who_;
  base::Clock& clock_;
  // Set by the book's watcher, which outlives the controller.
  const std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();

  std::mutex mu_;
  std::deque<postitClick> clicks_;  // guarded by mu_
  size_t waiting_ = 0;              // clicks other than 11, guarded by mu_
  bool edit_ = false;               // an action 11 is queued, guarded by mu_
  base::Signal clicked_;
  base::Event stop_;

  // The task's own.
  postit::Draft draft_;
  proto::PostitState latest_;
  uint64_t generation_ = 0;
  uint32_t id_ = 0;
  bool shown_ = false;

  base::TaskGroup task_;
};

// Makes the agent's post-it controller once there is a GUI and a book,
// before the menu bar is shown: its editor name from the account's user
// name and the host name, the "Post-it" menu line, and the task. Any thread.
std::unique_ptr<macPostit> ShowPostit(std::shared_ptr<postit::Book> book,
                                      base::Clock& clock = base::SystemClock());

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_POSTIT_PANEL_H_
