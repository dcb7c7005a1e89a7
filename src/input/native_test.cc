#include "input/native.h"

#include <gtest/gtest.h>

#include "sim/input_events.h"
#include "sim/state.h"

namespace kiv::input {
namespace {

class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ResetInputSim();
    sim::State::Get().Reset();
  }
  void TearDown() override {
    sim::ResetInputSim();
    sim::State::Get().Reset();
  }
};

TEST_F(NativeTest, EveryPostedEventCarriesTheAgentsTag) {
  ASSERT_EQ(kiv_in_mouse(5, 0, 0, 0, 10, 20), 0);
  ASSERT_EQ(kiv_in_scroll(1, 3, -4, 0), 0);
  ASSERT_EQ(kiv_in_key(0, 1, 0, 0), 0);
  const uint16_t units[] = {'h', 'i'};
  ASSERT_EQ(kiv_in_text(units, 2), 0);
  auto events = sim::PostedInputEvents();
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) {
    EXPECT_EQ(e.SourceUserData, 0x4B524D54);
    EXPECT_TRUE(e.HasSource);
  }
}

TEST_F(NativeTest, MouseEventsCarryEveryField) {
  ASSERT_EQ(kiv_in_mouse(1, 0, 0, 0x20002, 100.5, 200.5), 0);
  ASSERT_EQ(kiv_in_mouse(25, 2, 2, 0, 1.5, 2.5), 0);
  auto events = sim::PostedInputEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, sim::InputEventKind::kMouse);
  EXPECT_EQ(events[0].Type, 1);
  EXPECT_EQ(events[0].Button, 0);
  EXPECT_EQ(events[0].ClickState, 0) << "clicks 0 leaves the default";
  EXPECT_EQ(events[0].Flags, 0x20002u);
  EXPECT_DOUBLE_EQ(events[0].X, 100.5);
  EXPECT_DOUBLE_EQ(events[0].Y, 200.5);
  EXPECT_EQ(events[1].Type, 25);
  EXPECT_EQ(events[1].Button, 2);
  EXPECT_EQ(events[1].ClickState, 2);
  double x = 0;
  double y = 0;
  kiv_in_cursor(&x, &y);
  EXPECT_DOUBLE_EQ(x, 1.5);
  EXPECT_DOUBLE_EQ(y, 2.5);
}

TEST_F(NativeTest, ScrollEventsInPixelsAreContinuous) {
  ASSERT_EQ(kiv_in_scroll(1, 7, -3, 0x10000), 0);
  ASSERT_EQ(kiv_in_scroll(0, -2, 0, 0), 0);
  auto events = sim::PostedInputEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, sim::kEventScrollWheel);
  EXPECT_TRUE(events[0].Pixels);
  EXPECT_EQ(events[0].Wheel1, 7);
  EXPECT_EQ(events[0].Wheel2, -3);
  EXPECT_EQ(events[0].Continuous, 1);
  EXPECT_EQ(events[0].Flags, 0x10000u);
  EXPECT_FALSE(events[1].Pixels);
  EXPECT_EQ(events[1].Wheel1, -2);
  EXPECT_EQ(events[1].Continuous, 0);
}

TEST_F(NativeTest, KeyAndFlagsChangedEvents) {
  ASSERT_EQ(kiv_in_key(56, 1, 1, 0x20002), 0);
  ASSERT_EQ(kiv_in_key(0, 0, 0, 0), 0);
  auto events = sim::PostedInputEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, sim::kEventFlagsChanged);
  EXPECT_EQ(events[0].KeyCode, 56);
  EXPECT_TRUE(events[0].Down);
  EXPECT_EQ(events[0].Flags, 0x20002u);
  EXPECT_EQ(events[1].Type, sim::kEventKeyUp);
  EXPECT_FALSE(events[1].Down);
}

TEST_F(NativeTest, TextIsPostedWithFlagsZeroWhileAModifierIsHeld) {
  ASSERT_EQ(kiv_in_key(56, 1, 1, 0x20002), 0);
  sim::ClearPostedInputEvents();
  const uint16_t units[] = {0xD83D, 0xDE00};
  ASSERT_EQ(kiv_in_text(units, 2), 0);
  auto events = sim::PostedInputEvents();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Flags, 0u);
    EXPECT_EQ(e.KeyCode, 0);
    EXPECT_EQ(e.Units, (std::vector<uint16_t>{0xD83D, 0xDE00}));
  }
  EXPECT_TRUE(events[0].Down);
  EXPECT_FALSE(events[1].Down);
}

