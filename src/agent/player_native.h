#ifndef KIV_AGENT_PLAYER_NATIVE_H_
#define KIV_AGENT_PLAYER_NATIVE_H_

#include <stdbool.h>
#include <stdint.h>

// The platform side of the presentation host: the power assertions that wake
// a display and keep it awake while a presentation window is open, and what
// decides whether that display can show the picture now. Any thread may call
// each of them; none touches AppKit.

#ifdef __cplusplus
extern "C" {
#endif

// Declares local user activity under the name "Kiv Remote Player", waking the
// displays as a key press would. Stores the assertion's id and answers 0, or
// answers the platform's non-zero status.
int32_t kiv_player_user_active(uint32_t* id);

// Holds a "PreventUserIdleDisplaySleep" assertion at level on (255) named
// "Kiv Remote Player". Stores its id and answers 0, or answers the platform's
// non-zero status.
int32_t kiv_player_keep_display_on(uint32_t* id);

// Releases an assertion taken above: 0, or the platform's status for an id
// that is not held.
int32_t kiv_player_release(uint32_t id);

// Whether the current login session is on the console and its screen is not
// locked; false when there is no login session.
bool kiv_player_console_visible(void);

// Whether the display is online (connected and part of the desktop).
bool kiv_player_display_online(uint32_t display);

// Whether the display is asleep.
bool kiv_player_display_asleep(uint32_t display);

#ifdef __cplusplus
}
#endif

#endif  // KIV_AGENT_PLAYER_NATIVE_H_
