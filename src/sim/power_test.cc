/*
 * Tests Power and Console through their process-wide singletons, so every test shares one instance
 * of each. The fixture resets both before and after each test. It also restores State to the
 * default config afterwards, because one test turns the GUI session on.
 */
#include "sim/power.h"

#include <gtest/gtest.h>

#include "sim/state.h"

namespace kiv::sim {
namespace {

class SimPower : public ::testing::Test {
 protected:
  // Resetting on entry as well as on exit keeps a test from seeing state left by one that failed
  // or ran out of order.
  SimPower() {
    Power::Get().Reset();
    Console::Get().Reset();
  }
  ~SimPower() override {
    Power::Get().Reset();
    Console::Get().Reset();
    // Online and Current read State, so a changed config would leak into later tests.
    State::Get().Reset(DefaultConfig());
  }
};

TEST_F(SimPower, AssertionsAreHeldUntilReleasedOnceEach) {
  Power& power = Power::Get();
  const Power::Assertion active{kUserIsActive, "Kiv Remote Player", 255};
  const Power::Assertion awake{kPreventUserIdleDisplaySleep, "Kiv Remote Player", 255};
  uint32_t first = 0;
  uint32_t second = 0;
  // ASSERT stops the test here, so the ids used below are known to be real.
  ASSERT_EQ(power.Take(active, &first), 0);
  ASSERT_EQ(power.Take(awake, &second), 0);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  // Held lists the assertions in the order they were taken.
  EXPECT_EQ(power.Held(), (std::vector<Power::Assertion>{active, awake}));

  EXPECT_EQ(power.Release(first), 0);
  // An id counts only once: releasing it again answers the unknown-id status.
  EXPECT_EQ(power.Release(first), kBadArgument);
  EXPECT_EQ(power.Held(), (std::vector<Power::Assertion>{awake}));
  EXPECT_EQ(power.Release(second), 0);
  EXPECT_TRUE(power.Held().empty());
}

TEST_F(SimPower, ARefusedKindHoldsNothingUntilAllowedAgain) {
  Power& power = Power::Get();
  const Power::Assertion awake{kPreventUserIdleDisplaySleep, "Kiv Remote Player", 255};
  power.Refuse(kPreventUserIdleDisplaySleep, kBadArgument);
  uint32_t id = 0;
  EXPECT_EQ(power.Take(awake, &id), kBadArgument);
  // A refused Take must not write the id out parameter.
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(power.Held().empty());
  uint32_t other = 0;
  // The refusal applies to one kind; other kinds are still held normally.
  EXPECT_EQ(power.Take({kUserIsActive, "x", 255}, &other), 0);
  EXPECT_EQ(power.Release(other), 0);

  // A status of 0 lifts the refusal.
  power.Refuse(kPreventUserIdleDisplaySleep, 0);
  EXPECT_EQ(power.Take(awake, &id), 0);
  EXPECT_EQ(power.Release(id), 0);
}

TEST_F(SimPower, DisplaysAreOnlineAndAwakeUntilSwitched) {
  Power& power = Power::Get();
  const uint32_t main = State::Get().displays().MainID();
  EXPECT_TRUE(power.Online(main));
  EXPECT_FALSE(power.Asleep(main));
  // An id the display list lacks is offline even though offline_ never names it.
  EXPECT_FALSE(power.Online(main + 100)) << "a display the Mac lacks is offline";

  power.SetOnline(main, false);
  power.SetAsleep(main, true);
  EXPECT_FALSE(power.Online(main));
  EXPECT_TRUE(power.Asleep(main));
  // Reset clears both sets, so the display is online and awake again.
  power.Reset();
  EXPECT_TRUE(power.Online(main));
  EXPECT_FALSE(power.Asleep(main));
}

TEST_F(SimPower, TheConsoleDictionaryFollowsTheGuiSessionAndTheLock) {
  // The test expects the default config to have no GUI session.
  EXPECT_FALSE(Console::Get().Current().has_value()) << "no GUI session, no dictionary";

  Config config = DefaultConfig();
  config.GuiSession = true;
  State::Get().Reset(config);
  // Unlocked on the console, the dictionary holds only the on-console key, set to true.
  EXPECT_EQ(Console::Get().Current(), (Console::Dictionary{{kOnConsoleKey, true}}));

  Console::Get().SetLocked(true);
  Console::Get().SetOnConsole(false);
  EXPECT_EQ(Console::Get().Current(),
            (Console::Dictionary{{kOnConsoleKey, false}, {kScreenIsLockedKey, true}}));
  Console::Get().Reset();
  EXPECT_EQ(Console::Get().Current(), (Console::Dictionary{{kOnConsoleKey, true}}));
}

}  // namespace
}  // namespace kiv::sim
