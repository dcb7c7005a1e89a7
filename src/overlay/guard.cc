/*
 * Implements the key rules: Guard::Key decides from the caller's times whether a Space or Esc
 * press answers what the helpers show, and press gathers those times from the desks with visible,
 * calls Key, and then acts on a taken key by dropping notes and sending verdicts through the sink.
 * The taken map keeps each taken key's last down event, so its repeats and release are swallowed
 * until 2 s pass without one. lastOther keeps the last down event that was not taken, and it
 * blocks taking for a second. cancelHeld works without the guard and touches only held clicks.
 */
#include "overlay/guard.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kTakenFor = 2s;
constexpr base::Duration kQuiet = 1s;
constexpr base::Duration kSeenFor = 500ms;

// A zero time stands for "none" throughout, so callers pass it when nothing is visible or waiting.
bool isZero(base::TimePoint t) { return t == base::TimePoint{}; }

// The earlier of two times, zero counting as none.
base::TimePoint earliest(base::TimePoint a, base::TimePoint b) {
  if (isZero(a)) return b;
  if (isZero(b)) return a;
  return std::min(a, b);
}

// Only a held click carries a token; every other note is answered with 0.
uint64_t tokenOf(const Note& note) { return note.Held ? note.Token : 0; }

// The note is copied before the bubble is reset so the sink still sees its id and token. A waiting
// note gets its own 3 first, then the desk gets a single (0, 3) when it lost a note or ink. full
// makes drawBoard redraw the now-empty board.
void wipe(Desk& desk, const AnswerSink& sink) {
  bool lost = false;
  if (desk.scene.Bubble) {
    const Note note = *desk.scene.Bubble;
    desk.scene.Bubble.reset();
    lost = true;
    if (note.Wait) sink(desk, note.ID, 3, tokenOf(note));
  }
  if (!desk.board.Empty()) {
    desk.board.strokes.clear();
    desk.board.order.clear();
    desk.board.Pins.clear();
    desk.full = true;
    lost = true;
  }
  if (lost) sink(desk, 0, 3, 0);
}

}  // namespace

int keyIdentifier(uint16_t code) {
  if (code == kSpaceCode) return kSpaceKey;
  if (code == kEscCode) return kEscKey;
  // Any other code k maps to k + 256, so code 0 becomes 256 and never meets Space (32) or Esc
  // (27).
  return code + 256;
}

int Guard::Key(int key, bool down, bool modifierHeld, base::TimePoint now,
               base::TimePoint oldestVisible, base::TimePoint oldestWaiting) {
  // A release is swallowed only for a taken key, and erasing it ends that key's hold.
  if (!down) return taken.erase(key) != 0 ? kSwallow : kPass;
  auto it = taken.find(key);
  // A repeat within 2 s of the key's last event renews the hold. An older entry falls through and
  // is judged as a fresh press.
  if (it != taken.end() && now - it->second < kTakenFor) {
    it->second = now;
    return kSwallow;
  }
  const bool quiet = isZero(lastOther) || now - lastOther >= kQuiet;
  // Space is measured against the oldest waiting note, Esc against anything visible. For example,
  // with the reference at 9.5 s and now at 10 s, the 500 ms reaches kSeenFor exactly and the key
  // is taken.
  const base::TimePoint reference = key == kSpaceKey ? oldestWaiting : oldestVisible;
  const bool ready = (key == kSpaceKey || key == kEscKey) && !modifierHeld && !isZero(reference) &&
                     now - reference >= kSeenFor;
  if (ready && quiet) {
    taken[key] = now;
    return key == kSpaceKey ? kSpaceTaken : kEscTaken;
  }
  // Every down event not taken counts as typing, including a Space or Esc that came too early,
  // which then blocks the next try for a second.
  lastOther = now;
  return kPass;
}

bool Guard::Holding(base::TimePoint now) {
  std::erase_if(taken, [&](const auto& e) { return now - e.second >= kTakenFor; });
  return !taken.empty();
}

std::pair<base::TimePoint, base::TimePoint> visible(const std::vector<Desk*>& desks) {
  base::TimePoint oldest;
  base::TimePoint waiting;
  for (const Desk* d : desks) {
    // A board counts only while its layer is shown. A note whose Shown is zero is skipped by
    // earliest.
    if (d->boardShown && !d->board.Empty()) oldest = earliest(oldest, d->boardSince);
    if (const auto& note = d->scene.Bubble) {
      oldest = earliest(oldest, note->Shown);
      if (note->Wait) waiting = earliest(waiting, note->Shown);
    }
  }
  return {oldest, waiting};
}

int press(Guard& guard, int key, bool down, bool modifierHeld, base::TimePoint now,
          const std::vector<Desk*>& desks, const AnswerSink& sink) {
  const auto [oldest, waiting] = visible(desks);
  const int r = guard.Key(key, down, modifierHeld, now, oldest, waiting);
  if (r == kSpaceTaken) {
    for (Desk* d : desks) {
      const auto& note = d->scene.Bubble;
      // Each note is checked on its own age, so a note shown 0.3 s ago stays even though an older
      // one let the press be taken.
      if (!note || !note->Wait || isZero(note->Shown) || now - note->Shown < kSeenFor) continue;
      const Note answered = *note;
      d->scene.Bubble.reset();
      sink(*d, answered.ID, 2, tokenOf(answered));
    }
  } else if (r == kEscTaken) {
    for (Desk* d : desks) wipe(*d, sink);
  }
  return r;
}

bool cancelHeld(const std::vector<Desk*>& desks, const AnswerSink& sink) {
  bool any = false;
  for (Desk* d : desks) {
    const auto& note = d->scene.Bubble;
    if (!note || !note->Held) continue;
    const Note held = *note;
    d->scene.Bubble.reset();
    sink(*d, held.ID, 3, held.Token);
    any = true;
  }
  return any;
}

}  // namespace kiv::overlay
