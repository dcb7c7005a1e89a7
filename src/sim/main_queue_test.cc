/*
 * Tests the main queue's run order, delayed posts on a fake clock, main-thread binding, the
 * off-thread abort in debug builds, and the process queue dropping work when there is no GUI
 * session.
 */
#include "sim/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/scene.h"
#include "sim/state.h"

namespace kiv::sim {
namespace {

using namespace std::chrono_literals;

TEST(MainQueue, RunsInPostOrderAndDrainLeavesWhatItsBlocksPost) {
  base::FakeClock clock;
  MainQueue queue(clock);
  std::vector<std::string> ran;
  std::thread poster([&] {
    queue.Post([&] { ran.push_back("a"); });
    queue.Post([&] {
      ran.push_back("b");
      queue.Post([&] { ran.push_back("c"); });
    });
  });
  poster.join();
  EXPECT_EQ(queue.Drain(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Drain(), 1u);
  EXPECT_EQ(ran.back(), "c");
}

// The shorter delay is posted second but runs first. At 99ms nothing has posted, at 100ms only the
// 100ms block has, and at 200ms the other follows.
TEST(MainQueue, PostAfterCountsOnItsClock) {
  base::FakeClock clock;
  MainQueue queue(clock);
  std::vector<int> ran;
  queue.PostAfter(200ms, [&] { ran.push_back(2); });
  queue.PostAfter(100ms, [&] { ran.push_back(1); });
  clock.Advance(99ms);
  EXPECT_EQ(queue.Drain(), 0u);
  clock.Advance(1ms);
  queue.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1}));
  clock.Advance(100ms);
  queue.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MainQueue, TheFirstThreadToBindIsTheMainThread) {
  base::FakeClock clock;
  MainQueue queue(clock);
  EXPECT_FALSE(queue.IsMainThread());
  queue.Drain();
  EXPECT_TRUE(queue.IsMainThread());
  std::atomic<bool> elsewhere{true};
  std::thread other([&] { elsewhere = queue.IsMainThread(); });
  other.join();
  EXPECT_FALSE(elsewhere.load());
}

// EXPECT_DEATH runs its statement in a child process, so binding the process queue there leaves
// this process's queue unbound for other tests.
TEST(MainQueueDeathTest, WindowStateOffTheMainThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#endif
  EXPECT_DEATH(
      {
        MainQueue::Get().Drain();
        std::thread other([] { Scene::Get().Record("beep"); });
        other.join();
      },
      "the event log touched off the main thread");
}

// The default config has no GUI session, so Post drops the block before queueing it. Turning on
// GuiSession makes the same Post queue it, and the final Reset returns the shared state to its
// defaults for later tests.
TEST(MainQueue, WithoutAGuiSessionThePosterDropsItsWork) {
  Config config = DefaultConfig();
  State::Get().Reset(config);
  MainQueue::Get().Post([] {});
  EXPECT_EQ(MainQueue::Get().Size(), 0u);
  config.GuiSession = true;
  State::Get().Reset(config);
  MainQueue::Get().Post([] {});
  EXPECT_EQ(MainQueue::Get().Drain(), 1u);
  State::Get().Reset(DefaultConfig());
}

}  // namespace
}  // namespace kiv::sim
