/*
 * Tests Queue's non-blocking and blocking pushes and pops, Close, the newest-wins mailbox and
 * ending by context, using TaskGroup threads and a FakeClock. The closing brace of each TaskGroup
 * block joins its threads before any result is checked.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, TryPushRefusesWhenFullAndKeepsTheValue) {
  // unique_ptr elements show whether a push moved the caller's value away.
  Queue<std::unique_ptr<int>> queue(2);
  EXPECT_TRUE(queue.TryPush(std::make_unique<int>(1)));
  EXPECT_TRUE(queue.TryPush(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(queue.TryPush(third));
  ASSERT_TRUE(third) << "a refused value stays with the caller";
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(**queue.TryPop(), 1);
  // An accepted lvalue push moves the value out, leaving third empty.
  EXPECT_TRUE(queue.TryPush(third));
  EXPECT_FALSE(third);
  EXPECT_EQ(**queue.TryPop(), 2);
  EXPECT_EQ(**queue.TryPop(), 3);
  EXPECT_FALSE(queue.TryPop());
}

TEST(QueueTest, CloseDrainsThenReportsClosed) {
  Queue<int> queue(4);
  ASSERT_TRUE(queue.TryPush(7));
  ASSERT_TRUE(queue.TryPush(8));
  queue.Close();
  // A second Close changes nothing.
  queue.Close();
  EXPECT_TRUE(queue.IsClosed());
  int refused = 9;
  EXPECT_FALSE(queue.TryPush(refused));
  EXPECT_TRUE(queue.Push(Context(), refused).Is(ErrQueueClosed()));
  EXPECT_FALSE(queue.PushNewest(refused));

  // Items queued before Close still pop in order. Only the third pop reports the closed queue.
  Result<int> first = queue.Pop(Context());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 7);
  EXPECT_EQ(*queue.Pop(Context()), 8);
  Result<int> end = queue.Pop(Context());
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrQueueClosed()));
  EXPECT_EQ(end.error().Text(), "base: queue closed");
}

TEST(QueueTest, CloseWakesBlockedPoppersAndPushers) {
  Queue<int> empty(1);
  Queue<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  Error popErr;
  Error pushErr;
  {
    TaskGroup group;
    group.Go([&] { popErr = empty.Pop(Context()).error(); });
    group.Go([&] { pushErr = full.Push(Context(), 2); });
    // The sleep makes it likely both tasks are blocked before Close. Either way the closed queue
    // refuses both.
    std::this_thread::sleep_for(10ms);
    empty.Close();
    full.Close();
  }
  EXPECT_TRUE(popErr.Is(ErrQueueClosed()));
  EXPECT_TRUE(pushErr.Is(ErrQueueClosed()));
  // The item pushed before Close is still there to pop.
  EXPECT_EQ(*full.TryPop(), 1);
}

TEST(QueueTest, PushNewestDropsTheOldest) {
  Queue<int> mailbox(1);
  EXPECT_TRUE(mailbox.PushNewest(1));
  // With capacity 1, each PushNewest drops the item before it.
  EXPECT_TRUE(mailbox.PushNewest(2));
  EXPECT_TRUE(mailbox.PushNewest(3));
  EXPECT_EQ(mailbox.Size(), 1u);
  EXPECT_EQ(*mailbox.TryPop(), 3);
}

TEST(QueueTest, BlockingPopAndPushEndWithTheirContext) {
  FakeClock clock;
  Queue<int> queue(1);
  auto [ctx, cancel] = WithTimeout(Context(), clock, 3s);
  Error popErr;
  {
    TaskGroup group;
    group.Go([&, ctx = ctx] { popErr = queue.Pop(ctx).error(); });
    // Advancing the fake clock by the full 3s ends ctx, so the blocked Pop returns
    // ErrDeadlineExceeded.
    clock.Advance(3s);
  }
  EXPECT_TRUE(popErr.Is(ErrDeadlineExceeded()));

  ASSERT_TRUE(queue.TryPush(1));
  auto [pushCtx, cancelPush] = WithCancel(Context());
  auto value = std::make_unique<int>(5);
  Queue<std::unique_ptr<int>> owning(1);
  // owning is full, so the push blocks until cancelPush ends its context.
  ASSERT_TRUE(owning.TryPush(std::make_unique<int>(4)));
  Error pushErr;
  {
    TaskGroup group;
    group.Go([&, pushCtx = pushCtx] { pushErr = owning.Push(pushCtx, value); });
    std::this_thread::sleep_for(10ms);
    cancelPush();
  }
  EXPECT_TRUE(pushErr.Is(ErrCanceled()));
  EXPECT_TRUE(value) << "a push that gave up leaves the value with its caller";
  cancel();
}

TEST(QueueTest, BlockedPushGoesThroughWhenRoomFrees) {
  Queue<int> queue(1);
  ASSERT_TRUE(queue.TryPush(1));
  Error pushErr;
  {
    TaskGroup group;
    group.Go([&] { pushErr = queue.Push(Context(), 2); });
    std::this_thread::sleep_for(10ms);
    // Popping frees the only slot, which wakes the blocked pusher to push 2.
    EXPECT_EQ(*queue.TryPop(), 1);
  }
  EXPECT_FALSE(pushErr);
  EXPECT_EQ(*queue.TryPop(), 2);
}

// Many producers and consumers through a small queue: every value arrives
// exactly once and the bound is never exceeded.
TEST(QueueTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kEach = 3000;
  constexpr std::size_t kCapacity = 8;
  Queue<int> queue(kCapacity);
  // One counter for each of the 12000 values p * kEach + i; each must end at exactly 1.
  std::vector<std::atomic<int>> seen(kProducers * kEach);
  std::atomic<bool> overfull{false};
  WaitGroup producers;
  {
    TaskGroup group;
    producers.Add(kProducers);
    for (int p = 0; p < kProducers; ++p) {
      group.Go([&, p] {
        for (int i = 0; i < kEach; ++i) ASSERT_FALSE(queue.Push(Context(), p * kEach + i));
        producers.Done();
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      group.Go([&] {
        for (;;) {
          if (queue.Size() > kCapacity) overfull = true;
          Result<int> item = queue.Pop(Context());
          if (!item.ok()) return;
          seen[static_cast<std::size_t>(*item)].fetch_add(1);
        }
      });
    }
    // Close waits until all producers are done, so no push sees a closed queue. Consumers then
    // drain the queue and return on ErrQueueClosed.
    producers.WaitZero();
    queue.Close();
  }
  EXPECT_FALSE(overfull.load());
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

}  // namespace
}  // namespace kiv::base
