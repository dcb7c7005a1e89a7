/*
 * Implements the player's power and display functions over the simulated power and console
 * singletons. Both kinds of assertion go through one helper with the fixed name and level 255. The
 * console counts as visible only when a session dictionary exists, its on-console value is true,
 * and its lock key is either absent or false.
 */
#include "agent/player_native.h"

#include "sim/power.h"

namespace {

constexpr char kAssertionName[] = "Kiv Remote Player";
constexpr int kLevelOn = 255;

int32_t take(const char* kind, uint32_t* id) {
  return kiv::sim::Power::Get().Take({kind, kAssertionName, kLevelOn}, id);
}

}  // namespace

extern "C" {

int32_t kiv_player_user_active(uint32_t* id) { return take(kiv::sim::kUserIsActive, id); }

int32_t kiv_player_keep_display_on(uint32_t* id) {
  return take(kiv::sim::kPreventUserIdleDisplaySleep, id);
}

int32_t kiv_player_release(uint32_t id) { return kiv::sim::Power::Get().Release(id); }

bool kiv_player_console_visible(void) {
  auto dictionary = kiv::sim::Console::Get().Current();
  if (!dictionary) return false;
  auto onConsole = dictionary->find(kiv::sim::kOnConsoleKey);
  if (onConsole == dictionary->end() || !onConsole->second) return false;
  auto locked = dictionary->find(kiv::sim::kScreenIsLockedKey);
  return locked == dictionary->end() || !locked->second;
}

bool kiv_player_display_online(uint32_t display) { return kiv::sim::Power::Get().Online(display); }

bool kiv_player_display_asleep(uint32_t display) { return kiv::sim::Power::Get().Asleep(display); }

}  // extern "C"