TEST_F(NativeTest, CreationFailuresGiveMinusOne) {
  sim::FailEventCreations(0, 1);
  EXPECT_EQ(kiv_in_mouse(5, 0, 0, 0, 1, 1), -1);
  sim::FailEventCreations(1, 1);
  const uint16_t unit = 'a';
  EXPECT_EQ(kiv_in_text(&unit, 1), -1) << "the key-up cannot be created";
  EXPECT_EQ(sim::PostedInputEvents().size(), 1u);
  EXPECT_EQ(kiv_in_key(0, 1, 0, 0), 0);
}

TEST_F(NativeTest, CapsLockThroughTheHidSystemOrTheCapsLockKey) {
  EXPECT_EQ(kiv_in_caps(), 0);
  ASSERT_EQ(kiv_in_set_caps(1), 0);
  EXPECT_NE(kiv_in_caps(), 0);
  EXPECT_EQ(sim::HidCapsLockCalls(), 1);
  EXPECT_TRUE(sim::PostedInputEvents().empty());

  sim::SetHidSystemAvailable(false);
  ASSERT_EQ(kiv_in_set_caps(0), 0);
  EXPECT_EQ(kiv_in_caps(), 0);
  ASSERT_EQ(kiv_in_set_caps(1), 0);
  EXPECT_NE(kiv_in_caps(), 0);
  auto events = sim::PostedInputEvents();
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(events[i].Type, sim::kEventFlagsChanged);
    EXPECT_EQ(events[i].KeyCode, 57);
    EXPECT_EQ(events[i].Flags, 0x10000u);
    EXPECT_EQ(events[i].SourceUserData, 0x4B524D54);
  }
  EXPECT_TRUE(events[2].Down);
  EXPECT_FALSE(events[3].Down);

  sim::FailEventCreations(0, 1);
  EXPECT_EQ(kiv_in_set_caps(0), -1);
}

TEST_F(NativeTest, DoubleClickIntervalFallsBackOutsideItsRange) {
  struct Case {
    sim::PreferenceValue pref;
    double want;
  } cases[] = {
      {std::nullopt, 0.5},
      {0.8, 0.8},
      {5.0, 5.0},
      {7.0, 0.5},
      {-1.0, 0.5},
      {0.0, 0.5},
      {std::string("fast"), 0.5},
  };
  for (const Case& c : cases) {
    sim::SetDoubleClickThresholdPreference(c.pref);
    EXPECT_DOUBLE_EQ(kiv_in_double_click_interval(), c.want);
  }
}

TEST_F(NativeTest, PixelsPerLineFallsBackToTen) {
  EXPECT_DOUBLE_EQ(kiv_in_pixels_per_line(), 10);
  sim::SetPixelsPerLine(12);
  EXPECT_DOUBLE_EQ(kiv_in_pixels_per_line(), 12);
  sim::SetPixelsPerLine(0);
  EXPECT_DOUBLE_EQ(kiv_in_pixels_per_line(), 10);
}

TEST_F(NativeTest, CursorIsZeroWhenNoEventCanBeCreated) {
  sim::SetCursorLocation(30, 40);
  sim::FailEventCreations(0, 1);
  double x = 1;
  double y = 1;
  kiv_in_cursor(&x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  kiv_in_cursor(&x, &y);
  EXPECT_EQ(x, 30);
  EXPECT_EQ(y, 40);
}

TEST_F(NativeTest, TrustFollowsTheSimulatedPermission) {
  EXPECT_NE(kiv_in_trusted(), 0);
  sim::State::Get().permissions().SetAccessibility(false);
  EXPECT_EQ(kiv_in_trusted(), 0);
  EXPECT_EQ(kiv_in_request(), 0);
  EXPECT_EQ(sim::AccessPrompts(), 1);
}

TEST_F(NativeTest, UnlockedNeedsTheConsoleAndNoLock) {
  EXPECT_NE(kiv_in_unlocked(), 0);
  struct Case {
    std::optional<sim::SessionDictionary> session;
    int want;
  } cases[] = {
      {std::nullopt, 0},
      {sim::SessionDictionary{true, std::nullopt}, 1},
      {sim::SessionDictionary{true, true}, 0},
      {sim::SessionDictionary{false, false}, 0},
      {sim::SessionDictionary{std::nullopt, false}, 0},
  };
  for (const Case& c : cases) {
    sim::SetSessionDictionary(c.session);
    EXPECT_EQ(kiv_in_unlocked(), c.want);
  }
}

}  // namespace
}  // namespace kiv::input
