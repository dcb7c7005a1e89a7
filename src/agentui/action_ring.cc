#include "agentui/action_ring.h"

#include <cstdlib>
#include <cstring>

#include "agentui/secret.h"

namespace kiv::agentui {

ActionRing::~ActionRing() { Reset(); }

bool ActionRing::Push(int32_t action, uint64_t token, const char* text) {
  char* copy = nullptr;
  if (text != nullptr) {
    copy = strdup(text);
    if (copy == nullptr) return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ < kSlots && !closed_) {
      slots_[(oldest_ + count_) % kSlots] = {action, token, copy};
      ++count_;
      cv_.notify_one();
      return true;
    }
  }
  FreeWiped(copy);
  return false;
}

int32_t ActionRing::Wait(uint64_t* token, char** text) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ > 0 || closed_; });
  if (count_ == 0) return -1;
  Record& r = slots_[oldest_];
  const int32_t action = r.action;
  *token = r.token;
  *text = r.text;
  r.text = nullptr;
  oldest_ = (oldest_ + 1) % kSlots;
  --count_;
  return action;
}

void ActionRing::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ActionRing::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Record& r : slots_) {
    FreeWiped(r.text);
    r = Record{};
  }
  oldest_ = 0;
  count_ = 0;
  closed_ = false;
}

int ActionRing::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

ActionRing& MenuActions() {
  // Never destroyed: the main thread may still push while the process ends.
  static ActionRing* ring = new ActionRing();
  return *ring;
}

}  // namespace kiv::agentui
