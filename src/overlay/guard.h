#ifndef KIV_OVERLAY_GUARD_H_
#define KIV_OVERLAY_GUARD_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/wait.h"
#include "overlay/desk.h"

namespace kiv::overlay {

// Key identifiers: Space and Esc by their characters, any other key code k
// as k + 256, a newly pressed modifier as a pseudo-key.
constexpr int kSpaceKey = 32;
constexpr int kEscKey = 27;
constexpr int kModifierKey = 511;
constexpr uint16_t kSpaceCode = 49;
constexpr uint16_t kEscCode = 53;
// Shift, Control, Option and Command; Caps Lock is not among them.
constexpr uint64_t kModifierBits = 0x1E0000;

int keyIdentifier(uint16_t code);

// What Guard::Key decided.
enum : int { kPass = 0, kSwallow = 1, kSpaceTaken = 2, kEscTaken = 3 };

// Decides which local Space and Esc presses answer what the helpers show: a
// key is taken only when what it answers has been visible for half a second
// and nothing else was typed for a second; a taken key's repeats and release
// are swallowed for 2 s. Pure: times come from the caller. The overlay's main
// thread owns it.
struct Guard {
  base::TimePoint lastOther;  // the last other typing; zero at first
  std::map<int, base::TimePoint> taken;

  // A key event with the oldest visible and oldest waiting times (zero for
  // none): kPass, kSwallow, kSpaceTaken or kEscTaken.
  int Key(int key, bool down, bool modifierHeld, base::TimePoint now,
          base::TimePoint oldestVisible, base::TimePoint oldestWaiting);

  // Forgets keys taken 2 s or more ago; true while one remains.
  bool Holding(base::TimePoint now);
};

// Where the key rules send answers; the overlay runs each on a task of its
// own.
using AnswerSink = std::function<void(const Desk&, uint32_t id, Verdict, uint64_t token)>;

// The oldest visible time (shown non-empty boards and live notes) and the
// oldest waiting time (waiting live notes); zero for none.
std::pair<base::TimePoint, base::TimePoint> visible(const std::vector<Desk*>& desks);

// Guard::Key, then acting on a taken key: Space answers every waiting note
// shown 0.5 s before now with 2; Esc drops every live note (3 for waiting
// ones), wipes every board, and tells each desk that lost something (0, 3).
int press(Guard& guard, int key, bool down, bool modifierHeld, base::TimePoint now,
          const std::vector<Desk*>& desks, const AnswerSink& sink);

// Drops every held click and answers it with 3; true when any was dropped.
bool cancelHeld(const std::vector<Desk*>& desks, const AnswerSink& sink);

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_GUARD_H_
