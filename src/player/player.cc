/*
 * Routes a viewer's presentation messages so that each presenter key has at most one current
 * Presentation, kept in current_ under mu_. Handle ends, feeds, replaces or refuses presentations;
 * a new show starts two tasks, run, which waits for the replaced presentation's window to close
 * and then shows, and watch, which logs a window that stays open after its end. A Presentation
 * keeps its first end cause under mu_, the pending view changes under viewMu_ (announced through
 * viewChanged_), and named task states that watch logs. Closed is set by run only after the
 * presentation has left current_, and that releases a successor waiting on it.
 */
#include "player/player.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/wait.h"

namespace kiv::player {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a new presentation waits for the window of the one it replaced.
constexpr seconds kPreviousWait(10);
// A wait for the previous window longer than this is logged.
constexpr milliseconds kSlowWait(500);
// After its end, a window that has not closed in this time is logged, and
// once more after twice this time.
constexpr seconds kCloseGrace(5);

// Rounds d to the nearest millisecond before formatting, so 512.6 ms logs as 513 ms.
std::string Millis(base::Duration d) {
  return base::gofmt::Duration(std::chrono::round<milliseconds>(d));
}

}  // namespace

// Each sentinel is a function-local static built once; Outcome matches causes against them with
// Is.
const base::Error& ErrStopped() {
  static const base::Error err = base::Error::Sentinel("stopped");
  return err;
}

const base::Error& ErrEscaped() {
  static const base::Error err = base::Error::Sentinel("esc");
  return err;
}

const base::Error& ErrKeepUp() {
  static const base::Error err =
      base::Error::Sentinel("The remote player could not keep up. Playback stopped.");
  return err;
}

const base::Error& ErrScreenUnavailable() {
  static const base::Error err = base::Error::Sentinel("the screen is not available for presenting");
  return err;
}

Presentation::Presentation(std::shared_ptr<transport::Session> owner, uint64_t id, Presenter by)
    : Owner(std::move(owner)), ID(id), By(std::move(by)) {
  // The scope is derived from the session's context, so the presentation also ends when its
  // session does; cancel_ ends it sooner.
  std::tie(scope_, cancel_) = base::WithCancel(Owner->Context);
}

void Presentation::End(const base::Error& cause) {
  {
    std::lock_guard lock(mu_);
    // Only the first cause is kept. If the scope already ended another way, cause_ stays empty and
    // Outcome reports disconnected.
    if (cause_ || scope_.Err()) return;
    cause_ = cause;
  }
  // Called after the lock is released.
  cancel_();
}

std::pair<std::string, std::string> Presentation::Outcome() const {
  base::Error cause;
  {
    std::lock_guard lock(mu_);
    cause = cause_;
  }
  if (cause.Is(ErrStopped())) return {"stopped", ""};
  if (cause.Is(ErrEscaped())) return {"esc", ""};
  if (cause.Is(ErrKeepUp())) return {"error", ErrKeepUp().Text()};
  // An empty cause, or any cause but the three above, maps here.
  return {"disconnected", ""};
}

bool Presentation::Permitted() const {
  // The same test as permitted in Handle; the two must be kept in step.
  return !By.Key.empty() && By.Assist && (!Owner->ViewOnly() || By.EvenViewOnly);
}

void Presentation::put(proto::AIPresentation message) {
  if (Inbox.Put(std::move(message))) return;
  // Only the first refusal is logged, because End makes Ended true.
  if (!Ended()) base::Logf("[PRESENT] {} stopped taking its messages; it ends", ID);
  End(ErrKeepUp());
}

void Presentation::setView(bool full, bool hidden, const std::string& title) {
  {
    std::lock_guard lock(viewMu_);
    // fullChanged_ is set only on a real change, so ApplyView toggles full screen only then; an
    // empty title keeps any title still pending.
    if (full != full_) {
      full_ = full;
      fullChanged_ = true;
    }
    hidden_ = hidden;
    if (!title.empty()) title_ = title;
  }
  viewChanged_.Notify();
}

