/*
 * Backs the Clock interface with one TimerQueue per clock, which indexes pending callbacks twice:
 * by id, for Stop and Reset through a Timer handle, and by (due time, id), for firing order. The
 * real clock's queue is a process-wide singleton whose thread sleeps until the earliest due time
 * and passes callbacks to the pool; a FakeClock's queue runs due callbacks on the thread calling
 * Advance. A Timer handle holds a shared pointer to its queue, the id and the callback, so
 * stopping, resetting or destroying the handle works on the queue by id. Deadline waits go through
 * WakeAt: the real clock leaves the deadline to the waker, the fake clock queues a wake-up timer.
 */
#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/pool.h"

namespace kiv::base {

// The pending timers of one clock, ordered by due time. The real clock's
// queue has a thread that hands due callbacks to the pool; a fake clock's
// queue runs them in Advance.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  using Fn = Timer::Fn;

  // fake_ chooses between steady_clock and fakeNow_ as the time source for the queue's whole life.
  explicit TimerQueue(bool fake) : fake_(fake) {}
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  TimePoint Now() const {
    if (!fake_) return std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    return fakeNow_;
  }

  // The callback is shared between the queue entry and the handle, so Reset can put the same
  // function back after it ran. Ids come from nextId_ and are never reused, so a stale handle's
  // Remove finds nothing.
  Timer Add(Duration d, Duration period, std::function<void()> fn) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(fn));
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t id = nextId_++;
    InsertLocked(id, NowLocked() + d, period, shared);
    // shared_from_this needs the queue to be owned by a shared_ptr; both places that create a
    // queue use make_shared.
    return Timer(shared_from_this(), id, shared);
  }

  // A fake clock's wake-up for a waiter: at once when t has passed, so a
  // waiter that read the time just before an Advance still wakes.
  Timer AddWake(const std::shared_ptr<Waker>& waker, TimePoint t) {
    // A weak pointer keeps a pending wake-up from holding the waker alive; once the waker is gone
    // the callback does nothing.
    std::weak_ptr<Waker> weak = waker;
    auto fn = std::make_shared<const std::function<void()>>([weak] {
      if (auto w = weak.lock()) w->Wake();
    });
    std::lock_guard<std::mutex> lock(mu_);
    // A deadline at or before the fake time wakes at once and returns an empty Timer, which has
    // nothing to stop.
    if (t <= fakeNow_) {
      waker->Wake();
      return Timer();
    }
    std::uint64_t id = nextId_++;
    InsertLocked(id, t, Duration::zero(), fn);
    return Timer(shared_from_this(), id, fn);
  }

  bool Remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    return RemoveLocked(id);
  }

  // A still-pending timer keeps its period; otherwise it goes back in as one-shot. It is
  // re-inserted either way, and the result tells whether it was pending.
  bool Reschedule(std::uint64_t id, Duration d, const Fn& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    Duration period = Duration::zero();
    auto it = byId_.find(id);
    if (it != byId_.end()) period = it->second.period;
    bool pending = RemoveLocked(id);
    InsertLocked(id, NowLocked() + d, period, fn);
    return pending;
  }

  // The lock is released around each callback so callbacks may add, stop or reset timers, and
  // begin() is read afresh each round, so timers scheduled within the range also run. fakeNow_
  // takes each timer's due time while it runs; max keeps it from going back for timers scheduled
  // in the past. E.g. Advance(10s) with a 3 s ticker runs it at +3, +6 and +9 s, then sets +10 s.
  void Advance(Duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    TimePoint target = fakeNow_ + d;
    for (;;) {
      auto first = byTime_.begin();
      if (first == byTime_.end() || first->first.first > target) break;
      fakeNow_ = std::max(fakeNow_, first->first.first);
      Fn fn = PopFirstLocked();
      lock.unlock();
      (*fn)();
      lock.lock();
    }
    fakeNow_ = std::max(fakeNow_, target);
  }

  // Counts byId_, which includes periodic timers re-inserted after they ran.
  std::size_t Pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return byId_.size();
  }

  // changed_ is notified on every insert and remove, so the count is checked again each time.
  void WaitForPending(std::size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return byId_.size() >= n; });
  }

  bool WaitForPending(std::size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return byId_.size() >= n; });
  }

  // The real clock's thread: hands each due callback to the pool.
  void Run() {
    // The thread sleeps until the earliest due time, or indefinitely when empty; each insert and
    // removal notifies changed_, so a newly added earlier timer shortens the wait and Stop ends
    // the loop.
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (byTime_.empty()) {
        changed_.wait(lock);
        continue;
      }
      TimePoint due = byTime_.begin()->first.first;
      if (due > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, due);
        continue;
      }
      // The callback is passed to the pool rather than run here, so a slow callback does not hold
      // up the next due timer.
      RunOnPool(*PopFirstLocked());
    }
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  struct Entry {
    TimePoint when;
    Duration period;
    Fn fn;
  };

  TimePoint NowLocked() const { return fake_ ? fakeNow_ : std::chrono::steady_clock::now(); }

  // Overwrites both indexes; a caller that re-inserts an existing id removes the old entry first,
  // or its stale byTime_ key would remain.
  void InsertLocked(std::uint64_t id, TimePoint when, Duration period, const Fn& fn) {
    byId_[id] = Entry{when, period, fn};
    byTime_[{when, id}] = fn;
    changed_.notify_all();
  }

  bool RemoveLocked(std::uint64_t id) {
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    byTime_.erase({it->second.when, id});
    byId_.erase(it);
    changed_.notify_all();
    return true;
  }

  // Takes the earliest timer off the queue; a periodic one goes back in at
  // its next due time (past the present on the real clock, so missed runs
  // are skipped rather than bunched).
  Fn PopFirstLocked() {
    auto first = byTime_.begin();
    std::uint64_t id = first->first.second;
    Fn fn = first->second;
    Entry entry = byId_[id];
    byTime_.erase(first);
    byId_.erase(id);
    if (entry.period > Duration::zero()) {
      TimePoint next = entry.when + entry.period;
      if (!fake_) {
        TimePoint now = std::chrono::steady_clock::now();
        // Jumps over every missed period: when 0, period 10, now 35 gives next 10, then 10 +
        // ((35-10)/10 + 1) * 10 = 40. The fake clock does not skip, so Advance runs each period.
        if (next <= now) next += ((now - next) / entry.period + 1) * entry.period;
      }
      InsertLocked(id, next, entry.period, fn);
    }
    return fn;
  }

  const bool fake_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint fakeNow_ = TimePoint(std::chrono::hours(24));
  // Ids start at 1; a default Timer has id 0 and no queue.
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, Entry> byId_;
  std::map<std::pair<TimePoint, std::uint64_t>, Fn> byTime_;
  bool stopping_ = false;
};

