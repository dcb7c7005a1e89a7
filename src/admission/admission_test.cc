/*
 * Runs WaitPolicy against a FakeClock with a 30 s deadline. Most tests start the wait on its own
 * thread, wait until its deadline timer exists, and then advance time, push an answer or cancel
 * the context before checking the returned error.
 */
#include "admission/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kiv::admission {
namespace {

using namespace std::chrono_literals;

class WaitPolicyTest : public ::testing::Test {
 protected:
  // Runs WaitPolicy on a thread of its own, 30 s from the clock's now.
  std::future<base::Error> Start(bool allowByDefault) {
    const base::TimePoint deadline = clock.Now() + 30s;
    return std::async(std::launch::async, [this, deadline, allowByDefault] {
      return WaitPolicy(ctx, decision, deadline, allowByDefault, clock);
    });
  }

  base::FakeClock clock;
  base::Queue<bool> decision{1};
  std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(base::Context());
  base::Context& ctx = scope.first;
};

TEST_F(WaitPolicyTest, AnswerBeforeTheDeadlineDecides) {
  for (bool defaultAllow : {true, false}) {
    auto allowed = Start(defaultAllow);
    clock.WaitForTimers(1);
    clock.Advance(29s);
    ASSERT_TRUE(decision.TryPush(true));
    // An empty Error converts to false, meaning "let in". Here true was pushed at 29 s, before the
    // 30 s deadline, so either default is overridden.
    EXPECT_FALSE(allowed.get());

    auto refused = Start(defaultAllow);
    clock.WaitForTimers(1);
    ASSERT_TRUE(decision.TryPush(false));
    EXPECT_TRUE(refused.get().Is(ErrRefused()));
  }
}

TEST_F(WaitPolicyTest, DeadlineGivesTheDefault) {
  auto allowed = Start(true);
  clock.WaitForTimers(1);
  // Reaching exactly 30 s is the deadline itself. No answer arrived, so the default true lets the
  // connection in.
  clock.Advance(30s);
  EXPECT_FALSE(allowed.get());

  auto refused = Start(false);
  clock.WaitForTimers(1);
  clock.Advance(29s);
  // At 29 s the wait must still be blocked. The short real-time wait only shows that it has not
  // returned.
  EXPECT_EQ(refused.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  base::Error err = refused.get();
  EXPECT_TRUE(err.Is(ErrRefused()));
  EXPECT_EQ(err.Text(), "connection refused");
}

TEST_F(WaitPolicyTest, AnswerAtTheDeadlineCountsAsNone) {
  const base::TimePoint deadline = clock.Now() + 30s;
  clock.Advance(30s);
  ASSERT_TRUE(decision.TryPush(false));
  // The deadline has already passed when the call is made. The queued answer is still read, but
  // clock.Now() < deadline fails, so the default decides the result.
  EXPECT_FALSE(WaitPolicy(ctx, decision, deadline, true, clock));
  EXPECT_EQ(decision.Size(), 0u) << "the late answer is consumed";

  ASSERT_TRUE(decision.TryPush(true));
  EXPECT_TRUE(WaitPolicy(ctx, decision, deadline, false, clock).Is(ErrRefused()));
}

TEST_F(WaitPolicyTest, EndedContextWinsOverAWaitingAnswer) {
  ASSERT_TRUE(decision.TryPush(true));
  scope.second();
  // The context is cancelled while an answer waits in the queue. ctx.Err() is checked before the
  // answer, so the cancellation error is returned.
  base::Error err = WaitPolicy(ctx, decision, clock.Now() + 30s, true, clock);
  EXPECT_TRUE(err.Is(base::ErrCanceled()));
}

TEST_F(WaitPolicyTest, ContextEndingWhileWaiting) {
  auto result = Start(true);
  clock.WaitForTimers(1);
  scope.second();
  EXPECT_TRUE(result.get().Is(base::ErrCanceled()));
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the deadline timer is stopped on return";
}

}  // namespace
}  // namespace kiv::admission
