#include "base/pool.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

// Each case ends its own process: stopping the pool is for good, and the
// exit itself is what one of them checks.
class PoolExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A callback that outlives main used to be joined by the pool's destructor
// after the sentinels it uses were gone: a use after free as the process
// exits. The pool is made first, the sentinel after it, as in a program whose
// first timer starts before its first error.
TEST_F(PoolExitTest, ACallbackRunningAtExitFindsItsSentinels) {
  EXPECT_EXIT(
      {
        RunOnPool([] {});
        std::atomic<bool> started{false};
        const size_t length = ErrCanceled().Text().size();
        RunOnPool([&started, length] {
          started = true;
          std::this_thread::sleep_for(300ms);
          if (ErrCanceled().Text().size() != length) std::abort();
        });
        while (!started) std::this_thread::sleep_for(1ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PoolExitTest, StopWaitsForRunningAndQueuedCallbacksThenTakesNoMore) {
  EXPECT_EXIT(
      {
        std::atomic<int> ran{0};
        for (int i = 0; i < 3; ++i) {
          RunOnPool([&ran] {
            std::this_thread::sleep_for(100ms);
            ++ran;
          });
        }
        StopPool(5s);
        const bool allRan = ran == 3;
        RunOnPool([&ran] { ++ran; });
        std::this_thread::sleep_for(100ms);
        std::exit(allRan && ran == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PoolExitTest, StopGivesUpOnACallbackThatNeverEnds) {
  EXPECT_EXIT(
      {
        RunOnPool([] {
          for (;;) std::this_thread::sleep_for(1s);
        });
        auto started = std::chrono::steady_clock::now();
        StopPool(200ms);
        std::exit(std::chrono::steady_clock::now() - started < 2s ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::base