namespace {

// The real clock's queue and its thread, joined when the process exits.
class RealTimers {
 public:
  RealTimers() {
    // The pool must outlive this object: touching it first makes it be
    // destroyed after us.
    RunOnPool([] {});
    // The thread holds its own copy of the shared pointer, so the queue stays alive while Run
    // loops.
    thread_ = std::thread([queue = queue_] { queue->Run(); });
  }
  RealTimers(const RealTimers&) = delete;
  RealTimers& operator=(const RealTimers&) = delete;
  // Stop sets the flag and wakes Run, so join does not wait for a pending due time.
  ~RealTimers() {
    queue_->Stop();
    thread_.join();
  }

  const std::shared_ptr<TimerQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>(false);
  std::thread thread_;
};

const std::shared_ptr<TimerQueue>& RealQueue() {
  // Built on the first real timer and destroyed at process exit, which stops and joins the queue's
  // thread.
  static RealTimers timers;
  return timers.queue();
}

}  // namespace

// This handle's own pending timer is stopped first, so it does not stay queued with no handle able
// to stop it; the moved-from queue_ becomes null, so the other's destructor does nothing.
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    queue_ = std::move(other.queue_);
    id_ = other.id_;
    fn_ = std::move(other.fn_);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

// A default or moved-from handle has no queue, so Stop and Reset return false and do nothing.
bool Timer::Stop() { return queue_ && queue_->Remove(id_); }

