/*
 * Stress and ordering tests for Wait: coalescing of Signal notices, lowest-index priority,
 * wake-ups racing with the start of a wait, many producers feeding one wait, sleeping instead of
 * polling, and real deadlines. kHang bounds each racing wait, so a lost wake-up fails the test
 * instead of hanging it.
 */
#include "base/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/sync.h"

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kHang = 20s;  // a wait that reaches this has lost a wake-up

// Counts how often Wait looks at it, to catch a waiter that spins.
class CountingSource final : public WaitSource {
 public:
  // Counts every look, ready or not, then defers to the wrapped Signal.
  bool Arm(const std::shared_ptr<Waker>& waker) override {
    arms.fetch_add(1);
    return inner.Arm(waker);
  }
  void Disarm(const std::shared_ptr<Waker>& waker) override { inner.Disarm(waker); }

  Signal inner;
  std::atomic<int> arms{0};
};

TEST(SignalTest, NoticesBeforeATakeCoalesce) {
  Signal signal;
  EXPECT_FALSE(signal.TryTake());
  signal.Notify();
  signal.Notify();
  signal.Notify();
  EXPECT_TRUE(signal.TryTake());
  EXPECT_FALSE(signal.TryTake()) << "three notices must collapse into one wake-up";

  signal.Notify();
  signal.Notify();
  EXPECT_EQ(Wait(signal), 0u);
  EXPECT_FALSE(signal.TryTake()) << "the Wait that reported the signal took its notice";
}

TEST(WaitTest, LowestReadyIndexWinsAndOnlyItIsTaken) {
  Signal first;
  Signal second;
  Event latched;
  second.Notify();
  latched.Set();
  first.Notify();
  // The Event wins at index 0 and the two Signals behind it are never armed, so their notices
  // remain for the next waits.
  EXPECT_EQ(Wait(latched, first, second), 0u);
  EXPECT_EQ(Wait(first, second, latched), 0u);
  EXPECT_EQ(Wait(first, second, latched), 1u);
  EXPECT_EQ(Wait(first, second, latched), 2u) << "an Event stays set";
  EXPECT_TRUE(latched.IsSet());
}

// A notify racing with the start of a wait must never be lost: ping-pong many
// rounds between two threads, each wait guarded by a long deadline.
TEST(WaitTest, NotifyRacingWithWaitIsNeverLost) {
  constexpr int kRounds = 10000;
  Signal ping;
  Signal pong;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> lost{0};
  std::thread echo([&, ctx = ctx] {
    for (int i = 0; i < kRounds; ++i) {
      // Index 1 is ping; the cancelled context or the 20-second deadline counts as a lost wake-up.
      if (Wait(ctx.Done(), ping, After(SystemClock(), kHang)) != 1) {
        lost.fetch_add(1);
        return;
      }
      pong.Notify();
    }
  });
  for (int i = 0; i < kRounds && lost.load() == 0; ++i) {
    ping.Notify();
    if (Wait(pong, After(SystemClock(), kHang)) != 0) lost.fetch_add(1);
  }
  // Cancelling ends echo's wait when the main loop has stopped early.
  cancel();
  echo.join();
  EXPECT_EQ(lost.load(), 0);
}

// Several producers on several sources; the waiter must see every round, with
// a queue value, a signal and a context all feeding one wait.
TEST(WaitTest, ManySourcesUnderThreadsDeliverEverything) {
  constexpr int kItems = 5000;
  Queue<int> queue(4);
  Signal signal;
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup group;
  group.Go([&, ctx = ctx] {
    for (int i = 0; i < kItems; ++i) ASSERT_FALSE(queue.Push(ctx, i));
  });
  group.Go([&] {
    for (int i = 0; i < kItems; ++i) signal.Notify();
  });

  long sum = 0;
  int received = 0;
  int signals = 0;
  while (received < kItems) {
    std::optional<int> item;
    // Index 1 is the queue and 2 the signal; 0 and 3, the context and the deadline, both mean
    // failure.
    switch (Wait(ctx.Done(), queue.Receive(&item), signal, After(SystemClock(), kHang))) {
      case 1:
        ASSERT_TRUE(item.has_value());
        sum += *item;
        ++received;
        break;
      case 2:
        ++signals;
        break;
      default:
        FAIL() << "wait ended without a source: a wake-up was lost";
    }
  }
  group.Wait();
  // The signal producer may still be notifying after the last item arrives, so a notice left after
  // the join is counted too.
  if (signal.TryTake()) ++signals;
  EXPECT_GE(signals, 1);
  // Notices coalesce, so anywhere from one to kItems of them may be seen.
  EXPECT_LE(signals, kItems);
  // The items 0 to 4999 sum to 4999 * 5000 / 2, which is 12497500.
  EXPECT_EQ(sum, static_cast<long>(kItems) * (kItems - 1) / 2);
  cancel();
}

TEST(WaitTest, BlockedWaitDoesNotSpin) {
  CountingSource source;
  std::thread notifier([&] {
    std::this_thread::sleep_for(100ms);
    source.inner.Notify();
  });
  EXPECT_EQ(Wait(source, After(SystemClock(), kHang)), 0u);
  notifier.join();
  // One arm before blocking and one after the notify make two; the third leaves room for a
  // harmless spurious wake.
  EXPECT_LE(source.arms.load(), 3) << "a waiter with nothing ready must sleep, not poll";
}

TEST(WaitTest, RealDeadlineEndsAWait) {
  Signal never;
  TimePoint start = SystemClock().Now();
  EXPECT_EQ(Wait(never, After(SystemClock(), 20ms)), 1u);
  EXPECT_GE(SystemClock().Since(start), 20ms);
}

TEST(EventTest, SetWakesEveryWaiter) {
  Event event;
  std::atomic<int> woken{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Go([&] {
        event.WaitSet();
        woken.fetch_add(1);
      });
    }
    event.Set();
    event.Set();
  }
  // The destructor of group has joined all four waiters, so the count is final here.
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
}  // namespace kiv::base
