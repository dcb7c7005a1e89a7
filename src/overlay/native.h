#ifndef KIV_OVERLAY_NATIVE_H_
#define KIV_OVERLAY_NATIVE_H_

#include <stdint.h>

// The overlay's native layer: the text rasteriser, the overlay windows with
// their layers, the main-queue plumbing (start hand-shake, wake, timer) and
// the event taps; and the entry points through which it calls the logic.

#ifdef __cplusplus
extern "C" {
#endif

// Rasterises text at size pixels, semibold when bold is set, in the
// monospaced face when mono is set (regular weight, bold ignored), wrapped at
// max_width pixels (no limit when max_width <= 0). Returns 0 with a block of
// width x height bytes in *pixels that the caller frees with kiv_ov_free, or
// -1 for an empty text, a size below 1 or above 4096, or a text that lays
// out to nothing.
// Safe to call from any thread.
int kiv_ov_text(const char* text, int bold, int mono, double max_width, uint8_t** pixels,
                int* width, int* height, double size);

// Frees a block that kiv_ov_text handed out; null is ignored.
void kiv_ov_free(void* block);

// Makes one overlay window per screen on the main queue, waiting at most the
// start limit (2 s) for it; writes up to capacity window numbers and their
// count. -1 at once when the process has no GUI login session, and -1 when
// the main queue did not serve in time, and then nothing is made later
// either. Never call it on the main thread.
int kiv_ov_start(uint32_t* windows, int capacity, int* count);

// Dispatches one onOverlayDrain to the main queue unless one is pending and
// has not begun. Any thread.
void kiv_ov_wake(void);

// The rest run on the main thread.

// Shows a w x h premultiplied BGRA picture as layer id in container 0
// (pointers) or 1 (boards) of the display's window, at (x, y) points from its
// top-left corner. -1 when the display has no window or the size is not
// positive.
int kiv_ov_place(uint32_t display, int64_t id, int container, const uint8_t* pixels, int w,
                 int h, double x, double y, double scale);
// Hides a layer and drops its picture.
void kiv_ov_hide(int64_t id);
// Takes a layer off its window for good.
void kiv_ov_remove(int64_t id);
// Orders every overlay window to the front.
void kiv_ov_front(void);
// Writes up to capacity window numbers; answers how many.
int kiv_ov_windows(uint32_t* windows, int capacity);
// The menu bar's height in points on that display; 0 for an unknown one.
double kiv_ov_menu_bar(uint32_t display);
// Starts (on != 0) or stops the 16 ms timer that calls onOverlayDrain.
void kiv_ov_timer(int on);
// Takes the overlay down: taps and timer off, observer, layers and windows
// gone.
void kiv_ov_stop(void);
// Installs the taps asked for and removes the others; bit 0 of the answer is
// set while the key tap exists, bit 1 while the mouse tap does.
int kiv_ov_taps(int key, int mouse);
// Seconds since the last key-down of the HID system.
double kiv_ov_key_idle(void);

// Served by the logic, called on the main thread: a drain of the queued
// work, a change of the screens (after the windows were rebuilt), a key event
// (kind 1 down, 0 up, 2 modifier change; 1 to swallow it) and a mouse event.
void onOverlayDrain(void);
void onOverlayScreens(void);
int onOverlayKey(uint16_t code, int kind, uint64_t flags, int injected);
void onOverlayMouse(int injected);

// The presentation panels. All of them run on the main thread except
// kiv_pl_image and kiv_pl_release, which any task may call. Ids are the
// picture windows' ids; a function given an unknown id does nothing.

// An opaque RGB picture made by kiv_pl_image.
typedef struct kiv_pl_picture kiv_pl_picture;

// Makes and registers an invisible, click-through panel on the display's
// screen (the first screen when the display is gone), windowed or full
// screen from its first show. Reports the largest screen width and height
// over all screens in pixels and the backing scale of the panel's screen.
// Answers the window number, 0 when there is no screen at all.
uint32_t kiv_pl_open(int64_t id, uint32_t display, const char* caption, int full, int* max_w,
                     int* max_h, double* scale);
// Makes a picture of a width x height RGBX buffer (the fourth byte
// ignored), taking ownership of the buffer, which must come from malloc.
// When both largest sizes are positive and the picture exceeds them, it is
// scaled down in proportion to fit. Null when no picture could be made;
// the buffer is freed then too.
kiv_pl_picture* kiv_pl_image(uint8_t* rgbx, int width, int height, int max_w, int max_h);
// Gives a picture back; a panel showing it keeps it until it shows another.
// Null is ignored.
void kiv_pl_release(kiv_pl_picture* picture);
// Shows the picture, fading over seconds when positive; the first show
// places and reveals the panel. -1 for an unknown id.
int kiv_pl_show(int64_t id, kiv_pl_picture* picture, double seconds);
// Sets the panel's title; "" when the text is not valid UTF-8.
void kiv_pl_title(int64_t id, const char* title);
void kiv_pl_full(int64_t id, int on);
// Hides or reveals the panel at the presenter's request.
void kiv_pl_hidden(int64_t id, int on);
// Closes and unregisters the panel.
void kiv_pl_close(int64_t id);
// The id of the visible panel under the mouse pointer, 0 when none.
int64_t kiv_pl_under_mouse(void);
// Places every shown full-screen panel on its screen's frame again.
void kiv_pl_refit(void);

// Served by the logic, called on the main thread when the person clicks a
// panel's close button.
void onPlayerClosed(int64_t id);

#ifdef __cplusplus
}
#endif

#endif  // KIV_OVERLAY_NATIVE_H_
