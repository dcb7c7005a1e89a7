#ifndef KIV_ENCODE_NATIVE_H_
#define KIV_ENCODE_NATIVE_H_

#include <stdint.h>

#include "sim/pixel_buffer.h"

// The encoder's native layer: one hardware compression session per record,
// one frame in and one access unit out, synchronously. Results: 0 success,
// -1 failure with "%s (OSStatus %d)" written into the caller's buffer (cut to
// its size; nothing written when the buffer is null or its size is not
// positive), 1 when the encoder dropped the frame.

#ifdef __cplusplus
extern "C" {
#endif

// One encoder. Used by one caller at a time; create, encode and destroy are
// never concurrent on one record.
typedef struct kiv_vt kiv_vt;

// What kiv_vt_create learnt about the session (cleared first).
typedef struct kiv_vt_info {
  int32_t hardware;      // 1 hardware, 0 software, -1 not reported
  int32_t low_latency;   // low-latency rate control was requested
  int32_t burst_limit;   // the session accepted the data-rate limit
  char encoder_id[256];  // the encoder's ID in UTF-8, empty when not reported
} kiv_vt_info;

// Opens a session for codec 2 (HEVC) or 3 (H.264) of width x height pixels at
// fps frames a second and bitrate_kbps, trying low-latency rate control when
// low_latency is not 0. On 0, *out holds the record and *info is filled.
int kiv_vt_create(int32_t codec, int32_t width, int32_t height, int32_t fps, int32_t bitrate_kbps,
                  int32_t low_latency, kiv_vt** out, kiv_vt_info* info, char* err,
                  int32_t err_size);

// Encodes one picture (the buffer stays the caller's). On 0 the caller owns
// *out (free it with kiv_vt_free): length-prefixed NAL units of
// *nal_length_size bytes each, the parameter sets first when *keyframe is 1.
// 1: the encoder dropped the frame and handed out nothing.
int kiv_vt_encode(kiv_vt* vt, kiv_pixbuf* buffer, int64_t timestamp_us, int32_t force_keyframe,
                  uint8_t** out, uint64_t* out_len, int32_t* keyframe, int32_t* nal_length_size,
                  char* err, int32_t err_size);

// Frees bytes handed out by kiv_vt_encode; ignores null.
void kiv_vt_free(uint8_t* bytes);

// Ends the session and frees the record and any output it still holds;
// ignores null.
void kiv_vt_destroy(kiv_vt* vt);

// Synthetic pictures for exercising an encoder without capture; each returns
// a new buffer (one reference) or null when it cannot be made. A gray ramp
// with a white 64x64 square that moves 8 columns per phase; colour noise;
// eight moving gray bars with a noisy rectangle.
kiv_pixbuf* kiv_vt_test_buffer(int32_t width, int32_t height, int32_t phase);
kiv_pixbuf* kiv_vt_test_noise_buffer(int32_t width, int32_t height, int32_t seed);
kiv_pixbuf* kiv_vt_test_busy_buffer(int32_t width, int32_t height, int32_t phase);

// Releases a buffer from the functions above; ignores null.
void kiv_vt_release_buffer(kiv_pixbuf* buffer);

#ifdef __cplusplus
}
#endif

#endif  // KIV_ENCODE_NATIVE_H_
