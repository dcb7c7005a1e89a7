#ifndef KIV_BASE_CLOCK_H_
#define KIV_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/signal.h"
#include "base/wait.h"

namespace kiv::base {

class TimerQueue;

// The handle of one pending callback on a Clock (Clock::AfterFunc). The
// callback is dropped when the handle is destroyed before it ran, so no
// callback outlives the owner of its timer. One thread at a time uses a
// handle; the callback itself runs on a thread of the clock.
class [[nodiscard]] Timer {
 public:
  Timer() = default;  // stops and resets nothing
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Keeps the callback from running. True when it did so; false when the
  // callback already ran or is running (Stop does not wait for it).
  bool Stop();

  // Schedules the callback again, d from now, whether or not it ran. True
  // when it was still pending.
  bool Reset(Duration d);

 private:
  friend class TimerQueue;
  using Fn = std::shared_ptr<const std::function<void()>>;
  Timer(std::shared_ptr<TimerQueue> queue, std::uint64_t id, Fn fn)
      : queue_(std::move(queue)), id_(id), fn_(std::move(fn)) {}

  std::shared_ptr<TimerQueue> queue_;
  std::uint64_t id_ = 0;
  Fn fn_;
};

// Steady time and timers. Components take a Clock& so that tests can run
// their timed behaviour on a FakeClock; production passes SystemClock().
// Every member may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Runs fn once, d from now (d <= 0: as soon as the clock gets to it), on a
  // thread of the clock: for the real clock a pool thread of its own
  // (RunOnPool), for a FakeClock the thread that advances it.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Runs fn every period (period > 0) from now until the timer is stopped or
  // destroyed, on the same threads as AfterFunc. Runs a slow callback misses
  // are skipped on the real clock.
  virtual Timer EveryFunc(Duration period, std::function<void()> fn) = 0;

  // Makes waker look again once t has passed on this clock (at once when it
  // has passed already); the returned timer is kept while the wait lasts.
  // Used by the deadline sources Until and After.
  virtual Timer WakeAt(const std::shared_ptr<Waker>& waker, TimePoint t) = 0;

  // Blocks the calling thread for d of this clock's time.
  void Sleep(Duration d);

  Duration Since(TimePoint t) const { return Now() - t; }
};

// The process's steady clock. Callbacks of its timers run on the callback
// pool, so a blocking callback delays no other timer.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;
  Timer EveryFunc(Duration period, std::function<void()> fn) override;
  Timer WakeAt(const std::shared_ptr<Waker>& waker, TimePoint t) override;
};

// The RealClock every production component uses.
Clock& SystemClock();

// The wall clock, for dates, log stamps and certificates only.
std::chrono::system_clock::time_point WallNow();

// A clock that moves only when a test advances it. Timers run on the
// advancing thread, in time order, with Now() at their due time while they
// run, so timed behaviour is deterministic and needs no sleeps. One thread
// advances; any thread may read, schedule and wait.
class FakeClock final : public Clock {
 public:
  FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;
  Timer EveryFunc(Duration period, std::function<void()> fn) override;
  Timer WakeAt(const std::shared_ptr<Waker>& waker, TimePoint t) override;

  // Moves time forward by d, running every timer that falls due on the way,
  // including timers those callbacks schedule (a ticker ticks once per period
  // passed). Timers due at the current time run on Advance(0).
  void Advance(Duration d);

  // Timers scheduled and not yet run or stopped. A thread blocked in a Wait
  // with a deadline of this clock counts as one.
  std::size_t PendingTimers() const;

  // Blocks until at least n timers are pending: the test's way of knowing a
  // thread has reached its timed wait before it advances the clock.
  void WaitForTimers(std::size_t n) const;
  // The same, giving up after timeout of real time: false then, so that a
  // thread that never reaches its wait fails the test instead of hanging it.
  [[nodiscard]] bool WaitForTimers(std::size_t n, std::chrono::nanoseconds timeout) const;

 private:
  std::shared_ptr<TimerQueue> queue_;
};

// A Wait source that becomes ready once t has passed on clock; it stays ready.
class Until final : public WaitSource {
 public:
  Until(Clock& clock, TimePoint t) : clock_(clock), t_(t) {}

  bool Arm(const std::shared_ptr<Waker>& waker) override;
  void Disarm(const std::shared_ptr<Waker>& waker) override;

 private:
  Clock& clock_;
  TimePoint t_;
  Timer timer_;
};

// Until(clock, now + d).
inline Until After(Clock& clock, Duration d) { return Until(clock, clock.Now() + d); }

// A timer whose firing is a one-slot notice, like Go's time.NewTimer: as a
// Wait source it is ready once it fired, and the Wait takes the notice. The
// owning thread alone calls Stop and Reset; any thread may wait on it.
class Alarm final : public WaitSource {
 public:
  Alarm(Clock& clock, Duration d);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Keeps the alarm from firing and drops a notice not yet taken. True when
  // it was still pending.
  bool Stop();

  // Fires again d from now; a notice not yet taken is dropped. True when it
  // was still pending.
  bool Reset(Duration d);

  // Takes the notice of a firing; false when there is none.
  bool TryTake() { return fired_->TryTake(); }

  bool Arm(const std::shared_ptr<Waker>& waker) override { return fired_->Arm(waker); }
  void Disarm(const std::shared_ptr<Waker>& waker) override { fired_->Disarm(waker); }

 private:
  std::shared_ptr<Signal> fired_ = std::make_shared<Signal>();
  Timer timer_;
};

// Ticks every period until stopped or destroyed. Ticks a slow receiver misses
// collapse into one, as with Go's time.Ticker. As a Wait source it is ready
// after a tick, and the Wait takes it. The owning thread alone calls Stop and
// Reset; any thread may wait on it.
class Ticker final : public WaitSource {
 public:
  // period must be positive.
  Ticker(Clock& clock, Duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // No more ticks; a tick not yet taken stays.
  void Stop();

  // Ticks every period from now on.
  void Reset(Duration period);

  // Takes a pending tick; false when there is none.
  bool TryTake() { return ticks_->TryTake(); }

  bool Arm(const std::shared_ptr<Waker>& waker) override { return ticks_->Arm(waker); }
  void Disarm(const std::shared_ptr<Waker>& waker) override { ticks_->Disarm(waker); }

 private:
  Clock& clock_;
  std::shared_ptr<Signal> ticks_ = std::make_shared<Signal>();
  Timer timer_;
};

}  // namespace kiv::base

#endif  // KIV_BASE_CLOCK_H_