void Presentation::ApplyView(View& view) {
  bool full = false, fullChanged = false, hidden = false;
  std::string title;
  {
    std::lock_guard lock(viewMu_);
    full = full_;
    fullChanged = std::exchange(fullChanged_, false);
    hidden = hidden_;
    // The pending title is taken and cleared, so SetFile runs once per title, while SetHidden is
    // applied on every call; the view is driven outside the lock.
    title = std::exchange(title_, std::string());
  }
  if (fullChanged) view.SetFullscreen(full);
  view.SetHidden(hidden);
  if (!title.empty()) view.SetFile(title);
}

base::Error Presentation::Reply(const std::string& status, const std::string& text) {
  proto::AIPresentationResult result;
  result.ID = ID;
  result.Status = status;
  result.Error = text;
  return Owner->Control->Send(result);
}

void Presentation::setTask(const std::string& name, const std::string& state) {
  std::lock_guard lock(mu_);
  taskStates_[name] = state;
}

void Presentation::endTask(const std::string& name) {
  std::lock_guard lock(mu_);
  taskStates_.erase(name);
}

std::string Presentation::tasks() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, state] : taskStates_) {
    if (!out.empty()) out += "; ";
    out += name + ": " + state;
  }
  // An empty map gives "none running".
  return out.empty() ? "none running" : out;
}

Player::Player(std::string system, base::Clock& clock) : System(std::move(system)), clock_(clock) {}

// The tasks capture this, so the Player must outlive them all.
Player::~Player() { tasks_.Wait(); }

void Player::Wait() { tasks_.Wait(); }

base::Error Player::Handle(const std::shared_ptr<transport::Session>& owner, const Presenter& by,
                           const std::shared_ptr<Host>& host, const proto::AIPresentation& message) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Presentation> p;
  // One presentation per presenter key, whatever session sent it.
  if (auto it = current_.find(by.Key); it != current_.end()) p = it->second;
  // An ended presentation takes no more messages: it only waits for its
  // window to close.
  const bool ours = p != nullptr && !p->Ended() && p->Owner == owner && p->ID == message.ID;
  const bool permitted = !by.Key.empty() && by.Assist && (!owner->ViewOnly() || by.EvenViewOnly);
  const std::string& op = message.Operation;

  if (op == "stop") {
    base::Logf("[PRESENT] {} stop", message.ID);
    // A stop for another ID or session is only logged.
    if (ours) p->End(ErrStopped());
    return base::Error();
  }
  if (op == "show" && ours) {
    // The lock is dropped first, as put may end the presentation.
    lock.unlock();
    p->put(message);
    return base::Error();
  }
  if (op == "show" || op == "play" || op == "music") {
    if (!permitted || op != "show") {
      lock.unlock();
      proto::AIPresentationResult refusal;
      refusal.ID = message.ID;
      refusal.Status = "error";
      // Unpermitted requests get the access text; permitted play or music gets the pictures-only
      // text.
      refusal.Error = permitted ? "This computer's player shows pictures and slideshows only."
                                : "Presentation requires Assist access and a verified viewer identity.";
      return owner->Control->Send(refusal);
    }
    // The replaced presentation is stopped, and n's run waits for its window before showing.
    if (p != nullptr) p->End(ErrStopped());
    auto n = std::make_shared<Presentation>(owner, message.ID, by);
    // Set directly, as no task of n runs yet.
    n->full_ = message.Fullscreen;
    // A first message the inbox refuses ends n at once: its run task then
    // answers the refusal and opens no window.
    n->put(message);
    current_[by.Key] = n;
    lock.unlock();
    tasks_.Go([this, n] { watch(n); });
    base::Logf("[PRESENT] {} {} from {}: {} bytes, full screen {}, sound {}", message.ID, op,
               base::gofmt::Quote(by.Name), message.Data.size(), message.Fullscreen,
               base::gofmt::Quote(message.Audio));
    tasks_.Go([this, n, p, host, message] { run(n, p, host, message); });
    return base::Error();
  }
  lock.unlock();
  // Any other operation is dropped silently unless it is permitted and for the current
  // presentation.
  if (!permitted || !ours) return base::Error();
  if (op == "view") {
    base::Logf("[PRESENT] {} view: full screen {}, hidden {}, title {}", message.ID, message.Fullscreen,
               message.Hidden, base::gofmt::Quote(message.Name));
    p->setView(message.Fullscreen, message.Hidden, message.Name);
  } else {
    p->put(message);
  }
  return base::Error();
}