bool Timer::Reset(Duration d) { return queue_ && queue_->Reschedule(id_, d, fn_); }

void Clock::Sleep(Duration d) { Wait(After(*this, d)); }

TimePoint RealClock::Now() const { return std::chrono::steady_clock::now(); }

Timer RealClock::AfterFunc(Duration d, std::function<void()> fn) {
  return RealQueue()->Add(d, Duration::zero(), std::move(fn));
}

Timer RealClock::EveryFunc(Duration period, std::function<void()> fn) {
  return RealQueue()->Add(period, period, std::move(fn));
}

// The real clock leaves the deadline to the waker itself and queues nothing, so the returned timer
// is empty.
Timer RealClock::WakeAt(const std::shared_ptr<Waker>& waker, TimePoint t) {
  waker->WakeNoLaterThan(t);
  return Timer();
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

std::chrono::system_clock::time_point WallNow() { return std::chrono::system_clock::now(); }

FakeClock::FakeClock() : queue_(std::make_shared<TimerQueue>(true)) {}

TimePoint FakeClock::Now() const { return queue_->Now(); }

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return queue_->Add(d, Duration::zero(), std::move(fn));
}

Timer FakeClock::EveryFunc(Duration period, std::function<void()> fn) {
  return queue_->Add(period, period, std::move(fn));
}

Timer FakeClock::WakeAt(const std::shared_ptr<Waker>& waker, TimePoint t) {
  return queue_->AddWake(waker, t);
}

void FakeClock::Advance(Duration d) { queue_->Advance(d); }

std::size_t FakeClock::PendingTimers() const { return queue_->Pending(); }

void FakeClock::WaitForTimers(std::size_t n) const { queue_->WaitForPending(n); }

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::nanoseconds timeout) const {
  return queue_->WaitForPending(n, timeout);
}

// Ready at once when t has passed; otherwise the timer is kept in timer_ so Disarm can stop it.
bool Until::Arm(const std::shared_ptr<Waker>& waker) {
  if (clock_.Now() >= t_) return true;
  timer_ = clock_.WakeAt(waker, t_);
  return false;
}

void Until::Disarm(const std::shared_ptr<Waker>&) { timer_.Stop(); }

// fired_ is declared before timer_, so it exists when the callback copies its shared pointer, and
// the callback keeps the signal alive on its own.
Alarm::Alarm(Clock& clock, Duration d)
    : timer_(clock.AfterFunc(d, [fired = fired_] { fired->Notify(); })) {}

// An untaken notice is dropped as well, so a later wait does not see a firing from before the
// stop.
bool Alarm::Stop() {
  bool pending = timer_.Stop();
  fired_->TryTake();
  return pending;
}

bool Alarm::Reset(Duration d) {
  bool pending = timer_.Stop();
  fired_->TryTake();
  // timer_.Reset would report false after the Stop above, so the pending state comes from that
  // Stop.
  timer_.Reset(d);
  return pending;
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), timer_(clock.EveryFunc(period, [ticks = ticks_] { ticks->Notify(); })) {}

void Ticker::Stop() { timer_.Stop(); }

void Ticker::Reset(Duration period) {
  // Move assignment stops the old periodic timer before the new one takes its place; a tick not
  // yet taken stays in ticks_.
  timer_ = clock_.EveryFunc(period, [ticks = ticks_] { ticks->Notify(); });
}

}  // namespace kiv::base
