#ifndef KIV_BASE_WAIT_H_
#define KIV_BASE_WAIT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kiv::base {

// Steady time: every deadline, timeout and timer of the system counts in it.
// The wall clock is only for dates (see WallNow in clock.h).
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class WaitSource;

// The wake-up point of one thread blocked in Wait. Sources call Wake from any
// thread when their state changes; a wake with nothing ready only makes the
// waiter look again, so spurious wakes are harmless.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Wakes the waiting thread. Any thread; never blocks for long.
  void Wake();

  // Makes the waiting thread look again at the latest at t on the real steady
  // clock. Only the waiting thread calls it, from WaitSource::Arm.
  void WakeNoLaterThan(TimePoint t);

 private:
  friend std::size_t WaitOn(WaitSource* const* sources, std::size_t count);

  void Prepare();
  void Block();

  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::optional<TimePoint> deadline_;
};

// Something Wait can block on. A source that Wait reports as ready has been
// taken, as a receive of Go's select would take it: a Signal's notice, a tick,
// a queue's value. Latched states (a context's end, an Event, a deadline) stay.
class WaitSource {
 public:
  // Called by Wait on the waiting thread. When the source is ready, takes what
  // it reports and returns true without registering. Otherwise registers
  // waker, under the same lock that guards the state, so that any later change
  // calls waker->Wake(), and returns false.
  virtual bool Arm(const std::shared_ptr<Waker>& waker) = 0;

  // Undoes the registration of Arm; after it returns the source no longer
  // touches waker (a timer firing at that instant may still wake it once).
  virtual void Disarm(const std::shared_ptr<Waker>& waker) = 0;

 protected:
  ~WaitSource() = default;
};

// The registered wakers of one source. Not synchronised: the source guards it
// with its own mutex and calls WakeAll while holding that mutex.
class WakerList {
 public:
  void Add(Waker* waker) { wakers_.push_back(waker); }
  void Remove(Waker* waker);
  void WakeAll();
  bool Empty() const { return wakers_.empty(); }

 private:
  std::vector<Waker*> wakers_;
};

// Blocks until one of count sources is ready and returns its index; the
// lowest index wins when several are ready. No wake-up is lost: each source
// registers before it is checked. Any thread.
std::size_t WaitOn(WaitSource* const* sources, std::size_t count);

// Blocks until one of the sources is ready and returns its index in argument
// order (the first when several are ready), having taken it:
//   switch (Wait(ctx.Done(), wake, queue.Receive(&item), After(clock, 1s))) ...
// Sources may be temporaries; they live until the full expression ends.
template <class... Sources>
std::size_t Wait(Sources&&... sources) {
  WaitSource* list[] = {&sources...};
  return WaitOn(list, sizeof...(Sources));
}

}  // namespace kiv::base

#endif  // KIV_BASE_WAIT_H_
