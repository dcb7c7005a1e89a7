#include "input/event.h"

namespace kiv::input {
namespace {

struct ButtonFlags {
  uint32_t down;
  uint32_t up;
  uint32_t data;
};

constexpr ButtonFlags kButtonFlags[kMaxButton + 1] = {
    {0, 0, 0},
    {kMouseLeftDown, kMouseLeftUp, 0},
    {kMouseRightDown, kMouseRightUp, 0},
    {kMouseMiddleDown, kMouseMiddleUp, 0},
    {kMouseXDown, kMouseXUp, 1},
    {kMouseXDown, kMouseXUp, 2},
};

bool ValidButton(PointerButton button) { return button >= 1 && button <= kMaxButton; }

}  // namespace

uint32_t ButtonDownFlag(PointerButton button) {
  return ValidButton(button) ? kButtonFlags[button].down : 0;
}

uint32_t ButtonUpFlag(PointerButton button) {
  return ValidButton(button) ? kButtonFlags[button].up : 0;
}

uint32_t ButtonData(PointerButton button) {
  return ValidButton(button) ? kButtonFlags[button].data : 0;
}

ButtonTransition EventButton(const Event& event) {
  if (!event.Mouse) return {};
  for (PointerButton b = 1; b <= kMaxButton; ++b) {
    const ButtonFlags& f = kButtonFlags[b];
    if (f.data != 0 && event.Data != f.data) continue;
    if ((event.Flags & f.down) != 0) return {b, true};
    if ((event.Flags & f.up) != 0) return {b, false};
  }
  return {};
}

}  // namespace kiv::input
