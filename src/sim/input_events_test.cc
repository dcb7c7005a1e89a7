/*
 * Tests the simulated input-event layer: creating events and sources, posting them into a record
 * that tests read back, scripted creation failures, and the caps-lock and HID flag state. Also
 * checks the reset that brings every setting back to its default.
 */
#include "sim/input_events.h"

#include <gtest/gtest.h>

namespace kiv::sim {
namespace {

class InputEventsTest : public ::testing::Test {
 protected:
  // Resetting before and after each test keeps one test's settings, such as pending creation
  // failures or a removed session dictionary, out of the next test, since the simulator's state is
  // shared by the whole process.
  void SetUp() override { ResetInputSim(); }
  void TearDown() override { ResetInputSim(); }
};

TEST_F(InputEventsTest, PostedEventsAreRecordedWithTheirSourceAndFields) {
  auto source = CreateEventSource();
  ASSERT_TRUE(source);
  source->UserData = 77;
  auto click = CreateMouseEvent(source.get(), 1, 12.5, 7, 0);
  ASSERT_TRUE(click);
  click->SetIntegerField(kFieldMouseClickState, 2);
  click->Flags = 0x100008;
  PostEvent(*click);
  // A null source and false as the last argument give a key-up with no source. The record shows it
  // with HasSource false and SourceUserData 0.
  auto key = CreateKeyboardEvent(nullptr, 36, false);
  PostEvent(*key);

  auto posted = PostedInputEvents();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].Kind, InputEventKind::kMouse);
  EXPECT_TRUE(posted[0].HasSource);
  EXPECT_EQ(posted[0].SourceUserData, 77);
  EXPECT_EQ(posted[0].ClickState, 2);
  EXPECT_EQ(posted[0].Flags, 0x100008u);
  EXPECT_EQ(posted[1].Type, kEventKeyUp);
  EXPECT_FALSE(posted[1].HasSource);
  EXPECT_EQ(posted[1].SourceUserData, 0);

  // Posting the click at x 12.5 moved the simulated pointer, so a new event made with no source
  // reports that location.
  auto where = CreateEvent(nullptr);
  EXPECT_DOUBLE_EQ(where->X, 12.5) << "a posted mouse event moves the pointer";
  ClearPostedInputEvents();
  EXPECT_TRUE(PostedInputEvents().empty());
}

TEST_F(InputEventsTest, CreationFailsAfterTheGivenNumberOfSuccesses) {
  // After FailEventCreations(2, 2) the next two creations succeed, the two after them fail, and
  // later ones succeed again, whatever kind of event is made. Source creation is failed by its own
  // switch.
  FailEventCreations(2, 2);
  EXPECT_TRUE(CreateKeyboardEvent(nullptr, 0, true));
  EXPECT_TRUE(CreateScrollWheelEvent(nullptr, true, 2, 1, 1, 0));
  EXPECT_FALSE(CreateMouseEvent(nullptr, 5, 0, 0, 0));
  EXPECT_FALSE(CreateEvent(nullptr));
  EXPECT_TRUE(CreateKeyboardEvent(nullptr, 0, true));
  FailEventSourceCreation(true);
  EXPECT_FALSE(CreateEventSource());
}

TEST_F(InputEventsTest, TheCapsLockKeySetsTheLockFromItsFlags) {
  auto on = CreateKeyboardEvent(nullptr, 57, true);
  on->Type = kEventFlagsChanged;
  on->Flags = 0x10000;
  PostEvent(*on);
  EXPECT_TRUE(CapsLockState());
  EXPECT_EQ(HidFlagsState(), 0x10000u);
  auto plain = CreateKeyboardEvent(nullptr, 57, true);  // a key-down, not flags-changed
  PostEvent(*plain);
  EXPECT_TRUE(CapsLockState());

  // Two calls are made here, but HidCapsLockCalls reports 1: the call made while the HID system is
  // unavailable is not counted and leaves the lock on.
  SetHidSystemAvailable(false);
  EXPECT_FALSE(HidSetCapsLock(false));
  EXPECT_TRUE(CapsLockState());
  SetHidSystemAvailable(true);
  EXPECT_TRUE(HidSetCapsLock(false));
  EXPECT_EQ(HidFlagsState(), 0u);
  EXPECT_EQ(HidCapsLockCalls(), 1);
}

TEST_F(InputEventsTest, ResetRestoresTheDefaults) {
  SetCapsLockState(true);
  SetPixelsPerLine(3);
  SetDoubleClickThresholdPreference(1.0);
  SetSessionDictionary(std::nullopt);
  RecordAccessPrompt();
  ResetInputSim();
  EXPECT_FALSE(CapsLockState());
  auto source = CreateEventSource();
  EXPECT_DOUBLE_EQ(PixelsPerLine(*source), 10);
  EXPECT_FALSE(DoubleClickThresholdPreference());
  auto session = CurrentSessionDictionary();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->OnConsole, true);
  EXPECT_EQ(session->ScreenIsLocked, false);
  EXPECT_EQ(AccessPrompts(), 0);
}

}  // namespace
}  // namespace kiv::sim
