/*
 * Keeps a post-it note's editing panel in step with a postit::Book. The constructor starts a task
 * that runs run(); that loop waits for stop, a due save, menu clicks or a change in the book.
 * offer is called from the menu action loop, turns clicks into a bounded queue and never blocks.
 * Each view goes through push to the window, and a text that replaces the panel's text raises
 * generation_, so typing sent against an older view can be told apart. ShowPostit links the
 * controller to the menu, and the destructor unlinks it before it stops the task.
 */
#include "agentui/postit_panel.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>

#include "agentui/native.h"
#include "agentui/postit_link.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "postit/text.h"

namespace kiv::agentui {
namespace {

constexpr size_t kCounterFrom = 3600;
constexpr uint64_t kMaxCodePoints = 4000;
constexpr char kNotSaved[] = "The post-it could not be saved on this computer.";

// Flattens each span into start and end values, in order. The record passes the number of spans,
// so its arrays hold twice that many ints.
std::vector<int32_t> flat(const std::vector<postit::Span>& spans) {
  std::vector<int32_t> out;
  for (const auto& [start, end] : spans) {
    out.push_back(static_cast<int32_t>(start));
    out.push_back(static_cast<int32_t>(end));
  }
  return out;
}

class appKit final : public postitWindow {
 public:
  void insert(const std::string& text) override { kiv_postit_insert(text.c_str()); }

  void show(const postitView& v) override {
    const std::vector<int32_t> bold = flat(v.Bold);
    const std::vector<int32_t> marks = flat(v.Marks);
    // The arrays and strings belong to this call's locals and v; they are valid only until
    // kiv_postit_update returns.
    const kiv_postit_view record{v.Text.c_str(),
                                 v.Replace ? 1 : 0,
                                 v.Generation,
                                 bold.data(),
                                 static_cast<int32_t>(v.Bold.size()),
                                 marks.data(),
                                 static_cast<int32_t>(v.Marks.size()),
                                 v.Status.c_str(),
                                 v.Reload ? 1 : 0,
                                 v.Edited.c_str(),
                                 v.Counter.c_str(),
                                 v.Pinned ? 1 : 0,
                                 v.Shown ? 1 : 0};
    kiv_postit_update(&record);
  }

  bool takeText(std::string* text, uint64_t* generation) override {
    // The returned text is malloc'ed; it is copied and freed here, and null means there is no text
    // to take.
    char* taken = kiv_postit_take_text(generation);
    if (taken == nullptr) return false;
    *text = taken;
    std::free(taken);
    return true;
  }

  void beep() override { kiv_postit_beep(); }
};

std::string hostName() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even when truncated.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string userName() {
  char* user = kiv_postit_user();
  if (user == nullptr) return "";
  std::string name = user;
  std::free(user);
  return name;
}

}  // namespace

std::unique_ptr<postitWindow> appKitPostit() { return std::make_unique<appKit>(); }

// Inserts a comma every three digits from the right. For example, "1234567" becomes "1234,567" at
// i = 4 and "1,234,567" at i = 1.
std::string thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}

// Counts code points, not bytes. Below 3600 it shows nothing; 3600 gives "3,600 / 4,000".
std::string postitCounter(std::string_view text) {
  const size_t count = base::utf8::RuneCount(text);
  if (count < kCounterFrom) return "";
  return thousands(count) + " / " + thousands(kMaxCodePoints);
}

// Wraps from the largest uint32_t to 1, so the id is never 0.
uint32_t nextSaveID(uint32_t id) { return id == std::numeric_limits<uint32_t>::max() ? 1 : id + 1; }

macPostit::macPostit(std::shared_ptr<postit::Book> book, std::unique_ptr<postitWindow> window,
                     std::string who, base::Clock& clock)
    : book_(std::move(book)), window_(std::move(window)), who_(std::move(who)), clock_(clock) {
  // The watcher only signals, and holds the signal itself, so a change made
  // after the controller has gone touches nothing of it.
  (void)book_->Watch([changed = changed_](const postit::Note&) { changed->Notify(); });
  task_.Go([this] { run(); });
}

// Clearing the target first stops new offers reaching this object. The line is then reported as
// gone, and only after that is the task stopped and waited for, so run() never outlives the
// members it uses.
macPostit::~macPostit() {
  SetPostitTarget({});
  SetPostitLine(false, false);
  stop_.Set();
  task_.Wait();
}

bool macPostit::offer(int32_t action, uint64_t token) {
  // Only the post-it actions 11 to 16 are taken.
  if (action < 11 || action > 16) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (action == 11) {
      // The mailbox holds the newest text; one action 11 takes it all.
      if (!edit_) clicks_.push_back({action, token});
      edit_ = true;
    } else if (waiting_ < kClicks) {
      clicks_.push_back({action, token});
      ++waiting_;
    } else {
      action = 0;
    }
  }
  if (action == 0) {
    base::Log("[POSTIT] the panel is busy; a click was dropped");
    window_->beep();
    return false;
  }
  // Notified outside the lock; the click is already queued.
  clicked_.Notify();
  return true;
}

