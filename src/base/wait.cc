/*
 * Implements the Waker handshake behind Wait: WaitOn resets one shared Waker and arms the sources
 * in order until one is ready. When none is ready, it sleeps on the Waker until a source wakes it
 * or a deadline passes. It then disarms what it armed and looks again, so a wake with nothing
 * ready costs one more round.
 */
#include "base/wait.h"

#include <algorithm>

namespace kiv::base {

void Waker::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  cv_.notify_one();
}

void Waker::WakeNoLaterThan(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps the earliest deadline when several sources ask for one.
  if (!deadline_ || t < *deadline_) deadline_ = t;
}

void Waker::Prepare() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = false;
  deadline_.reset();
}

void Waker::Block() {
  std::unique_lock<std::mutex> lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [this] { return woken_; });
  } else {
    cv_.wait(lock, [this] { return woken_; });
  }
}

void WakerList::Remove(Waker* waker) {
  auto it = std::find(wakers_.begin(), wakers_.end(), waker);
  if (it != wakers_.end()) wakers_.erase(it);
}

void WakerList::WakeAll() {
  for (Waker* waker : wakers_) waker->Wake();
}

std::size_t WaitOn(WaitSource* const* sources, std::size_t count) {
  auto waker = std::make_shared<Waker>();
  for (;;) {
    // The reset comes before arming, so a Wake that lands while later sources are still being
    // armed is kept and Block returns at once.
    waker->Prepare();
    std::size_t armed = 0;
    std::optional<std::size_t> ready;
    for (; armed < count; ++armed) {
      if (sources[armed]->Arm(waker)) {
        ready = armed;
        break;
      }
    }
    if (!ready) waker->Block();
    // The ready source, at index armed, registered nothing, so only the sources before it are
    // disarmed.
    for (std::size_t i = 0; i < armed; ++i) sources[i]->Disarm(waker);
    if (ready) return *ready;
  }
}

}  // namespace kiv::base
