/*
 * Implements assistSession. The thread started by start joins the overlay and then retells
 * AssistState every second until stop_ is set. Viewer messages turn coordinates relative to the
 * captured area into display points under mu_. Overlay verdicts and clipboard completions reach
 * the session through a weak pointer to alive, whose self close clears, so those that arrive after
 * close do nothing. Sends that would otherwise happen under mu_ go through tasks_, which close
 * waits for last.
 */
#include "agent/assist.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/wait.h"
#include "proto/input.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kUpdateEvery = 1s;

const std::vector<overlay::Colour> kPalette = {
    {0x00, 0xA8, 0x8A}, {0x6A, 0x4C, 0xE0}, {0x00, 0x9C, 0xC8}};

// These are the BubbleAnswer kinds sent to the viewer. kDismissed is an overlay verdict rather
// than a kind, and answered maps it to kNotDone.
constexpr uint8_t kDone = 1;
constexpr uint8_t kNotDone = 2;
constexpr uint8_t kCopied = 3;
constexpr overlay::Verdict kDismissed = 3;

// Compares every field that tellLocked sets, so a state is resent only when it changes.
bool sameState(const proto::AssistState& a, const proto::AssistState& b) {
  return a.Available == b.Available && a.Excluded == b.Excluded &&
         a.Presentation == b.Presentation && a.Colour == b.Colour && a.Text == b.Text;
}

std::string quoted(const std::string& name) { return base::gofmt::Quote(name); }

}  // namespace

assistSession::assistSession(transport::Session& session, std::string name, bool presentation,
                             assistInput input)
    : session_(session),
      name_(std::move(name)),
      presentation_(presentation),
      input_(std::move(input)),
      alive_(std::make_shared<alive>()) {
  alive_->self = this;
}

assistSession::~assistSession() { close(); }

void assistSession::start() {
  updating_ = std::thread([this] { run(); });
}

void assistSession::run() {
  // Each round retries join, which returns at once when already joined, failed or closed, and then
  // tells the state. base::Wait returns 0 when stop_ fires first, which ends the loop; otherwise
  // it wakes after kUpdateEvery.
  do {
    join();
    std::lock_guard lock(mu_);
    tellLocked();
  } while (base::Wait(stop_, base::After(base::SystemClock(), kUpdateEvery)) != 0);
}

void assistSession::join() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || session_.ViewOnly() || !failed_.empty() || helper_) return;
  }
  // The overlay's callback can outlive this object. It reaches answered only while alive_ exists
  // and close has not cleared self.
  std::weak_ptr<alive> link = alive_;
  auto joined = overlay::Join(name_, kPalette,
                              [link](uint32_t id, overlay::Verdict v, uint64_t token) {
                                std::shared_ptr<alive> a = link.lock();
                                if (!a) return;
                                std::lock_guard lock(a->mu);
                                if (a->self) a->self->answered(id, v, token);
                              });
  std::unique_ptr<overlay::Helper> late;
  {
    std::lock_guard lock(mu_);
    if (!joined) {
      base::Logf("[ASSIST] overlay unavailable: {}", joined.error());
      // Keeping the failure in failed_ stops later rounds from retrying the join, and tellLocked
      // then reports this text.
      failed_ = kAssistUnavailable;
      return;
    }
    base::Logf("[ASSIST] {} joined: colour={} excluded_from_capture={}", quoted(name_),
               (*joined)->Colour, (*joined)->Excluded);
    // close may already have run and found no helper_, so the new helper must be left here or it
    // would stay joined.
    if (closed_) {
      late = std::move(*joined);
    } else {
      helper_ = std::move(*joined);
    }
  }
  if (late) {
    // The session closed while the overlay was joined.
    late->Leave();
    base::Logf("[ASSIST] {} left; overlay wiped", quoted(name_));
  }
}

void assistSession::vouch(bool leftOut) {
  std::lock_guard lock(mu_);
  // Repeating the same word sends nothing. The first call always sets vouched_, because an empty
  // optional never equals a bool.
  if (vouched_ == leftOut) return;
  vouched_ = leftOut;
  tellLocked();
}

void assistSession::tellLocked() {
  if (closed_) return;
  proto::AssistState state;
  if (session_.ViewOnly()) {
    state.Text = kAssistViewOnly;
  } else if (!failed_.empty()) {
    state.Text = failed_;
  } else if (helper_) {
    state.Available = true;
    state.Excluded = vouched_.value_or(helper_->Excluded);
    state.Colour = helper_->Colour;
    state.Presentation = presentation_;
  } else {
    // Not joined yet: nothing to tell before the join's outcome.
    return;
  }
  // told_ is updated before Send, so a failed send is not retried until the state changes again.
  if (told_ && sameState(*told_, state)) return;
  told_ = state;
  if (base::Error err = session_.Control->Send(state)) base::Logf("[ASSIST] state: {}", err);
}

