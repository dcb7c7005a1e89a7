/*
 * Implements Signal and Event as Wait sources. Each Arm, under the mutex, either reports ready at
 * once or registers the waker; Notify or Set wakes every registered waker, and Disarm removes one.
 * Signal's Arm and TryTake clear pending_, so each notice is taken at most once. Event's Arm
 * leaves set_ as it is.
 */
#include "base/signal.h"

namespace kiv::base {

void Signal::Notify() {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = true;
  waiters_.WakeAll();
}

bool Signal::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Signal::Arm(const std::shared_ptr<Waker>& waker) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_) {
    pending_ = false;
    return true;
  }
  waiters_.Add(waker.get());
  return false;
}

void Signal::Disarm(const std::shared_ptr<Waker>& waker) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.Remove(waker.get());
}

void Event::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  if (set_) return;
  set_ = true;
  waiters_.WakeAll();
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

void Event::WaitSet() { Wait(*this); }

bool Event::Arm(const std::shared_ptr<Waker>& waker) {
  std::lock_guard<std::mutex> lock(mu_);
  if (set_) return true;
  waiters_.Add(waker.get());
  return false;
}

void Event::Disarm(const std::shared_ptr<Waker>& waker) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.Remove(waker.get());
}

}  // namespace kiv::base
