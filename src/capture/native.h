#ifndef KIV_CAPTURE_NATIVE_H_
#define KIV_CAPTURE_NATIVE_H_

#include <stdint.h>

#include "sim/pixel_buffer.h"

// The platform side of screen capture: displays, capture streams with a
// one-slot mailbox of the newest complete frame, the process-wide window
// exclusion, RGBA conversion for still pictures and the Screen Recording
// permission.
//
// Functions that can fail take a text buffer and its size; they return 0 on
// success and -1 on failure with a NUL-terminated text cut to the buffer's
// size (nothing is written when the buffer is null or its size is not
// positive). kiv_sck_acquire returns 1 when no frame came in time and
// kiv_sck_stop 1 when the stop was not confirmed within 5 s. Frames are
// pixel buffers handed over by reference; each one kiv_sck_acquire hands out
// is released with kiv_sck_release.

#ifdef __cplusplus
extern "C" {
#endif

// The native state of one started stream, shared by its owner and the
// stream's receiver; given up by kiv_sck_stop.
typedef struct kiv_sck kiv_sck;

// One listed display: its bounds in global points and pixels per point.
typedef struct kiv_sck_screen {
  uint32_t display_id;
  double left;
  double top;
  double width;
  double height;
  double scale;
  int32_t primary;
} kiv_sck_screen;

// The description of one display for capture.
typedef struct kiv_sck_display {
  int32_t points_width;
  int32_t points_height;
  double scale;
  int32_t mode_width;
  int32_t mode_height;
  double refresh_hz;
  uint32_t display_id;
  double left;
  double top;
  int32_t rotation;
} kiv_sck_display;

// 1 when the process may record the screen, else 0. kiv_sck_request asks the
// person first (the system's prompt) and answers the same.
int kiv_sck_preflight(void);
int kiv_sck_request(void);

// Writes up to max records of the active, unmirrored displays that have a
// mode, in the system's order; answers the number written, or -1 when the
// list cannot be read or holds no such display.
int kiv_sck_list(kiv_sck_screen* screens, int max);

// Describes a display (0: the main display).
int kiv_sck_describe(uint32_t display_id, kiv_sck_display* out, char* err, int err_size);

// The current mode's pixel size, the bounds in global points and the rotation
// in whole degrees; -1 when the display is not active or has no mode.
int kiv_sck_geometry(uint32_t display_id, int32_t* mode_width, int32_t* mode_height, double* x,
                     double* y, double* width, double* height, int32_t* rotation);

// Starts capturing a display (0: the main display) at width x height pixels
// and fps frames per second; the new record goes to *out.
int kiv_sck_start(uint32_t display_id, int32_t width, int32_t height, int32_t fps, kiv_sck** out,
                  char* err, int err_size);

// Stops and gives up a record: 0 when the stop was confirmed within 5 s (or
// the record is null), 1 otherwise.
int kiv_sck_stop(kiv_sck* s);

// Takes the newest complete frame, waiting up to timeout_ms for one: 0 with
// the retained buffer, its age in nanoseconds and the stream's count of
// frames replaced unread; 1 when none came; -1 with the stop text once the
// stream has stopped.
int kiv_sck_acquire(kiv_sck* s, int32_t timeout_ms, kiv_pixbuf** out, int64_t* age_ns,
                    uint64_t* replaced, char* err, int err_size);

// Releases a buffer from kiv_sck_acquire; ignores null.
void kiv_sck_release(kiv_pixbuf* buffer);

// Replaces the windows left out of every capture and updates every live
// stream. count 0 (ids may then be null) empties the list.
int kiv_sck_exclude(const uint32_t* ids, int32_t count, char* err, int err_size);

// 1 when the stream's filter left out every window on the excluded list it
// was made from (at the start, or by the last filter change that reached
// it), 0 when the capture system did not list some of them then: those show
// in the picture until a later kiv_sck_exclude reaches the stream.
int kiv_sck_excluding(kiv_sck* s);

// The frame's pixel size; -1 for null or a buffer that is not a frame.
int kiv_sck_size(kiv_pixbuf* buffer, int32_t* width, int32_t* height);

// Writes a width x height RGBA picture of the frame (rows of 4 x width bytes,
// box-filtered) and the frame's own size.
int kiv_sck_rgba(kiv_pixbuf* buffer, uint8_t* pixels, int32_t width, int32_t height,
                 int32_t* source_width, int32_t* source_height, char* err, int err_size);

// The number of records made and not yet freed.
int64_t kiv_sck_live(void);

#ifdef __cplusplus
}
#endif

#endif  // KIV_CAPTURE_NATIVE_H_