void Player::run(const std::shared_ptr<Presentation>& n, const std::shared_ptr<Presentation>& previous,
                 const std::shared_ptr<Host>& host, const proto::AIPresentation& first) {
  if (previous != nullptr) {
    n->setTask("run", fmt::format("waiting for presentation {} to close", previous->ID));
    const base::TimePoint start = clock_.Now();
    // Whichever comes first ends the wait: the previous window closing, n ending, or 10 s; show is
    // called in every case.
    base::Wait(previous->Closed(), n->Scope().Done(), base::After(clock_, kPreviousWait));
    const base::Duration waited = clock_.Since(start);
    if (waited > kSlowWait) {
      base::Logf("[PRESENT] {} waited {} for {} to close", n->ID, Millis(waited), previous->ID);
    }
  }
  n->setTask("run", "showing");
  const auto [status, text] = show(n, *host, first);
  base::Logf("[PRESENT] {} ended: {} {}", n->ID, status, text);
  // Records ErrStopped only if no other cause came first, and ends the scope so watch's first wait
  // returns.
  n->End(ErrStopped());
  {
    std::lock_guard lock(mu_);
    // Erases only if n is still current, so a newer presentation for the same key stays.
    if (auto it = current_.find(n->By.Key); it != current_.end() && it->second == n) current_.erase(it);
  }
  n->endTask("run");
  n->Closed().Set();
  // No reply for an empty status or once the session's context has ended; a send error is dropped.
  if (!status.empty() && !n->Owner->Context.Err()) (void)n->Reply(status, text);
}

void Player::watch(const std::shared_ptr<Presentation>& n) {
  // Index 0 is Closed: a window closed before the end, or within 5 s after it, is never logged.
  if (base::Wait(n->Closed(), n->Scope().Done()) == 0) return;
  if (base::Wait(n->Closed(), base::After(clock_, kCloseGrace)) == 0) return;
  base::Error cause;
  {
    std::lock_guard lock(n->mu_);
    // With no cause recorded, the scope's own error explains the end.
    cause = n->cause_ ? n->cause_ : n->scope_.Err();
  }
  base::Logf("[PRESENT] {} has not closed 5 s after it ended ({}); its tasks: {}", n->ID, cause.Text(),
             n->tasks());
  if (base::Wait(n->Closed(), base::After(clock_, kCloseGrace)) == 0) {
    base::Logf("[PRESENT] {} closed after all", n->ID);
  } else {
    base::Logf("[PRESENT] {} is still open 10 s after it ended", n->ID);
  }
}

void Player::EndOnEscape(const std::shared_ptr<Presentation>& n, std::shared_ptr<base::Event> escaped) {
  tasks_.Go([n, escaped = std::move(escaped)] {
    n->setTask("escape", "waiting for Esc or the end");
    // Index 1 means the escaped event came before the presentation ended.
    if (base::Wait(n->Scope().Done(), *escaped) == 1) {
      base::Logf("[PRESENT] {} closed at the screen (Esc or ×)", n->ID);
      n->End(ErrEscaped());
    }
    n->endTask("escape");
  });
}

}  // namespace kiv::player
