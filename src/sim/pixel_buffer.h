#ifndef KIV_SIM_PIXEL_BUFFER_H_
#define KIV_SIM_PIXEL_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

// The simulated Mac's pixel buffer: what the capture layer hands out and the
// encoder reads, in place of a retained CVPixelBuffer. Pixels are 32-bit BGRA
// (byte order B, G, R, A), rows of `stride` bytes, top row first.
//
// A buffer is reference counted: kiv_pixbuf_create returns it with one
// reference; kiv_pixbuf_retain adds one and kiv_pixbuf_release drops one,
// freeing the buffer with the last. Retain and release are safe from any
// thread; the pixels are written only before the buffer is shared.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_pixbuf kiv_pixbuf;

// A zero-filled buffer of width x height pixels, or null when either is not
// positive or the size overflows.
kiv_pixbuf* kiv_pixbuf_create(int width, int height);
kiv_pixbuf* kiv_pixbuf_retain(kiv_pixbuf* buffer);  // returns buffer; ignores null
void kiv_pixbuf_release(kiv_pixbuf* buffer);         // ignores null

int kiv_pixbuf_width(const kiv_pixbuf* buffer);
int kiv_pixbuf_height(const kiv_pixbuf* buffer);
size_t kiv_pixbuf_stride(const kiv_pixbuf* buffer);
uint8_t* kiv_pixbuf_bytes(kiv_pixbuf* buffer);
const uint8_t* kiv_pixbuf_const_bytes(const kiv_pixbuf* buffer);

#ifdef __cplusplus
}

#include <memory>

namespace kiv::sim {

// Buffers ever made by kiv_pixbuf_create or a pool, process-wide.
uint64_t PixelBuffersMade();
// Buffers made and not yet freed, process-wide.
uint64_t PixelBuffersLive();

// Buffers of one size that come back when their last reference goes, as a
// capture stream's surfaces do: Take hands out an idle buffer (its pixels are
// what was last written) or a new zero-filled one, with one reference; the
// last release keeps it for the next Take while fewer than capacity wait,
// else frees it. Buffers still out when the pool goes are freed on their
// last release. Drain frees the idle buffers, and those that come back
// before the next Take, as a stopped stream gives its surfaces up. Safe from
// any thread.
class PixelBufferPool {
 public:
  PixelBufferPool(int width, int height, size_t capacity);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // Null when the size is not positive or memory runs out.
  kiv_pixbuf* Take();
  void Drain();

  struct Shared;

 private:
  // Frees the idle buffers and keeps none until the next Take; closing keeps
  // none ever again.
  void FreeIdle(bool closing);

  const int width_;
  const int height_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::sim
#endif

#endif  // KIV_SIM_PIXEL_BUFFER_H_
