#include "sim/pixel_buffer.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

struct kiv_pixbuf {
  std::atomic<int> refs{1};
  int width = 0;
  int height = 0;
  size_t stride = 0;
  std::vector<uint8_t> bytes;
};

extern "C" {

kiv_pixbuf* kiv_pixbuf_create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  const size_t stride = static_cast<size_t>(width) * 4;
  if (static_cast<size_t>(height) > std::numeric_limits<size_t>::max() / stride) return nullptr;
  auto* buffer = new (std::nothrow) kiv_pixbuf;
  if (buffer == nullptr) return nullptr;
  buffer->width = width;
  buffer->height = height;
  buffer->stride = stride;
  buffer->bytes.assign(stride * static_cast<size_t>(height), 0);
  return buffer;
}

kiv_pixbuf* kiv_pixbuf_retain(kiv_pixbuf* buffer) {
  if (buffer != nullptr) buffer->refs.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void kiv_pixbuf_release(kiv_pixbuf* buffer) {
  if (buffer != nullptr && buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete buffer;
}

int kiv_pixbuf_width(const kiv_pixbuf* buffer) { return buffer->width; }
int kiv_pixbuf_height(const kiv_pixbuf* buffer) { return buffer->height; }
size_t kiv_pixbuf_stride(const kiv_pixbuf* buffer) { return buffer->stride; }
uint8_t* kiv_pixbuf_bytes(kiv_pixbuf* buffer) { return buffer->bytes.data(); }
const uint8_t* kiv_pixbuf_const_bytes(const kiv_pixbuf* buffer) { return buffer->bytes.data(); }

}  // extern "C"
