#include "input/keys.h"

#include <gtest/gtest.h>

namespace kiv::input {
namespace {

struct KeyCase {
  uint16_t vk;
  uint16_t scan;
  bool extended;
  int want;  // -1: no Mac code
};

TEST(KeysTest, MapsWindowsKeysToMacKeyCodes) {
  const KeyCase cases[] = {
      // Characters: the scan code decides first, then the virtual key.
      {65, 0x1E, false, 0},    // A at the A position
      {65, 0x10, false, 12},   // A reported at the Q position (AZERTY): Q's key
      {65, 0x10, true, 0},     // extended: the scan code is not used
      {65, 0x7F, false, 0},    // scan code outside the table
      {90, 0x2C, false, 6},    // Z
      {48, 0x0B, false, 29},   // 0
      {32, 0x39, false, 49},   // Space
      {226, 0x56, false, 10},  // ISO extra key
      {223, 0x29, false, 50},  // printable, only its scan code maps it
      {223, 0x00, false, -1},
      {192, 0x00, false, 50},  // `
      {186, 0x00, false, 41},  // ;
      // Navigation and editing, including extended keys.
      {13, 0x1C, false, 36},   // Return
      {13, 0x1C, true, 76},    // keypad Enter
      {37, 0x4B, true, 123},   // Left
      {38, 0x48, true, 126},   // Up
      {46, 0x53, true, 117},   // Delete
      {45, 0x52, true, 114},   // Insert as Help
      {8, 0x0E, false, 51},    // Backspace
      {27, 0x01, false, 53},   // Escape
      // Modifiers and their right-hand forms.
      {16, 0x2A, false, 56},   // Shift
      {16, 0x36, false, 60},   // right Shift by scan code
      {17, 0x1D, false, 59},   // Control
      {17, 0x1D, true, 62},    // right Control
      {18, 0x38, false, 58},   // Alt
      {18, 0x38, true, 61},    // right Option
      {91, 0x5B, true, 55},    // left Windows as Command
      {92, 0x5C, true, 54},    // right Windows
      {161, 0x36, false, 60},
      {165, 0x38, true, 61},
      // Keypad, function and volume keys.
      {96, 0x52, false, 82},
      {104, 0x48, false, 91},
      {105, 0x49, false, 92},
      {110, 0x53, false, 65},
      {111, 0x35, true, 75},
      {112, 0x3B, false, 122},  // F1
      {123, 0x58, false, 111},  // F12
      {127, 0, false, 106},     // F16
      {131, 0, false, 90},      // F20
      {173, 0, true, 74},
      {175, 0, true, 72},
      // No Mac code.
      {144, 0x45, true, -1},  // Num Lock
      {250, 0, false, -1},
      {132, 0, false, -1},    // F21
  };
  for (const KeyCase& c : cases) {
    auto code = macKey(c.vk, c.scan, c.extended);
    if (c.want < 0) {
      EXPECT_FALSE(code) << "vk " << c.vk;
    } else {
      ASSERT_TRUE(code) << "vk " << c.vk;
      EXPECT_EQ(*code, c.want) << "vk " << c.vk << " scan " << c.scan;
    }
  }
}

TEST(KeysTest, EveryLetterAndDigitHasACode) {
  for (uint16_t vk = 48; vk <= 57; ++vk) EXPECT_TRUE(macKey(vk, 0, false)) << vk;
  for (uint16_t vk = 65; vk <= 90; ++vk) EXPECT_TRUE(macKey(vk, 0, false)) << vk;
  for (uint16_t vk = 112; vk <= 131; ++vk) EXPECT_TRUE(macKey(vk, 0, false)) << vk;
}

TEST(KeysTest, ModifierMasksAndKeyFlags) {
  EXPECT_EQ(modifierMask(56), 0x20002u);
  EXPECT_EQ(modifierMask(60), 0x20004u);
  EXPECT_EQ(modifierMask(62), 0x42000u);
  EXPECT_EQ(modifierMask(54), 0x100010u);
  EXPECT_EQ(modifierMask(57), 0u);  // caps lock is a lock, not a modifier here
  EXPECT_EQ(modifierMask(0), 0u);
  EXPECT_EQ(keyFlags(123), 0xA00000u);
  EXPECT_EQ(keyFlags(122), 0x800000u);
  EXPECT_EQ(keyFlags(115), 0x800000u);
  EXPECT_EQ(keyFlags(76), 0x200000u);
  EXPECT_EQ(keyFlags(82), 0x200000u);
  EXPECT_EQ(keyFlags(0), 0u);
  EXPECT_EQ(keyFlags(36), 0u);
}

TEST(KeysTest, PrintableAndIgnoredKeys) {
  EXPECT_TRUE(printableVK(223));
  EXPECT_TRUE(printableVK(32));
  EXPECT_FALSE(printableVK(193));
  EXPECT_FALSE(printableVK(13));
  EXPECT_TRUE(ignoredVK(144));
  EXPECT_FALSE(ignoredVK(250));
}

}  // namespace
}  // namespace kiv::input
