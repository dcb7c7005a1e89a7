#ifndef KIV_INPUT_KEYS_H_
#define KIV_INPUT_KEYS_H_

#include <stdint.h>

#include <optional>

namespace kiv::input {

// The Mac key code for a Windows virtual key, its set-1 scan code and the
// extended bit; nullopt when the key has no Mac code. Printable keys are
// found by scan code first (the key at that position of the keyboard), then
// by virtual key; the others by virtual key, with right-hand modifiers and
// keypad Enter told apart by the extended bit or the scan code.
std::optional<uint16_t> macKey(uint16_t vk, uint16_t scan, bool extended);

// True for the virtual keys of characters: 32, 48-57, 65-90, 186-192,
// 219-223 and 226.
bool printableVK(uint16_t vk);

// Virtual keys that have no Mac code and are never reported as unmapped.
bool ignoredVK(uint16_t vk);

// The flag mask of a modifier key's Mac code (the generic modifier bit plus
// the bit of its side), or 0 when the code is no modifier.
uint64_t modifierMask(uint16_t code);

// Flags every event of this Mac key code carries: function, numeric pad or
// both.
uint64_t keyFlags(uint16_t code);

}  // namespace kiv::input

#endif  // KIV_INPUT_KEYS_H_