bool assistSession::usableLocked() const { return !session_.ViewOnly() && helper_ && !closed_; }

bool assistSession::clickableLocked(uint64_t generation) const {
  return usableLocked() && !session_.Context.Err() && generation == gen_ && !area_.empty();
}

// x and y are relative to the area's origin. For an area 1280 wide, x 1279 is inside and x 1280 is
// outside.
bool assistSession::insideLocked(int32_t x, int32_t y) const {
  return x >= 0 && y >= 0 && x < area_.MaxX - area_.MinX && y < area_.MaxY - area_.MinY;
}

void assistSession::follow(uint64_t generation, const rect& area,
                           const std::function<void()>& before) {
  std::lock_guard lock(mu_);
  if (before) before();
  // Only a switch between two different non-empty areas counts as a change. last_ keeps the
  // previous non-empty area, so returning to it after an empty area keeps the drawings.
  const bool changed = !area.empty() && !last_.empty() && !(area == last_);
  gen_ = generation;
  area_ = area;
  if (!area.empty()) last_ = area;
  if (!helper_) return;
  if (changed) {
    helper_->Clear();
    // Sent from a task so that nothing is sent while mu_ and the screen registry's lock are held.
    answerLater(0, kNotDone);
  } else if (area.empty()) {
    helper_->Hide();
  }
}

void assistSession::point(const proto::Point& msg) {
  std::lock_guard lock(mu_);
  if (!usableLocked()) return;
  switch (msg.Action) {
    case 0:
      helper_->Hide();
      return;
    case 1:
      // A pointer from an older generation, or one arriving with no area, is dropped. A pointer
      // outside the area hides the helper's pointer instead of being clamped.
      if (msg.Generation != gen_ || area_.empty()) return;
      if (insideLocked(msg.X, msg.Y)) {
        helper_->Move(area_.MinX + msg.X, area_.MinY + msg.Y);
      } else {
        helper_->Hide();
      }
      return;
    case 6:
      helper_->Clear();
      return;
    default:
      return;
  }
}

void assistSession::ink(const proto::Ink& msg) {
  std::lock_guard lock(mu_);
  if (!usableLocked() || msg.Generation != gen_ || area_.empty()) return;
  std::vector<overlay::Point> points;
  // Unpaired entries in the longer of X and Y are ignored.
  const size_t n = std::min(msg.X.size(), msg.Y.size());
  points.reserve(n);
  // In 64 bits: a viewer's coordinate near the int32 limits plus the area's
  // origin must clamp, not overflow.
  auto onto = [](int32_t origin, int32_t v, int32_t min, int32_t max) {
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{origin} + v, min, int64_t{max} - 1));
  };
  // Ink points are clamped into the area. With MinX 100 and MaxX 1380, x -50 becomes 100 and x
  // 2000 becomes 1379.
  for (size_t i = 0; i < n; ++i) {
    points.push_back({onto(area_.MinX, msg.X[i], area_.MinX, area_.MaxX),
                      onto(area_.MinY, msg.Y[i], area_.MinY, area_.MaxY)});
  }
  helper_->Ink(msg.Stroke, msg.Tool, msg.Colour, std::move(points), msg.End, msg.Pin);
}

void assistSession::heldClick(const proto::HeldClick& msg) {
  std::lock_guard lock(mu_);
  if (!clickableLocked(msg.Generation) || !insideLocked(msg.X, msg.Y)) {
    answerLater(msg.ID, kNotDone);
    return;
  }
  // A fresh token lets answered tell this request apart from an earlier one with the same ID,
  // which this assignment replaces.
  const uint64_t token = ++nextToken_;
  held_[msg.ID] = heldSpot{msg.Generation, msg.X, msg.Y, token};
  liveHeld_ = msg.ID;
  helper_->HeldClick(msg.ID, area_.MinX + msg.X, area_.MinY + msg.Y, token);
}

void assistSession::bubble(const proto::Bubble& msg) {
  assistCopy copy;
  std::string value;
  {
    std::lock_guard lock(mu_);
    if (!usableLocked() || msg.Copied) return;
    helper_->Bubble(msg.ID, msg.Wait, msg.Pin, msg.Text);
    if (!msg.Pin && liveHeld_) {
      // The held click is no longer on the screen: Space must not click it.
      held_.erase(*liveHeld_);
      liveHeld_.reset();
    }
    value = proto::ClipboardValue(msg.Text);
    // A copy happens only for a non-empty value, with a copy function installed and control
    // allowed. It runs after mu_ is released, using a local copy of copy_.
    if (value.empty() || !copy_ || session_.ViewOnly()) return;
    copy = copy_;
  }
  std::weak_ptr<alive> link = alive_;
  const uint32_t id = msg.ID;
  copy(value, [link, id](bool confirmed) {
    if (!confirmed) return;
    std::shared_ptr<alive> a = link.lock();
    if (!a) return;
    std::lock_guard lock(a->mu);
    if (a->self) a->self->copied(id);
  });
}