void macPostit::run() {
  // The first view comes from the book's current note before any waiting starts.
  receive(std::nullopt);
  for (;;) {
    const std::optional<base::TimePoint> due = draft_.Due();
    size_t woke;
    if (due) {
      // Wait returns the index of the source that woke it: 0 stop, 1 the due save, 2 a click, 3 a
      // change in the book.
      woke = base::Wait(stop_, base::Until(clock_, *due), clicked_, *changed_);
    } else {
      // The same numbering, without the save's source.
      woke = base::Wait(stop_, clicked_, *changed_);
      // Without a due time the sources are 0 stop, 1 click and 2 change, so nonzero indexes move
      // up by one: a click's 1 becomes 2.
      if (woke > 0) ++woke;
    }
    switch (woke) {
      case 0:
        return;
      case 1:
        save(clock_.Now());
        break;
      case 2: {
        postitClick c;
        bool more;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // A wake-up with nothing queued only ends the switch.
          if (clicks_.empty()) break;
          c = clicks_.front();
          clicks_.pop_front();
          // Clearing edit_ lets the next action 11 be queued again, and waiting_ frees a slot for
          // other clicks.
          if (c.action == 11) {
            edit_ = false;
          } else {
            --waiting_;
          }
          more = !clicks_.empty();
        }
        // One click a turn, so a due save is not held back by a burst.
        if (more) clicked_.Notify();
        click(c);
        break;
      }
      default:
        receive(std::nullopt);
        break;
    }
  }
}

void macPostit::receive(std::optional<proto::PostitState> state) {
  // Without a given state the book's note is read; in both cases latest_ holds the state that the
  // next push shows.
  if (!state) state = book_->Note().State();
  // The person at the Mac may always write.
  state->Writable = true;
  latest_ = *state;
  push(draft_.Receive(*state));
}

void macPostit::save(base::TimePoint now) {
  postit::Draft::Saving saving = draft_.Save(now);
  // When the draft has nothing to save, the view is only refreshed; the panel's text is not
  // replaced.
  if (!saving.ok) {
    push(false);
    return;
  }
  id_ = nextSaveID(id_);
  draft_.Sent(id_, saving.text);
  auto [note, err] = book_->Set(saving.base, saving.text, who_, false, base::WallNow());
  proto::PostitState state = note.State();
  // The reply carries the id of this save; the id is advanced and recorded with the draft before
  // the book is written.
  state.Reply = id_;
  if (!err) {
    base::Logf("[POSTIT] set at the Mac by {}, version {}", base::gofmt::Quote(who_), note.Version);
  } else if (err.Is(postit::ErrChanged())) {
    state.Error = err.Text();
    state.Stale = true;
    base::Logf("[POSTIT] set at the Mac by {} refused: {}", base::gofmt::Quote(who_), err);
  } else if (err.Is(postit::ErrTooLong())) {
    state.Error = err.Text();
  } else {
    state.Error = kNotSaved;
    base::Logf("[POSTIT] set at the Mac not saved: {}", err);
  }
  receive(std::move(state));
}

void macPostit::logFlag(const base::Error& err, const std::string& line) {
  if (err) {
    base::Logf("[POSTIT] not saved: {}", err);
  } else {
    base::Log(line);
  }
}

void macPostit::click(const postitClick& c) {
  switch (c.action) {
    case 11: {
      std::string text;
      uint64_t generation = 0;
      if (!window_->takeText(&text, &generation)) return;
      // A generation older than generation_ means the typing was done against a view that has
      // since been replaced. The draft records it as overtyped and the panel's text is replaced
      // again.
      if (generation < generation_) {
        draft_.Overtyped(text);
        push(true);
      } else {
        draft_.Edited(text, clock_.Now());
        push(false);
      }
      return;
    }
    case 12: {
      // Any nonzero token pins the note; 0 unpins it.
      const bool pinned = c.token != 0;
      logFlag(book_->SetPinned(pinned), fmt::format("[POSTIT] pinned={} at the Mac", pinned));
      return;
    }
    case 13:
      // TimePoint{} is passed as the time, so pending edits are saved before the panel is hidden.
      save(base::TimePoint{});
      logFlag(book_->SetShown(false), "[POSTIT] closed at the Mac");
      return;
    case 14: {
      const postit::Note note = book_->Note();
      // Edits are saved only when the note is shown, that is, when this click hides it; then shown
      // is toggled.
      if (note.Shown) save(base::TimePoint{});
      logFlag(book_->SetShown(!note.Shown),
              fmt::format("[POSTIT] shown={} from the menu", !note.Shown));
      return;
    }
    case 15:
      window_->insert(postit::DateStamp(base::WallNow()));
      return;
    case 16:
      draft_.Reload();
      push(true);
      return;
    default:
      return;
  }
}

void macPostit::push(bool replace) {
  // Only a replacing view advances the generation; the window reports it back with its text
  // through takeText.
  if (replace) ++generation_;
  postitView v;
  v.Text = draft_.Text;
  v.Replace = replace;
  v.Generation = generation_;
  // Spans are converted to UTF-16 offsets of the text before they are sent.
  v.Bold = postit::UTF16Spans(v.Text, postit::BoldSpans(v.Text));
  v.Marks = postit::UTF16Spans(v.Text, postit::Marks(v.Text));
  v.Status = draft_.Status;
  v.Reload = draft_.Conflict;
  v.Edited = postit::EditedLine(latest_.Edited);
  v.Counter = postitCounter(v.Text);
  v.Pinned = latest_.Pinned;
  v.Shown = latest_.Shown;
  window_->show(v);
  // The menu line is updated only when shown changes, which limits PostitSignal notifications to
  // real changes.
  if (v.Shown != shown_) {
    shown_ = v.Shown;
    SetPostitLine(true, shown_);
  }
}

std::unique_ptr<macPostit> ShowPostit(std::shared_ptr<postit::Book> book, base::Clock& clock) {
  const std::string who = postit::LocalName(userName(), hostName());
  // The line exists before the task's first view can report the note shown.
  SetPostitLine(true, false);
  auto controller = std::make_unique<macPostit>(std::move(book), appKitPostit(), who, clock);
  macPostit* target = controller.get();
  // The target holds a raw pointer; it stays valid because the controller's destructor clears the
  // target before the object is destroyed.
  SetPostitTarget(
      [target](int32_t action, uint64_t token) { return target->offer(action, token); });
  return controller;
}

}  // namespace kiv::agentui
