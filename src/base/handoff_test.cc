#include "base/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

TEST(HandoffTest, UntakenOfferIsHandedBack) {
  FakeClock clock;
  Handoff<std::unique_ptr<int>> handoff;
  auto [ctx, cancel] = WithTimeout(Context(), clock, 10s);
  auto value = std::make_unique<int>(42);
  Error err;
  {
    TaskGroup group;
    group.Go([&, ctx = ctx] { err = handoff.Offer(ctx, value); });
    clock.Advance(10s);
  }
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  EXPECT_FALSE(handoff.TryTake()) << "a withdrawn offer cannot be taken later";
  cancel();
}

TEST(HandoffTest, OfferWaitsForTheReceiver) {
  Handoff<int> handoff;
  EXPECT_FALSE(handoff.TryTake());
  std::atomic<bool> offerReturned{false};
  Error err;
  TaskGroup group;
  group.Go([&] {
    err = handoff.Offer(Context(), 5);
    offerReturned = true;
  });
  Result<int> taken = handoff.Take(Context());
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, 5);
  group.Wait();
  EXPECT_TRUE(offerReturned.load());
  EXPECT_FALSE(err);
}

TEST(HandoffTest, CloseFailsOffersAndTakesAndOfferersKeepTheirValues) {
  Handoff<std::unique_ptr<int>> handoff;
  auto value = std::make_unique<int>(1);
  Error offerErr;
  Error takeErr;
  {
    TaskGroup group;
    group.Go([&] { offerErr = handoff.Offer(Context(), value); });
    std::this_thread::sleep_for(10ms);
    handoff.Close();
  }
  EXPECT_TRUE(offerErr.Is(ErrQueueClosed()));
  EXPECT_TRUE(value);
  takeErr = handoff.Take(Context()).error();
  EXPECT_TRUE(takeErr.Is(ErrQueueClosed()));
  EXPECT_TRUE(handoff.Offer(Context(), value).Is(ErrQueueClosed()));
}

TEST(HandoffTest, TakeEndsWithItsContext) {
  Handoff<int> handoff;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(handoff.Take(ctx).error().Is(ErrCanceled()));
}

// Offerers give up at random moments while receivers take: each value ends
// either with one receiver or back with its offerer, never both, never neither.
TEST(HandoffTest, ContendedOffersAreNeverLostOrDuplicated) {
  constexpr int kOfferers = 6;
  constexpr int kReceivers = 3;
  constexpr int kEach = 300;
  Handoff<std::unique_ptr<int>> handoff;
  std::vector<std::atomic<int>> outcome(kOfferers * kEach);
  auto [stopReceivers, stop] = WithCancel(Context());
  std::atomic<int> taken{0};
  std::atomic<int> handedBack{0};
  WaitGroup offerers;
  {
    TaskGroup group;
    for (int r = 0; r < kReceivers; ++r) {
      group.Go([&, ctx = stopReceivers] {
        for (;;) {
          Result<std::unique_ptr<int>> value = handoff.Take(ctx);
          if (!value.ok()) return;
          outcome[static_cast<std::size_t>(**value)].fetch_add(1);
          taken.fetch_add(1);
        }
      });
    }
    offerers.Add(kOfferers);
    for (int o = 0; o < kOfferers; ++o) {
      group.Go([&, o] {
        std::minstd_rand random(static_cast<unsigned>(o));
        for (int i = 0; i < kEach; ++i) {
          int id = o * kEach + i;
          auto value = std::make_unique<int>(id);
          // Every tenth offer starts with its time already up, so it races
          // the receivers from its first moment.
          auto patience = std::chrono::microseconds(i % 10 == 0 ? 0 : random() % 200);
          auto [ctx, cancel] = WithTimeout(Context(), SystemClock(), patience);
          Error err = handoff.Offer(ctx, value);
          cancel();
          if (err) {
            ASSERT_TRUE(value) << "a failed offer must hand the value back";
            outcome[static_cast<std::size_t>(id)].fetch_add(1);
            handedBack.fetch_add(1);
          } else {
            ASSERT_FALSE(value) << "a taken value must leave the offerer";
          }
        }
        offerers.Done();
      });
    }
    offerers.WaitZero();
    stop();
  }
  for (std::size_t i = 0; i < outcome.size(); ++i) ASSERT_EQ(outcome[i].load(), 1) << "value " << i;
  EXPECT_GT(taken.load(), 0);
  EXPECT_GT(handedBack.load(), 0);
}

}  // namespace
}  // namespace kiv::base
