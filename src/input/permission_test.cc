/*
 * Tests Permission against a MacBackend on the input simulator, with a counting fake clock and a
 * check whose answer and call count the fixture controls. They cover the one-second cache, reuse
 * of a check a caller waited for, logging failed checks once per text, releasing held input on a
 * regained grant, a failing release that is only logged, ordering between a flip and injections,
 * and the standard log used by NewPermission. Threads are ordered with latches and the gate's
 * onWait hook rather than with sleeps.
 */
#include "input/permission.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "input/engine.h"
#include "sim/input_events.h"
#include "sim/state.h"

namespace kiv::input {
namespace {

using namespace std::chrono_literals;

// A fake clock that also counts how often it was read, so a test can tell
// that a caller has taken its start time.
class CountingClock : public base::Clock {
 public:
  base::TimePoint Now() const override {
    base::TimePoint now = fake.Now();
    // The count rises after the time is read, so a test that sees reads change knows the caller
    // already holds its time value.
    ++reads;
    return now;
  }
  base::Timer AfterFunc(base::Duration d, std::function<void()> fn) override {
    return fake.AfterFunc(d, std::move(fn));
  }
  base::Timer EveryFunc(base::Duration d, std::function<void()> fn) override {
    return fake.EveryFunc(d, std::move(fn));
  }
  base::Timer WakeAt(const std::shared_ptr<base::Waker>& waker, base::TimePoint t) override {
    return fake.WakeAt(waker, t);
  }

  base::FakeClock fake;
  mutable std::atomic<int> reads{0};
};

// A one-shot gate a test opens for a waiting thread.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  // False when the latch stays shut for 20 s, a guard against a hang.
  bool WaitOpen() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class PermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ResetInputSim();
    sim::State::Get().Reset();
  }
  void TearDown() override {
    sim::ResetInputSim();
    sim::State::Get().Reset();
  }

  std::unique_ptr<Permission> Gate(Permission::CheckFunc check,
                                   Permission::ReleaseFunc release = [] { return base::Error(); }) {
    // Each gate shares the fixture's backend and clock and appends log lines under logMu, because
    // a flip may log from another thread.
    return std::make_unique<Permission>(backend, std::move(release), std::move(check), clock,
                                        [this](const std::string& line) {
                                          std::lock_guard lock(logMu);
                                          logged.push_back(line);
                                        });
  }

  std::vector<std::string> Logged() {
    std::lock_guard lock(logMu);
    return logged;
  }

  CountingClock clock;
  MacBackend backend{NewNativePoster(), clock};
  std::mutex logMu;
  std::vector<std::string> logged;
  std::atomic<int> checks{0};
  std::atomic<bool> answer{true};
  // Counts each fresh check and answers with whatever answer holds at that moment; tests change
  // answer to make the next check flip the flag.
  Permission::CheckFunc counted = [this]() -> base::Result<bool> {
    ++checks;
    return answer.load();
  };
};

TEST_F(PermissionTest, ACheckIsReusedForOneSecondUnlessForced) {
  auto gate = Gate(counted);
  EXPECT_TRUE(gate->Refresh(false));
  EXPECT_EQ(checks, 1);
  // At 500 ms the first check is less than a second old, so only the forced call below checks
  // again.
  clock.fake.Advance(500ms);
  EXPECT_TRUE(gate->Refresh(false));
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(gate->Refresh(true));
  EXPECT_EQ(checks, 2);
  // The forced check made at 500 ms is now 1500 ms old, past kCacheTime, so this unforced call
  // checks a third time.
  clock.fake.Advance(1500ms);
  EXPECT_TRUE(gate->Refresh(false));
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(Logged().empty()) << "no change, nothing logged";
}

TEST_F(PermissionTest, ACallerThatWaitedForACheckReusesItEvenWhenForced) {
  Latch inCheck;
  Latch finish;
  auto gate = Gate([&]() -> base::Result<bool> {
    ++checks;
    inCheck.Open();
    finish.Wait();
    return false;
  });
  bool first = true;
  std::thread t1([&] { first = gate->Refresh(true); });
  inCheck.Wait();
  // t2's Refresh reads the clock for t0 before it waits on checkMu_, which t1 holds inside the
  // check; the loop below waits for that read.
  int readsBefore = clock.reads.load();
  bool second = true;
  std::thread t2([&] { second = gate->Refresh(true); });
  while (clock.reads.load() == readsBefore) std::this_thread::yield();
  // Advancing the clock makes the check's finish time later than t2's t0, so t2 reuses t1's result
  // even though it is forced.
  clock.fake.Advance(10ms);
  finish.Open();
  t1.join();
  t2.join();
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  // The backend starts trusted, so the false answer flips it.
  EXPECT_FALSE(backend.Trusted());
}

