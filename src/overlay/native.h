#ifndef KIV_OVERLAY_NATIVE_H_
#define KIV_OVERLAY_NATIVE_H_

#include <stdint.h>

// The platform's text rasteriser: a UTF-8 text laid out and drawn as an 8-bit
// coverage mask, rows top to bottom.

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

#ifdef __cplusplus
}
#endif

#endif  // KIV_OVERLAY_NATIVE_H_
