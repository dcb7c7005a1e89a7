/*
 * Tests the clock abstraction: a fake clock whose time moves only when a test calls Advance, and
 * the system clock for a few real-time checks. Fake-clock tests schedule timers, tickers and
 * alarms, step time, and read the results right after Advance returns with no other
 * synchronization. Threaded tests call WaitForTimers before Advance so that a sleeping thread has
 * registered its timer first; advancing earlier would move time before that deadline exists.
 * Real-clock tests only bound delays from below and wait on events, so they do not depend on exact
 * scheduling.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/sync.h"

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

// Advance runs every timer due within the step, in due order, and Since inside a callback reads
// that timer's due time rather than the end of the step: after 999ms and then 5s, the 1s and 3s
// timers record 1s and 3s while the clock ends at 5999ms.
TEST(FakeClockTest, TimersRunInTimeOrderAtTheirDueTime) {
  FakeClock clock;
  TimePoint start = clock.Now();
  std::vector<std::pair<int, Duration>> ran;
  Timer late = clock.AfterFunc(3s, [&] { ran.push_back({3, clock.Since(start)}); });
  Timer early = clock.AfterFunc(1s, [&] { ran.push_back({1, clock.Since(start)}); });
  Timer never = clock.AfterFunc(10s, [&] { ran.push_back({10, clock.Since(start)}); });
  EXPECT_EQ(clock.PendingTimers(), 3u);

  // 999ms is one millisecond short of the earliest timer, so nothing may fire yet.
  clock.Advance(999ms);
  EXPECT_TRUE(ran.empty());
  clock.Advance(5s);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(ran[1], std::make_pair(3, Duration(3s)));
  EXPECT_EQ(clock.Since(start), 5999ms);
  // The 10s timer is still pending, which is why the count drops from 3 to 1.
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClockTest, StopReportsWhetherItPreventedTheRun) {
  FakeClock clock;
  int runs = 0;
  Timer stopped = clock.AfterFunc(1s, [&] { ++runs; });
  // Stop returns true only the first time it is called on a pending timer; after the callback ran,
  // or on a default-constructed Timer, it returns false.
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop()) << "a second Stop prevents nothing";
  Timer fired = clock.AfterFunc(1s, [&] { ++runs; });
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fired.Stop()) << "the callback already ran";
  EXPECT_FALSE(Timer().Stop());
}

// A Reset at 1s with 2s moves the due time to 3s, counted from the reset: nothing runs at 2.5s and
// the callback runs at 3s. Reset on a timer that has already run returns false but still schedules
// it again, giving the second run.
TEST(FakeClockTest, ResetMovesAPendingOrSpentTimer) {
  FakeClock clock;
  int runs = 0;
  Timer timer = clock.AfterFunc(2s, [&] { ++runs; });
  clock.Advance(1s);
  EXPECT_TRUE(timer.Reset(2s)) << "it was pending";
  clock.Advance(1500ms);
  EXPECT_EQ(runs, 0) << "the reset timer counts from the reset";
  clock.Advance(500ms);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(timer.Reset(1s)) << "it had run";
  clock.Advance(1s);
  EXPECT_EQ(runs, 2);
}

// Destroying a Timer, or assigning another over it, stops its pending callback, so only the third
// timer's +10 reaches runs.
TEST(FakeClockTest, DestroyedTimerNeverRuns) {
  FakeClock clock;
  int runs = 0;
  {
    Timer timer = clock.AfterFunc(1s, [&] { ++runs; });
  }
  Timer moved = clock.AfterFunc(1s, [&] { ++runs; });
  moved = clock.AfterFunc(1s, [&] { runs += 10; });
  clock.Advance(2s);
  EXPECT_EQ(runs, 10) << "destroyed or overwritten timers are stopped";
}

// A zero delay waits for the next Advance, even Advance(0s).
TEST(FakeClockTest, DueNowRunsOnAdvanceZero) {
  FakeClock clock;
  int runs = 0;
  Timer timer = clock.AfterFunc(0s, [&] { ++runs; });
  EXPECT_EQ(runs, 0) << "never inside AfterFunc, where the caller may hold a lock";
  clock.Advance(0s);
  EXPECT_EQ(runs, 1);
}

// A Ticker holds at most one unread tick: advancing 3s across three periods still leaves a single
// tick for TryTake.
TEST(FakeClockTest, TickerTicksOncePerPeriodAndCoalescesForASlowReader) {
  FakeClock clock;
  Ticker ticker(clock, 1s);
  EXPECT_FALSE(ticker.TryTake());
  clock.Advance(1s);
  EXPECT_TRUE(ticker.TryTake());
  EXPECT_FALSE(ticker.TryTake());
  clock.Advance(3s);
  EXPECT_TRUE(ticker.TryTake());
  EXPECT_FALSE(ticker.TryTake()) << "missed ticks collapse into one";

  // Reset(5s) restarts the period from now, so 4s later there is no tick and at 5s there is one.
  ticker.Reset(5s);
  clock.Advance(4s);
  EXPECT_FALSE(ticker.TryTake());
  clock.Advance(1s);
  EXPECT_TRUE(ticker.TryTake());

  // After Stop no timer is left registered, which PendingTimers returning 0 shows.
  ticker.Stop();
  clock.Advance(20s);
  EXPECT_FALSE(ticker.TryTake());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// EveryFunc repeats, so 1s over a 250ms period gives 4 runs; Stop returns true because a next run
// was pending, and no runs follow.
TEST(FakeClockTest, EveryFuncRunsOncePerPeriodPassed) {
  FakeClock clock;
  int runs = 0;
  Timer every = clock.EveryFunc(250ms, [&] { ++runs; });
  clock.Advance(1s);
  EXPECT_EQ(runs, 4);
  EXPECT_TRUE(every.Stop());
  clock.Advance(1s);
  EXPECT_EQ(runs, 4);
}

// An Alarm is a one-shot wait source: Wait returns its index 0 once it has fired, and the notice
// is then gone, so TryTake fails. Reset returns false when the alarm had fired and drops any
// notice not yet taken.
TEST(FakeClockTest, AlarmIsAWaitSourceThatStopAndResetClear) {
  FakeClock clock;
  Alarm alarm(clock, 2s);
  clock.Advance(2s);
  EXPECT_EQ(Wait(alarm), 0u);
  EXPECT_FALSE(alarm.TryTake());

  EXPECT_FALSE(alarm.Reset(1s)) << "it had fired";
  clock.Advance(1s);
  EXPECT_FALSE(alarm.Reset(1s)) << "it had fired again";
  EXPECT_FALSE(alarm.TryTake()) << "Reset drops a notice not yet taken";
  EXPECT_TRUE(alarm.Stop());
  clock.Advance(5s);
  EXPECT_FALSE(alarm.TryTake());
}

// A thread sleeping on the fake clock wakes exactly when the test moves time
// past its deadline, with no real sleep in the test.
TEST(FakeClockTest, WaitingThreadWakesWhenTimeIsAdvancedPastItsDeadline) {
  FakeClock clock;
  Signal never;
  Event woke;
  std::size_t which = 99;
  TaskGroup group;
  group.Go([&] {
    which = Wait(never, After(clock, 5s));
    woke.Set();
  });
  // Without this wait, Advance could run before the worker's After timer exists, and the 5s
  // deadline would be counted from a later time.
  clock.WaitForTimers(1);
  clock.Advance(4s);
  // Checking again after 4s confirms the timer is still pending before the last second passes.
  clock.WaitForTimers(1);
  EXPECT_FALSE(woke.IsSet());
  clock.Advance(1s);
  woke.WaitSet();
  group.Wait();
  // Wait returns the index of the ready source, so 1 means the After source woke the thread, not
  // the Signal.
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the wait's timer is gone with the wait";
}

// The bounded wait for timers answers false when nothing reaches its timed
// wait in time, and true once something does, however late.
TEST(FakeClockTest, BoundedWaitForTimersGivesUp) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForTimers(1, 10ms)) << "no timer was ever scheduled";
  TaskGroup group;
  group.Go([&] { clock.Sleep(1s); });
  EXPECT_TRUE(clock.WaitForTimers(1, 1min));
  // Only one sleeper exists, so waiting for two timers times out; the following Advance releases
  // that sleeper so group.Wait can return.
  EXPECT_FALSE(clock.WaitForTimers(2, 10ms));
  clock.Advance(1s);
  group.Wait();
}

TEST(FakeClockTest, SleepReturnsAfterAdvance) {
  FakeClock clock;
  TimePoint start = clock.Now();
  TaskGroup group;
  std::atomic<bool> done{false};
  group.Go([&] {
    clock.Sleep(10min);
    done = true;
  });
  // Waiting for the sleep's timer first makes Advance(10min) land exactly on its deadline, so
  // Since reads 10min.
  clock.WaitForTimers(1);
  clock.Advance(10min);
  group.Wait();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(clock.Since(start), 10min);
}

// The one real-time check of timers: a real callback runs on another thread
// after its delay, and a stopped one never runs.
TEST(RealClockTest, AfterFuncRunsOnAnotherThreadAndStopPreventsIt) {
  Clock& clock = SystemClock();
  Event ran;
  std::thread::id ranOn;
  TimePoint start = clock.Now();
  Timer timer = clock.AfterFunc(20ms, [&] {
    ranOn = std::this_thread::get_id();
    ran.Set();
  });
  std::atomic<int> stoppedRuns{0};
  Timer stopped = clock.AfterFunc(10ms, [&] { stoppedRuns.fetch_add(1); });
  // Stopped at once, well before its 10ms delay; the 20ms Sleep further down gives it time to run
  // had Stop not held.
  EXPECT_TRUE(stopped.Stop());
  ran.WaitSet();
  // The delay is checked only as a lower bound; no upper bound is asserted.
  EXPECT_GE(clock.Since(start), 20ms);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(timer.Stop());
  clock.Sleep(20ms);
  EXPECT_EQ(stoppedRuns.load(), 0);
}

TEST(RealClockTest, BlockingCallbackDoesNotDelayOtherTimers) {
  Clock& clock = SystemClock();
  // Shared, because the blocked callback still runs when the test ends.
  auto release = std::make_shared<Event>();
  auto second = std::make_shared<Event>();
  // The zero-delay blocker holds its thread until release is set, yet the 5ms timer must still
  // fire within the 20s bound.
  Timer blocker = clock.AfterFunc(0s, [release] { release->WaitSet(); });
  Timer other = clock.AfterFunc(5ms, [second] { second->Set(); });
  EXPECT_EQ(Wait(*second, After(clock, 20s)), 0u);
  release->Set();
}

TEST(RealClockTest, TickerTicks) {
  Ticker ticker(SystemClock(), 5ms);
  // Each wait returning 0 means the ticker ticked before the 20s fallback; two in a row show that
  // it repeats.
  EXPECT_EQ(Wait(ticker, After(SystemClock(), 20s)), 0u);
  EXPECT_EQ(Wait(ticker, After(SystemClock(), 20s)), 0u);
}

}  // namespace
}  // namespace kiv::base
