/*
 * Exercises WaitGroup as a blocking counter and as a Wait source, and TaskGroup's joining of
 * threads, including nested ones, and its reaping of ended ones. Short sleeps make the orderings
 * under test likely, not certain.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsWhenTheCountReachesZero) {
  WaitGroup pending;
  // A fresh count is zero, so the group is ready at once and Wait reports index 0.
  EXPECT_EQ(Wait(pending), 0u) << "zero to begin with";
  pending.Add(3);
  std::atomic<int> finished{0};
  TaskGroup group;
  for (int i = 0; i < 3; ++i) {
    group.Go([&] {
      std::this_thread::sleep_for(5ms);
      finished.fetch_add(1);
      pending.Done();
    });
  }
  pending.WaitZero();
  EXPECT_EQ(finished.load(), 3);
  group.Wait();
}

TEST(WaitGroupTest, WaitOnAGroupEndsWithAContext) {
  WaitGroup pending;
  pending.Add(1);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The count of 1 keeps the group unready, so the already cancelled context at index 1 is
  // reported.
  EXPECT_EQ(Wait(pending, ctx.Done()), 1u);
  pending.Done();
}

TEST(TaskGroupTest, DestructorJoinsEveryThreadIncludingOnesStartedByTasks) {
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Go([&] {
        // Inner threads outlive the threads that start them, so the destructor must also join
        // threads started while it waits: 4 outer plus 4 inner makes 8.
        group.Go([&] {
          std::this_thread::sleep_for(20ms);
          finished.fetch_add(1);
        });
        std::this_thread::sleep_for(5ms);
        finished.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(finished.load(), 8) << "no thread may outlive its group";
}

TEST(TaskGroupTest, EndedThreadsAreReapedAndRunningCounts) {
  TaskGroup group;
  Event release;
  group.Go([&] { release.WaitSet(); });
  for (int i = 0; i < 200; ++i) group.Go([] {});
  // Waits up to about two seconds for the 200 empty threads to end, leaving only the one blocked
  // on release.
  for (int tries = 0; tries < 2000 && group.Running() > 1; ++tries)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.Running(), 1u);
  release.Set();
  group.Wait();
  EXPECT_EQ(group.Running(), 0u);
  group.Go([] {});
  group.Wait();
}

}  // namespace
}  // namespace kiv::base