TEST_F(PermissionTest, AFailedCheckKeepsTheFlagAndIsLoggedOncePerText) {
  std::string failure = "permission check timed out after 3s";
  auto gate = Gate([&]() -> base::Result<bool> {
    ++checks;
    return base::Error(failure);
  });
  // Each call is forced and so checks again; the same failure text twice is logged once, and a new
  // text is logged again.
  EXPECT_TRUE(gate->Refresh(true));
  EXPECT_TRUE(gate->Refresh(true));
  failure = "permission check: unexpected output";
  EXPECT_TRUE(gate->Refresh(true));
  EXPECT_TRUE(backend.Trusted());
  EXPECT_EQ(checks, 3);
  // A failed check still sets checked_, so an unforced call within the same second reuses the kept
  // answer without checking.
  clock.fake.Advance(500ms);
  EXPECT_TRUE(gate->Refresh(false));
  EXPECT_EQ(checks, 3) << "a failed check is remembered for the same second";
  std::vector<std::string> want = {
      "[PERMISSION] Accessibility check failed: permission check timed out after 3s; keeping "
      "granted=true",
      "[PERMISSION] Accessibility check failed: permission check: unexpected output; keeping "
      "granted=true"};
  EXPECT_EQ(Logged(), want);
}

TEST_F(PermissionTest, LosingAndRegainingAccessibilityReleasesHeldInput) {
  Hub hub(backend);
  auto viewer = hub.Controller();
  auto gate = Gate(counted, [&] { return hub.Reset(); });
  // This key press, made while granted, leaves a key held that only the release triggered by
  // regaining the grant lets go.
  ASSERT_FALSE(gate->Admit([&] { return viewer->Handle(proto::Key{16, 0x2A, true, false}); }));

  answer = false;
  EXPECT_FALSE(gate->Refresh(true));
  EXPECT_FALSE(gate->Granted());
  // While not granted the injection is refused, so the key-up never reaches the simulator and the
  // key stays held.
  base::Error refused =
      gate->Admit([&] { return viewer->Handle(proto::Key{16, 0x2A, false, false}); });
  EXPECT_TRUE(refused.Is(ErrAccessibilityMissing()));

  // Clearing here leaves only the events posted by the release that the grant triggers.
  sim::ClearPostedInputEvents();
  answer = true;
  EXPECT_TRUE(gate->Refresh(true));
  EXPECT_TRUE(backend.Trusted());
  auto events = sim::PostedInputEvents();
  ASSERT_EQ(events.size(), 1u) << "the Shift still held is released";
  EXPECT_EQ(events[0].KeyCode, 56);
  EXPECT_FALSE(events[0].Down);
  EXPECT_EQ(events[0].Type, sim::kEventFlagsChanged);
  EXPECT_EQ(events[0].SourceUserData, 0x4B524D54);
  std::vector<std::string> want = {"[PERMISSION] Accessibility not granted (fresh check)",
                                   "[PERMISSION] Accessibility granted (fresh check)"};
  EXPECT_EQ(Logged(), want);
}

TEST_F(PermissionTest, AFailedReleaseAfterTheGrantIsOnlyLogged) {
  // Starting untrusted makes the true answer a change, so flip runs and calls release_.
  backend.setTrusted(false);
  auto gate = Gate(counted, [] { return base::Error("input: stuck"); });
  EXPECT_TRUE(gate->Refresh(true));
  std::vector<std::string> want = {"[PERMISSION] Accessibility granted (fresh check)",
                                   "[INPUT] release after Accessibility returned: input: stuck"};
  EXPECT_EQ(Logged(), want);
}

TEST_F(PermissionTest, AFlipWaitsForInjectionsAndKeepsNewOnesOut) {
  auto gate = Gate(counted);
  answer = false;
  Latch inside;
  Latch leave;
  Latch flipWaits;
  Latch lateWaits;
  // The hook opens flipWaits when the flip, a writer, must wait, and lateWaits when an injection
  // must.
  gate->OnGateWait([&](bool writer) { (writer ? flipWaits : lateWaits).Open(); });
  std::atomic<bool> flipped{false};
  std::atomic<bool> lateRanBeforeFlip{false};
  std::thread injection([&] {
    ASSERT_FALSE(gate->Admit([&] {
      inside.Open();
      leave.Wait();
      return base::Error();
    }));
  });
  inside.Wait();
  std::thread flip([&] {
    gate->Refresh(true);
    flipped = true;
  });
  // A forced Refresh with answer false flips the flag, and flip's exclusive lock waits for the
  // injection holding the gate shared.
  EXPECT_TRUE(flipWaits.WaitOpen());
  EXPECT_FALSE(flipped) << "the flip waits for the running injection";
  // This Admit starts while the flip waits; writer preference makes it wait too, and it records
  // whether it ran before the flip took effect.
  std::thread late([&] {
    ASSERT_FALSE(gate->Admit([&] {
      lateRanBeforeFlip = !flipped.load() && backend.Trusted();
      return base::Error();
    }));
  });
  EXPECT_TRUE(lateWaits.WaitOpen()) << "an injection arriving during the flip waits for it";
  leave.Open();
  injection.join();
  flip.join();
  late.join();
  EXPECT_TRUE(flipped);
  EXPECT_FALSE(lateRanBeforeFlip) << "an injection arriving during the flip waits for it";
  EXPECT_FALSE(backend.Trusted());
}

TEST_F(PermissionTest, TheAgentsGateLogsToTheStandardLog) {
  base::LogCapture capture;
  backend.setTrusted(false);
  auto gate = NewPermission(backend, [] { return base::Error(); },
                            []() -> base::Result<bool> { return true; });
  EXPECT_TRUE(gate->Refresh(false));
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"[PERMISSION] Accessibility granted (fresh check)"});
}

}  // namespace
}  // namespace kiv::input
