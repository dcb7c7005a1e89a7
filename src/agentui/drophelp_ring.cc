#include "agentui/drophelp_ring.h"

namespace kiv::agentui {

bool DrophelpRing::Push(int32_t action, uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_ == kSlots || closed_) return false;
  slots_[(oldest_ + count_) % kSlots] = {action, id};
  ++count_;
  cv_.notify_one();
  return true;
}

int32_t DrophelpRing::Wait(uint64_t* id) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ > 0 || closed_; });
  if (count_ == 0) return -1;
  const Record r = slots_[oldest_];
  *id = r.id;
  oldest_ = (oldest_ + 1) % kSlots;
  --count_;
  return r.action;
}

void DrophelpRing::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void DrophelpRing::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  oldest_ = 0;
  count_ = 0;
  closed_ = false;
}

int DrophelpRing::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

DrophelpRing& DrophelpActionQueue() {
  // Never destroyed: the main thread may still push while the process ends.
  static DrophelpRing* ring = new DrophelpRing();
  return *ring;
}

}  // namespace kiv::agentui
