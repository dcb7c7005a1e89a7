/*
 * Tracks which display viewers want across sessions (macScreens), and gives each session a
 * switcher that sends the screen list and applies picks. A counter, event, rises whenever the want
 * changes: reason 1 for a viewer's pick, reason 2 when the wanted display fell back to the main
 * one. openCurrent and withEvent compare the caller's event with it and drop work that is stale.
 * The switcher caches the output list and sends again only when the list, the shown display or the
 * event changed.
 */
#include "agent/screens.h"

#include <fmt/format.h>

#include <memory>

#include "base/gofmt.h"
#include "base/log.h"

namespace kiv::agent {

using base::Error;

namespace {

constexpr auto kRelistAfter = std::chrono::seconds(2);
constexpr uint8_t kReasonChosen = 1;
constexpr uint8_t kReasonGone = 2;

}  // namespace

const Error& ErrScreenChanged() {
  // Never freed, so the reference outlives static destruction; callers compare by identity, so
  // each call answers this one object.
  static const Error& err = *new Error(Error::Sentinel("The screen changed. Take a new shot."));
  return err;
}

std::function<void()> macScreens::Join() {
  std::lock_guard lock(mu);
  ++sessions;
  // The once_flag is shared by every copy of the leave function, so leaving twice decrements once;
  // the registry must outlive these functions, as they capture this.
  auto left = std::make_shared<std::once_flag>();
  return [this, left] {
    std::call_once(*left, [this] {
      std::lock_guard inner(mu);
      --sessions;
      if (sessions == 0) {
        want.clear();
        shown.clear();
      }
    });
  };
}

bool macScreens::Select(const std::string& name) {
  std::lock_guard lock(mu);
  // With want empty and shown "B", Select("B") answers false and the event stays; Select("A") sets
  // want to A and raises it.
  const std::string& current = want.empty() ? shown : want;
  if (name == current) return false;
  want = name;
  ++event;
  reason = kReasonChosen;
  return true;
}

std::pair<uint64_t, uint8_t> macScreens::ScreenEvent() {
  std::lock_guard lock(mu);
  return {event, reason};
}

std::pair<std::string, uint64_t> macScreens::choice() {
  std::lock_guard lock(mu);
  return {want, event};
}

std::pair<uint64_t, bool> macScreens::openCurrent(uint64_t forEvent, const std::string& requested,
                                                  const std::string& opened, bool fellBack) {
  std::lock_guard lock(mu);
  if (forEvent != event) return {event, false};
  shown = opened;
  // Want "B", requested "B", opened main "A", fellBack: the want is cleared and the event rises,
  // so the returned event is already the new one.
  if (fellBack && !requested.empty() && requested == want) {
    base::Logf("[SCREEN] display {} is gone; showing the main display {}", requested, opened);
    want.clear();
    ++event;
    reason = kReasonGone;
  }
  return {event, true};
}

Error macScreens::withEvent(uint64_t forEvent, const std::function<Error()>& fn) {
  std::lock_guard lock(mu);
  // fn runs under the lock, so the event cannot move while it runs.
  if (forEvent != event) return ErrScreenChanged();
  return fn();
}

bool macScreens::Stale(const std::string& requested, const std::string& opened) {
  std::lock_guard lock(mu);
  return want != requested && want != opened;
}

std::string macScreens::Want() {
  std::lock_guard lock(mu);
  return want;
}

screenSwitcher::screenSwitcher(screenPool* pool_, bool enabled_, SendFunc send_, ListFunc list_,
                               base::Clock& clock_)
    : pool(pool_),
      send(std::move(send_)),
      enabled(enabled_ && pool_ != nullptr),
      list(list_ ? std::move(list_) : ListFunc(capture::Outputs)),
      clock(clock_) {
  // Starting from the pool's current event means the first list carries no Reason.
  if (enabled) sentEvent = pool->ScreenEvent().first;
}

void screenSwitcher::reload(bool force) {
  const base::TimePoint now = clock.Now();
  // Checked at 0 s, an unforced call at 1.5 s keeps the cached list; at 2 s it lists again.
  if (!force && everChecked && now - checked < kRelistAfter) return;
  checked = now;
  everChecked = true;
  base::Result<std::vector<capture::Output>> listed = list();
  if (!listed.ok()) {
    if (!listErr) base::Logf("[SCREEN] list unavailable: {}", listed.error().Text());
    listErr = true;
    return;
  }
  listErr = false;
  outputs = std::move(listed).value();
}

Error screenSwitcher::report(const std::string& shown, bool force) {
  if (!enabled) return Error();
  reload(force);
  if (outputs.empty()) return Error();
  const auto [event, reason] = pool->ScreenEvent();
  proto::ScreenList screens = capture::ScreenList(outputs, shown, 0);
  if (sent && screens.ListID == sentList && screens.Shown == sentShown && event == sentEvent) {
    return Error();
  }
  // A Reason goes out only after an earlier send and a move of the event.
  if (sent && event != sentEvent) screens.Reason = reason;
  return deliver(screens, event);
}

Error screenSwitcher::deliver(const proto::ScreenList& screens, uint64_t event) {
  if (Error err = send(proto::Message(screens))) return err;
  sent = true;
  sentList = screens.ListID;
  sentShown = screens.Shown;
  // Updated only after a successful send, so a failed send is tried again by the next report.
  sentEvent = event;
  return Error();
}

std::pair<bool, Error> screenSwitcher::choose(const proto::SelectScreen& pick,
                                              const std::string& shown) {
  if (!enabled) return {false, Error()};
  reload(true);
  if (outputs.empty()) return {false, Error()};
  const size_t count = outputs.size();
  // Index is 1-based: with three outputs Index 3 picks outputs[2]; 0, 4 or an older list's ID
  // resends the list.
  if (pick.ListID == capture::ListID(outputs) && pick.Index >= 1 && pick.Index <= count) {
    const capture::Output& chosen = outputs[pick.Index - 1];
    if (pool->Select(chosen.Name)) {
      base::Logf("[SCREEN] viewer chose screen {} of {}: {} {}x{}", pick.Index, count, chosen.Name,
                 chosen.Width(), chosen.Height());
      return {true, Error()};
    }
  }
  // Resent with sentEvent, so the pending event is not marked as delivered.
  return {false, deliver(capture::ScreenList(outputs, shown, 0), sentEvent)};
}

std::string displayText(const capture::Display& d) {
  std::string text =
      fmt::format("display {}: {}x{} points, scale {}, mode {}x{} px", d.ID, d.PointsWidth,
                  d.PointsHeight, base::gofmt::FloatG(d.Scale, 2), d.ModeWidth, d.ModeHeight);
  if (d.Rotation != 0) text += fmt::format(", rotated {}°", d.Rotation);
  return text;
}

}  // namespace kiv::agent
