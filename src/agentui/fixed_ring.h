#ifndef KIV_AGENTUI_FIXED_RING_H_
#define KIV_AGENTUI_FIXED_RING_H_

#include <condition_variable>
#include <mutex>

namespace kiv::agentui {

// A queue between the main thread's controls and one consumer loop: exactly
// N plain records, so that a producer on the main thread never allocates and
// never waits. Thread-safe.
template <class Record, int N>
class FixedRing {
 public:
  static constexpr int kSlots = N;

  FixedRing() = default;
  FixedRing(const FixedRing&) = delete;
  FixedRing& operator=(const FixedRing&) = delete;

  // Queues a copy of r; false, with nothing queued, while N records are held
  // or the ring is closed.
  bool Push(const Record& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ == kSlots || closed_) return false;
    slots_[(oldest_ + count_) % kSlots] = r;
    ++count_;
    cv_.notify_one();
    return true;
  }

  // Blocks until a record is held and moves the oldest into *out; false once
  // the ring is closed and empty.
  bool Wait(Record* out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return count_ > 0 || closed_; });
    if (count_ == 0) return false;
    *out = slots_[oldest_];
    slots_[oldest_] = Record{};
    oldest_ = (oldest_ + 1) % kSlots;
    --count_;
    return true;
  }

  // Refuses every later push and lets Wait answer false once empty.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Hands every held record to drop, oldest first, empties the ring and
  // opens it again.
  template <class Drop>
  void Reset(Drop drop) {
    std::lock_guard<std::mutex> lock(mu_);
    for (; count_ > 0; --count_) {
      drop(slots_[oldest_]);
      slots_[oldest_] = Record{};
      oldest_ = (oldest_ + 1) % kSlots;
    }
    oldest_ = 0;
    closed_ = false;
  }

  // Records held.
  int Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Record slots_[N]{};
  int oldest_ = 0;
  int count_ = 0;
  bool closed_ = false;
};

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_FIXED_RING_H_
