#ifndef KIV_INPUT_NATIVE_H_
#define KIV_INPUT_NATIVE_H_

#include <stdint.h>

// The native input layer: creating and posting system input events, the
// caps-lock state, the pointer location, two user preferences, and the
// Accessibility and console-session queries. Every posted event carries the
// agent's event tag in its source user-data field. All functions may be
// called from any thread.

#ifdef __cplusplus
extern "C" {
#endif

// The tag of every event the agent posts: "KRMT", first letter in the high
// byte.
#define KIV_IN_EVENT_TAG 0x4B524D54

// Posts a mouse event of the system event type at (x, y) in global points for
// a button number (left 0, right 1, other 2..); clicks > 0 sets the click
// state. 0 on success, -1 when the event cannot be created.
int kiv_in_mouse(int type, int button, int64_t clicks, uint64_t flags, double x, double y);

// Posts a scroll event of two wheels in pixels (non-zero) or lines. 0 or -1.
int kiv_in_scroll(int pixels, int32_t vertical, int32_t horizontal, uint64_t flags);

// Posts a key event for a Mac key code; with flags_changed non-zero as a
// modifier (flags-changed) event. 0 or -1.
int kiv_in_key(uint16_t code, int down, int flags_changed, uint64_t flags);

// Types count UTF-16 units as one key-down and one key-up event carrying
// them, with flags 0. 0 or -1 as soon as one event cannot be created.
int kiv_in_text(const uint16_t* units, int count);

// Non-zero while caps lock is on.
int kiv_in_caps(void);

// Sets caps lock on (non-zero) or off. 0 on success, else -1.
int kiv_in_set_caps(int on);

// The pointer's location in global points; (0, 0) when it cannot be read.
void kiv_in_cursor(double* x, double* y);

// The double-click interval in seconds: the user's preference when it is a
// number above 0 and at most 5, else 0.5.
double kiv_in_double_click_interval(void);

// Pixels per scroll line; 10 when the system gives none.
double kiv_in_pixels_per_line(void);

// Non-zero when this process may post input events.
int kiv_in_trusted(void);

// Asks for event-posting and Accessibility access with the system's prompt,
// then answers as kiv_in_trusted.
int kiv_in_request(void);

// Non-zero when the user's session is on the console and its screen is not
// locked.
int kiv_in_unlocked(void);

#ifdef __cplusplus
}
#endif

#endif  // KIV_INPUT_NATIVE_H_