void assistSession::copied(uint32_t id) {
  {
    std::lock_guard lock(mu_);
    if (usableLocked()) helper_->Copied(id);
  }
  answer(id, kCopied, "copied");
}

void assistSession::answered(uint32_t id, overlay::Verdict verdict, uint64_t token) {
  std::optional<heldSpot> spot;
  {
    std::lock_guard lock(mu_);
    // Only a nonzero token that matches the stored entry claims the spot, so a verdict for a
    // replaced or erased entry finds none.
    auto it = held_.find(id);
    if (token != 0 && it != held_.end() && it->second.token == token) {
      spot = it->second;
      held_.erase(it);
      if (liveHeld_ == id) liveHeld_.reset();
    }
  }
  const uint8_t kind = verdict == kDismissed ? kNotDone : kDone;
  base::Logf("[ASSIST] {} bubble {} answered: {} (held click: {})", quoted(name_), id, kind,
             spot.has_value());
  if (spot && verdict != kDismissed) {
    // The click is injected on tasks_, outside the overlay callback, which holds alive->mu.
    tasks_.Go([this, id, s = *spot] {
      const bool done = clickNow(s);
      base::Logf("[ASSIST] {} held click {} {}", quoted(name_), id, done ? "done" : "not sent");
      answer(id, done ? kDone : kNotDone, "answer");
    });
    return;
  }
  // A held click answered after its entry was replaced or dropped was never
  // clicked.
  const bool stale = token != 0 && !spot;
  answer(id, stale ? kNotDone : kind, "answer");
}

bool assistSession::clickNow(const heldSpot& spot) {
  std::lock_guard lock(mu_);
  // The checks are repeated at click time, so a generation change between the confirmation and now
  // drops the click and it is answered as not done.
  if (!clickableLocked(spot.gen) || !input_) return false;
  using proto::PointerAction;
  using proto::PointerButton;
  const proto::Pointer steps[] = {
      {PointerAction::Move, PointerButton::None, spot.x, spot.y, 0, spot.gen},
      {PointerAction::Press, PointerButton::Left, spot.x, spot.y, 1, spot.gen},
      {PointerAction::Release, PointerButton::Left, spot.x, spot.y, 0, spot.gen},
  };
  // The steps are a move, a left press and a left release at the held spot. The first step that
  // fails stops the sequence.
  for (const proto::Pointer& step : steps) {
    if (base::Error err = input_(step)) {
      base::Logf("[ASSIST] held click: {}", err);
      return false;
    }
  }
  return true;
}

void assistSession::answer(uint32_t id, uint8_t kind, const char* what) {
  if (base::Error err = session_.Control->Send(proto::BubbleAnswer{id, kind})) {
    base::Logf("[ASSIST] {}: {}", what, err);
  }
}

void assistSession::answerLater(uint32_t id, uint8_t kind) {
  tasks_.Go([this, id, kind] { answer(id, kind, "answer"); });
}

void assistSession::setCopy(assistCopy copy) {
  std::lock_guard lock(mu_);
  copy_ = std::move(copy);
}

void assistSession::close() {
  std::unique_ptr<overlay::Helper> helper;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Setting closed_ first makes a join in progress leave its own helper. The updating thread is
    // then stopped before the overlay is left.
    closed_ = true;
    helper = std::move(helper_);
  }
  stop_.Set();
  if (updating_.joinable()) updating_.join();
  if (helper) {
    helper->Leave();
    base::Logf("[ASSIST] {} left; overlay wiped", quoted(name_));
  }
  {
    std::lock_guard lock(alive_->mu);
    // After this, late overlay answers and clipboard completions find no session. Pending tasks_
    // are waited for last.
    alive_->self = nullptr;
  }
  tasks_.Wait();
}

std::unique_ptr<assistSession> startAssist(transport::Session& session, const std::string& name,
                                           bool presentation, assistInput input) {
  // The name shown is assistName's result for the client hello, not name itself.
  auto assist = std::make_unique<assistSession>(session, assistName(name, session.ClientHello),
                                                presentation, std::move(input));
  assist->start();
  return assist;
}

}  // namespace kiv::agent
