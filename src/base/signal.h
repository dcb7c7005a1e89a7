#ifndef KIV_BASE_SIGNAL_H_
#define KIV_BASE_SIGNAL_H_

#include <memory>
#include <mutex>

#include "base/wait.h"

namespace kiv::base {

// A one-slot coalescing wake-up: Notify never blocks, and any number of
// notices before the next take count as one. Any thread may notify, wait or
// take. As a Wait source it is ready while a notice is pending, and the Wait
// that reports it takes the notice.
class Signal final : public WaitSource {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Leaves a notice (at most one is kept) and wakes the waiters.
  void Notify();

  // Takes the pending notice; false when there is none.
  bool TryTake();

  bool Arm(const std::shared_ptr<Waker>& waker) override;
  void Disarm(const std::shared_ptr<Waker>& waker) override;

 private:
  std::mutex mu_;
  bool pending_ = false;
  WakerList waiters_;
};

// A one-way latch: once Set it stays set; a Wait on it is then ready at once
// and takes nothing. Any thread.
class Event final : public WaitSource {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes every waiter; later calls do nothing.
  void Set();
  bool IsSet() const;

  // Blocks until the event is set.
  void WaitSet();

  bool Arm(const std::shared_ptr<Waker>& waker) override;
  void Disarm(const std::shared_ptr<Waker>& waker) override;

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  WakerList waiters_;
};

}  // namespace kiv::base

#endif  // KIV_BASE_SIGNAL_H_
