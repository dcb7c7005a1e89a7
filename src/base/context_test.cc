/*
 * Tests cancellation contexts: propagation down a tree of derived contexts, deadlines on a fake
 * clock, waiting on Done from other threads, and AfterFunc callbacks. Fake-clock tests call
 * WaitForTimers before Advance so that a worker's sleep timer exists before time moves. Race tests
 * repeat many rounds that pit ending a context against deriving children or stopping an AfterFunc
 * entry. Callback state lives in shared_ptrs because the callbacks run on pool threads.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/sync.h"

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context background;
  EXPECT_FALSE(background.Err());
  EXPECT_FALSE(background.Deadline());
  // Wait returns 1, the After source, because the background's Done never becomes ready.
  EXPECT_EQ(Wait(background.Done(), After(SystemClock(), 1ms)), 1u);
}

TEST(ContextTest, CancelEndsTheWholeSubtreeButNotTheParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  // Canceling a middle context ends it and its descendants, but not its parent or its sibling.
  cancelChild();
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  // The second call changes nothing, and the first reason stays.
  cancelParent();
  cancelParent();
  EXPECT_TRUE(parent.Err().Is(ErrCanceled()));
  EXPECT_TRUE(sibling.Err().Is(ErrCanceled()));

  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Err().Is(ErrCanceled())) << "a child of an ended context starts ended";
  // Cancel functions are still called on ended contexts so that each parent forgets its child.
  cancelSibling();
  cancelGrandchild();
  cancelLate();
}

TEST(ContextTest, DroppedIntermediateHandleStillPropagates) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  Context leaf;
  {
    auto [middle, cancelMiddle] = WithCancel(root);
    auto [inner, cancelInner] = WithCancel(middle);
    // Only the leaf handle outlives the scope; its state holds middle strongly, so root's weak
    // link to middle stays live and ending root reaches the leaf.
    leaf = inner;
  }
  cancelRoot();
  EXPECT_TRUE(leaf.Err().Is(ErrCanceled()));
}

TEST(ContextTest, DeadlineOnFakeClockEndsTreeWithDeadlineExceeded) {
  FakeClock clock;
  auto [parent, cancelParent] = WithTimeout(Context::Background(), clock, 5s);
  // A 1h timeout under a 5s parent keeps the parent's earlier deadline and arms no timer of its
  // own.
  auto [later, cancelLater] = WithTimeout(parent, clock, 1h);
  auto [sooner, cancelSooner] = WithTimeout(parent, clock, 2s);
  ASSERT_TRUE(parent.Deadline());
  EXPECT_EQ(*later.Deadline(), *parent.Deadline()) << "the earlier deadline rules";
  EXPECT_EQ(*sooner.Deadline(), clock.Now() + 2s);

  clock.Advance(2s);
  EXPECT_TRUE(sooner.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(sooner.Err().Text(), "context deadline exceeded");
  EXPECT_FALSE(parent.Err());
  // This puts the clock one millisecond short of the parent's 5s deadline, and the next 1ms ends
  // it.
  clock.Advance(2999ms);
  EXPECT_FALSE(parent.Err());
  clock.Advance(1ms);
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(later.Err().Is(ErrDeadlineExceeded())) << "a child reports its parent's reason";
  cancelLater();
  EXPECT_TRUE(later.Err().Is(ErrDeadlineExceeded())) << "the first end wins";
  cancelParent();
  cancelSooner();
}

TEST(ContextTest, PassedDeadlineEndsAtOnceAndCancelStopsTheTimer) {
  FakeClock clock;
  auto [passed, cancelPassed] = WithDeadline(Context::Background(), clock, clock.Now());
  EXPECT_TRUE(passed.Err().Is(ErrDeadlineExceeded()));
  // A zero timeout gives a deadline equal to now, which counts as passed.
  auto [zero, cancelZero] = WithTimeout(Context::Background(), clock, 0s);
  EXPECT_TRUE(zero.Err().Is(ErrDeadlineExceeded()));

  auto [timed, cancelTimed] = WithTimeout(Context::Background(), clock, 1s);
  // Only the timed context armed a timer; cancel stops it, so the later Advance leaves ErrCanceled
  // rather than a deadline error.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancelTimed();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(2s);
  EXPECT_TRUE(timed.Err().Is(ErrCanceled()));
  cancelPassed();
  cancelZero();
}

TEST(ContextTest, SleepContextEndsEarlyWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), clock, 2s);
  EXPECT_FALSE(SleepContext(ctx, clock, 0s));
  // Both results start as a real error, so the checks below prove the worker overwrote them.
  Error slept = Error(std::string("not yet"));
  Error cut = Error(std::string("not yet"));
  {
    TaskGroup group;
    group.Go([&, ctx = ctx] {
      slept = SleepContext(ctx, clock, 1s);
      cut = SleepContext(ctx, clock, 1h);
    });
    clock.WaitForTimers(2);  // the context's deadline and the first sleep
    clock.Advance(1s);
    clock.WaitForTimers(2);  // the deadline and the second sleep
    // This reaches the context's 2s deadline, which cuts the 1h sleep short with
    // ErrDeadlineExceeded.
    clock.Advance(1s);
  }
  EXPECT_FALSE(slept);
  EXPECT_TRUE(cut.Is(ErrDeadlineExceeded()));
  cancel();
}

TEST(ContextTest, CancelFromAnotherThreadWakesEveryWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(ctx);
  std::atomic<int> woken{0};
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      // Three threads block in WaitDone on the child, and one waits on the parent's Done beside a
      // Signal that never fires; canceling the parent must wake all four, the child through
      // propagation.
      group.Go([&, child = child] {
        if (child.WaitDone().Is(ErrCanceled())) woken.fetch_add(1);
      });
    }
    group.Go([&, ctx = ctx] {
      Signal never;
      if (Wait(never, ctx.Done()) == 1) woken.fetch_add(1);
    });
    // Waiters that arm after cancel find the context already ended and return at once, so the
    // count is 4 either way.
    std::this_thread::sleep_for(10ms);
    cancel();
  }
  EXPECT_EQ(woken.load(), 4);
  cancelChild();
}

TEST(ContextTest, CancellationRacesWithChildCreation) {
  // Each round races cancelRoot against eight threads that each derive a child and a grandchild,
  // with half of them canceling their child; every grandchild must end with ErrCanceled, whether
  // it was created before or after the root ended.
  for (int round = 0; round < 50; ++round) {
    auto [root, cancelRoot] = WithCancel(Context::Background());
    std::vector<Context> children(8);
    {
      TaskGroup group;
      for (std::size_t i = 0; i < children.size(); ++i) {
        group.Go([&, i, root = root] {
          auto [child, cancelChild] = WithCancel(root);
          auto [grandchild, cancelGrandchild] = WithCancel(child);
          children[i] = grandchild;
          if (i % 2 == 0) cancelChild();
        });
      }
      cancelRoot();
    }
    for (const Context& child : children) ASSERT_TRUE(child.Err().Is(ErrCanceled()));
  }
}

TEST(ContextTest, AfterFuncRunsOnceOnAnotherThreadWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<Event>();
  auto ranOn = std::make_shared<std::thread::id>();
  StopFunc stop = AfterFunc(ctx, [=] {
    *ranOn = std::this_thread::get_id();
    ran->fetch_add(1);
    done->Set();
  });
  EXPECT_EQ(ran->load(), 0);
  cancel();
  cancel();
  done->WaitSet();
  EXPECT_EQ(ran->load(), 1);
  // The function ran on a pool thread, not on the thread that called cancel.
  EXPECT_NE(*ranOn, std::this_thread::get_id());
  EXPECT_FALSE(stop()) << "the function already ran";
}

TEST(ContextTest, StoppedAfterFuncNeverRuns) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 10s);
  auto ran = std::make_shared<std::atomic<int>>(0);
  StopFunc stop = AfterFunc(ctx, [ran] { ran->fetch_add(1); });
  EXPECT_TRUE(stop()) << "stopped before the context ended";
  EXPECT_FALSE(stop()) << "a second stop prevents nothing";

  auto marker = std::make_shared<Event>();
  // A second entry shows that the deadline did end the context and launch its entries, while the
  // stopped entry still never ran.
  StopFunc witness = AfterFunc(ctx, [marker] { marker->Set(); });
  clock.Advance(10s);
  marker->WaitSet();
  EXPECT_FALSE(witness());
  EXPECT_EQ(ran->load(), 0);
  cancel();
}

TEST(ContextTest, AfterFuncOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto done = std::make_shared<Event>();
  StopFunc stop = AfterFunc(ctx, [done] { done->Set(); });
  done->WaitSet();
  EXPECT_FALSE(stop());
  EXPECT_TRUE(AfterFunc(Context::Background(), [] {})()) << "background never runs it";
}

// Exactly one of the end of the context and the stop function wins, however
// they race.
TEST(ContextTest, AfterFuncStopRacingWithCancelDecidesOnce) {
  for (int round = 0; round < 500; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<Event>();
    StopFunc stop = AfterFunc(ctx, [ran, finished] {
      ran->fetch_add(1);
      finished->Set();
    });
    std::thread canceller([cancel = cancel] { cancel(); });
    bool stopped = stop();
    canceller.join();
    // When stop lost, the callback runs on the pool, so the test waits for it before reading the
    // count.
    if (!stopped) finished->WaitSet();
    ASSERT_EQ(ran->load(), stopped ? 0 : 1);
  }
}

}  // namespace
}  // namespace kiv::base
