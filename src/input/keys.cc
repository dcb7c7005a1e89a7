#include "input/keys.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kiv::input {
namespace {

using Entry = std::pair<uint16_t, uint16_t>;

// Windows virtual key to Mac key code, for keys other than characters.
constexpr std::array<Entry, 67> kVirtualKeys = {{
    // Editing and navigation.
    {8, 51}, {9, 48}, {12, 71}, {13, 36}, {27, 53}, {33, 116}, {34, 121}, {35, 119},
    {36, 115}, {37, 123}, {38, 126}, {39, 124}, {40, 125}, {45, 114}, {46, 117}, {47, 114},
    // Modifiers.
    {16, 56}, {17, 59}, {18, 58}, {91, 55}, {92, 54}, {93, 110}, {160, 56}, {161, 60},
    {162, 59}, {163, 62}, {164, 58}, {165, 61},
    // Numeric keypad.
    {96, 82}, {97, 83}, {98, 84}, {99, 85}, {100, 86}, {101, 87}, {102, 88}, {103, 89},
    {104, 91}, {105, 92}, {106, 67}, {107, 69}, {108, 65}, {109, 78}, {110, 65}, {111, 75},
    // F1-F20.
    {112, 122}, {113, 120}, {114, 99}, {115, 118}, {116, 96}, {117, 97}, {118, 98},
    {119, 100}, {120, 101}, {121, 109}, {122, 103}, {123, 111}, {124, 105}, {125, 107},
    {126, 113}, {127, 106}, {128, 64}, {129, 79}, {130, 80}, {131, 90},
    // Volume.
    {173, 74}, {174, 73}, {175, 72},
}};

// Set-1 scan code to Mac key code: the key at that position of a US layout.
constexpr std::array<Entry, 49> kScanCodes = {{
    {2, 18}, {3, 19}, {4, 20}, {5, 21}, {6, 23}, {7, 22}, {8, 26}, {9, 28},
    {10, 25}, {11, 29}, {12, 27}, {13, 24},
    {16, 12}, {17, 13}, {18, 14}, {19, 15}, {20, 17}, {21, 16}, {22, 32}, {23, 34},
    {24, 31}, {25, 35}, {26, 33}, {27, 30},
    {30, 0}, {31, 1}, {32, 2}, {33, 3}, {34, 5}, {35, 4}, {36, 38}, {37, 40},
    {38, 37}, {39, 41}, {40, 39}, {41, 50},
    {43, 42}, {44, 6}, {45, 7}, {46, 8}, {47, 9}, {48, 11}, {49, 45}, {50, 46},
    {51, 43}, {52, 47}, {53, 44}, {57, 49}, {86, 10},
}};

// Printable Windows virtual key to Mac key code.
constexpr std::array<Entry, 49> kCharacterKeys = {{
    {32, 49},
    {48, 29}, {49, 18}, {50, 19}, {51, 20}, {52, 21}, {53, 23}, {54, 22}, {55, 26},
    {56, 28}, {57, 25},
    {65, 0}, {66, 11}, {67, 8}, {68, 2}, {69, 14}, {70, 3}, {71, 5}, {72, 4},
    {73, 34}, {74, 38}, {75, 40}, {76, 37}, {77, 46}, {78, 45}, {79, 31}, {80, 35},
    {81, 12}, {82, 15}, {83, 1}, {84, 17}, {85, 32}, {86, 9}, {87, 13}, {88, 7},
    {89, 16}, {90, 6},
    {186, 41}, {187, 24}, {188, 43}, {189, 27}, {190, 47}, {191, 44}, {192, 50},
    {219, 33}, {220, 42}, {221, 30}, {222, 39}, {226, 10},
}};

constexpr std::array<std::pair<uint16_t, uint64_t>, 8> kModifierMasks = {{
    {56, 0x20002},   // left Shift
    {60, 0x20004},   // right Shift
    {59, 0x40001},   // left Control
    {62, 0x42000},   // right Control
    {58, 0x80020},   // left Option
    {61, 0x80040},   // right Option
    {55, 0x100008},  // left Command
    {54, 0x100010},  // right Command
}};

constexpr uint64_t kFunctionAndPad = 0xA00000;
constexpr uint64_t kFunction = 0x800000;
constexpr uint64_t kNumericPad = 0x200000;

constexpr std::array<uint16_t, 4> kArrowCodes = {123, 124, 125, 126};
constexpr std::array<uint16_t, 26> kFunctionCodes = {114, 115, 116, 117, 119, 121, 122,
                                                     120, 99,  118, 96,  97,  98,  100,
                                                     101, 109, 103, 111, 105, 107, 113,
                                                     106, 64,  79,  80,  90};
constexpr std::array<uint16_t, 18> kNumericPadCodes = {65, 67, 69, 71, 75, 76, 78, 81, 82,
                                                       83, 84, 85, 86, 87, 88, 89, 91, 92};

template <size_t N>
std::optional<uint16_t> Lookup(const std::array<Entry, N>& table, uint16_t key) {
  for (const Entry& entry : table) {
    if (entry.first == key) return entry.second;
  }
  return std::nullopt;
}

template <size_t N>
bool Contains(const std::array<uint16_t, N>& codes, uint16_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool printableVK(uint16_t vk) {
  return vk == 32 || (vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90) ||
         (vk >= 186 && vk <= 192) || (vk >= 219 && vk <= 223) || vk == 226;
}

bool ignoredVK(uint16_t vk) { return vk == 144; }

std::optional<uint16_t> macKey(uint16_t vk, uint16_t scan, bool extended) {
  if (printableVK(vk)) {
    if (!extended) {
      if (auto code = Lookup(kScanCodes, scan)) return code;
    }
    return Lookup(kCharacterKeys, vk);
  }
  auto code = Lookup(kVirtualKeys, vk);
  if (!code) return std::nullopt;
  if (vk == 13 && extended) return 76;     // keypad Enter
  if (vk == 16 && scan == 0x36) return 60;  // right Shift
  if (vk == 17 && extended) return 62;     // right Control
  if (vk == 18 && extended) return 61;     // right Option
  return code;
}

uint64_t modifierMask(uint16_t code) {
  for (const auto& [key, mask] : kModifierMasks) {
    if (key == code) return mask;
  }
  return 0;
}

uint64_t keyFlags(uint16_t code) {
  if (Contains(kArrowCodes, code)) return kFunctionAndPad;
  if (Contains(kFunctionCodes, code)) return kFunction;
  if (Contains(kNumericPadCodes, code)) return kNumericPad;
  return 0;
}

}  // namespace kiv::input
