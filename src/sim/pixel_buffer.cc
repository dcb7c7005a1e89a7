#include "sim/pixel_buffer.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

struct kiv_pixbuf {
  kiv_pixbuf();
  ~kiv_pixbuf();
  kiv_pixbuf(const kiv_pixbuf&) = delete;
  kiv_pixbuf& operator=(const kiv_pixbuf&) = delete;

  std::atomic<int> refs{1};
  int width = 0;
  int height = 0;
  size_t stride = 0;
  std::vector<uint8_t> bytes;
  // Where the buffer goes back on its last release; none for a lone buffer.
  std::shared_ptr<kiv::sim::PixelBufferPool::Shared> pool;
};

namespace kiv::sim {

struct PixelBufferPool::Shared {
  std::mutex mu;
  std::vector<kiv_pixbuf*> idle;
  size_t capacity = 0;
  bool closed = false;
  // Cleared by Drain until the next Take.
  bool keeping = true;

  // Keeps a released buffer for the next Take; false when it is to be freed.
  bool Keep(kiv_pixbuf* buffer, const std::shared_ptr<Shared>& self) {
    std::lock_guard lock(mu);
    if (closed || !keeping || idle.size() >= capacity) return false;
    buffer->pool = self;
    idle.push_back(buffer);
    return true;
  }
};

namespace {

std::atomic<uint64_t> made{0};
std::atomic<uint64_t> live{0};

}  // namespace

uint64_t PixelBuffersMade() { return made.load(); }
uint64_t PixelBuffersLive() { return live.load(); }

PixelBufferPool::PixelBufferPool(int width, int height, size_t capacity)
    : width_(width), height_(height), shared_(std::make_shared<Shared>()) {
  shared_->capacity = capacity;
}

PixelBufferPool::~PixelBufferPool() { FreeIdle(true); }

void PixelBufferPool::Drain() { FreeIdle(false); }

void PixelBufferPool::FreeIdle(bool closing) {
  std::vector<kiv_pixbuf*> idle;
  {
    std::lock_guard lock(shared_->mu);
    if (closing) shared_->closed = true;
    shared_->keeping = false;
    idle.swap(shared_->idle);
  }
  // Each idle buffer holds the shared state; freeing them lets it go.
  for (kiv_pixbuf* buffer : idle) delete buffer;
}

kiv_pixbuf* PixelBufferPool::Take() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->keeping = true;
    if (!shared_->idle.empty()) {
      kiv_pixbuf* buffer = shared_->idle.back();
      shared_->idle.pop_back();
      buffer->refs.store(1, std::memory_order_relaxed);
      return buffer;
    }
  }
  kiv_pixbuf* buffer = kiv_pixbuf_create(width_, height_);
  if (buffer != nullptr) buffer->pool = shared_;
  return buffer;
}

}  // namespace kiv::sim

kiv_pixbuf::kiv_pixbuf() { kiv::sim::live.fetch_add(1); }
kiv_pixbuf::~kiv_pixbuf() { kiv::sim::live.fetch_sub(1); }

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
  kiv::sim::made.fetch_add(1);
  return buffer;
}

kiv_pixbuf* kiv_pixbuf_retain(kiv_pixbuf* buffer) {
  if (buffer != nullptr) buffer->refs.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void kiv_pixbuf_release(kiv_pixbuf* buffer) {
  if (buffer == nullptr || buffer->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Moved out first: the pool's state may go with the buffer, and never
  // while its own lock is held.
  std::shared_ptr<kiv::sim::PixelBufferPool::Shared> pool = std::move(buffer->pool);
  if (pool != nullptr && pool->Keep(buffer, pool)) return;
  delete buffer;
}

int kiv_pixbuf_width(const kiv_pixbuf* buffer) { return buffer->width; }
int kiv_pixbuf_height(const kiv_pixbuf* buffer) { return buffer->height; }
size_t kiv_pixbuf_stride(const kiv_pixbuf* buffer) { return buffer->stride; }
uint8_t* kiv_pixbuf_bytes(kiv_pixbuf* buffer) { return buffer->bytes.data(); }
const uint8_t* kiv_pixbuf_const_bytes(const kiv_pixbuf* buffer) { return buffer->bytes.data(); }

}  // extern "C"
