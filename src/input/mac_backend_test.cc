#include "input/mac_backend.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "input/engine.h"
#include "sim/input_events.h"
#include "sim/state.h"

namespace kiv::input {
namespace {

using namespace std::chrono_literals;

Event Move(int32_t x, int32_t y) {
  Event e;
  e.Mouse = true;
  e.Flags = 0xC001;
  e.X = x;
  e.Y = y;
  return e;
}

Event Button(PointerButton b, bool down) {
  Event e;
  e.Mouse = true;
  e.Flags = down ? ButtonDownFlag(b) : ButtonUpFlag(b);
  e.Data = ButtonData(b);
  return e;
}

Event Wheel(uint32_t flag, int16_t delta) {
  Event e;
  e.Mouse = true;
  e.Flags = flag;
  e.Data = static_cast<uint32_t>(static_cast<int32_t>(delta));
  return e;
}

Event Kbd(uint16_t vk, uint16_t scan, uint32_t flags) {
  Event e;
  e.VK = vk;
  e.Scan = scan;
  e.Flags = flags;
  return e;
}

std::vector<Event> Units(const std::vector<uint16_t>& units) {
  std::vector<Event> batch;
  for (uint16_t u : units) {
    batch.push_back(Kbd(0, u, 0x4));
    batch.push_back(Kbd(0, u, 0x6));
  }
  return batch;
}

class MacBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ResetInputSim();
    sim::State::Get().Reset();
    backend = std::make_unique<MacBackend>(NewNativePoster(), clock);
    backend->SetDisplay(1280, 800, 0, 0, 1);
  }
  void TearDown() override {
    sim::ResetInputSim();
    sim::State::Get().Reset();
  }

  // The normalised coordinate of pixel p of an extent.
  static int32_t N(int32_t p, int32_t extent) { return *Normalize(p, 0, extent); }

  SendResult Send(const std::vector<Event>& events) { return backend->Send(events); }

  std::vector<sim::InputEvent> Posted() { return sim::PostedInputEvents(); }

  base::FakeClock clock;
  std::unique_ptr<MacBackend> backend;
};

TEST_F(MacBackendTest, MovesLandOnTheMiddleOfThePixelInPoints) {
  backend->SetDisplay(1920, 1080, 100, 50, 2);
  ASSERT_FALSE(Send({Move(65535, 0)}).Err);
  ASSERT_FALSE(Send({Move(N(960, 1920), N(1079, 1080))}).Err);
  auto events = Posted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, 5);
  EXPECT_DOUBLE_EQ(events[0].X, 100 + 1919.5 / 2) << "X 65535 lands on pixel 1919";
  EXPECT_DOUBLE_EQ(events[0].Y, 50 + 0.5 / 2);
  EXPECT_DOUBLE_EQ(events[1].X, 100 + 960.5 / 2);
  EXPECT_DOUBLE_EQ(events[1].Y, 50 + 1079.5 / 2);
  EXPECT_EQ(events[1].SourceUserData, 0x4B524D54);
}

TEST_F(MacBackendTest, NothingIsPostedWithoutCaptureOrTrust) {
  backend->SetDisplay(0, 0, 0, 0, 1);
  SendResult r = Send({Kbd(65, 0x1E, 0), Move(1, 1)});
  EXPECT_EQ(r.Count, 1);
  EXPECT_TRUE(r.Err.Is(ErrCaptureNotReady()));
  EXPECT_TRUE(backend->Desktop().error().Is(ErrCaptureNotReady()));

  sim::ClearPostedInputEvents();
  backend->setTrusted(false);
  r = Send({Kbd(65, 0x1E, 0)});
  EXPECT_EQ(r.Count, 0);
  EXPECT_TRUE(r.Err.Is(ErrAccessibilityMissing()));
  EXPECT_EQ(r.Err.Text(), "input: Accessibility permission missing on the Mac");
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(Send({}).Count, 0);
}

TEST_F(MacBackendTest, TrustStartsFromTheSystem) {
  sim::State::Get().permissions().SetAccessibility(false);
  MacBackend untrusted(NewNativePoster(), clock);
  EXPECT_FALSE(untrusted.Trusted());
  EXPECT_TRUE(backend->Trusted());
}

TEST_F(MacBackendTest, DoubleClickNeedsSameButtonTimeAndPlace) {
  struct Case {
    base::Duration gap;
    int32_t dx;  // points between the two presses
    PointerButton second;
    int64_t want;
  } cases[] = {
      {300ms, 3, 1, 2}, {300ms, 4, 1, 2},  {300ms, 5, 1, 1},
      {500ms, 0, 1, 2}, {501ms, 0, 1, 1}, {300ms, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    sim::SetDoubleClickThresholdPreference(0.5);
    ASSERT_FALSE(Send({Move(N(100, 1280), N(100, 800)), Button(1, true), Button(1, false)}).Err);
    clock.Advance(c.gap);
    ASSERT_FALSE(Send({Move(N(100 + c.dx, 1280), N(100, 800)), Button(c.second, true),
                       Button(c.second, false)})
                     .Err);
    auto events = Posted();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[1].ClickState, 1);
    EXPECT_EQ(events[4].ClickState, c.want) << "gap and distance " << c.dx;
    EXPECT_EQ(events[5].ClickState, c.want) << "the release counts as its press";
    EXPECT_DOUBLE_EQ(events[4].X, 100.5 + c.dx);
  }
}

TEST_F(MacBackendTest, TripleClickCountsOnAndButtonTypesFollowTheButton) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(Send({Move(N(10, 1280), N(10, 800)), Button(1, true), Button(1, false)}).Err);
    clock.Advance(100ms);
  }
  EXPECT_EQ(Posted()[7].ClickState, 3);
  sim::ClearPostedInputEvents();
  ASSERT_FALSE(Send({Button(2, true), Button(2, false), Button(3, true), Button(3, false),
                     Button(5, true), Button(5, false)})
                   .Err);
  auto events = Posted();
  std::vector<std::pair<int, int>> types;
  for (const auto& e : events) types.emplace_back(e.Type, e.Button);
  std::vector<std::pair<int, int>> want = {{3, 1}, {4, 1}, {25, 2}, {26, 2}, {25, 4}, {26, 4}};
  EXPECT_EQ(types, want);
}

TEST_F(MacBackendTest, ButtonWithoutAMoveBeforeItUsesThePointersLocation) {
  ASSERT_FALSE(Send({Move(N(10, 1280), N(10, 800))}).Err);
  sim::SetCursorLocation(300, 200);
  ASSERT_FALSE(Send({Button(1, true)}).Err);
  auto events = Posted();
  EXPECT_DOUBLE_EQ(events[1].X, 300);
  EXPECT_DOUBLE_EQ(events[1].Y, 200);
  ASSERT_FALSE(Send({Kbd(16, 0x2A, 0), Button(1, false)}).Err);
  EXPECT_DOUBLE_EQ(Posted().back().X, 300) << "a key between move and button breaks the pair";
}

TEST_F(MacBackendTest, MovesWhileAButtonIsHeldAreDrags) {
  ASSERT_FALSE(Send({Move(1, 1), Button(1, true), Move(100, 100), Button(1, false)}).Err);
  ASSERT_FALSE(Send({Button(2, true), Move(200, 200), Button(2, false)}).Err);
  ASSERT_FALSE(Send({Button(4, true), Move(300, 300), Button(4, false), Move(400, 400)}).Err);
  std::vector<std::pair<int, int>> moves;
  for (const auto& e : Posted()) {
    if (e.Type == 5 || e.Type == 6 || e.Type == 7 || e.Type == 27) {
      moves.emplace_back(e.Type, e.Button);
    }
  }
  std::vector<std::pair<int, int>> want = {{5, 0}, {6, 0}, {7, 1}, {27, 3}, {5, 0}};
  EXPECT_EQ(moves, want);
}

TEST_F(MacBackendTest, AFailedPressIsNotRememberedAsHeld) {
  sim::FailEventCreations(1, 1);
  SendResult r = Send({Move(1, 1), Button(1, true), Move(5, 5)});
  EXPECT_EQ(r.Count, 1);
  EXPECT_TRUE(r.Err.Is(ErrEventNotCreated()));
  ASSERT_FALSE(Send({Move(9, 9)}).Err);
  EXPECT_EQ(Posted().back().Type, 5) << "no drag: the press never reached the Mac";
}

TEST_F(MacBackendTest, WheelScrollsInLinesOrCarriedPixels) {
  sim::SetPixelsPerLine(10);
  ASSERT_FALSE(Send({Wheel(kMouseWheel, 120)}).Err);
  ASSERT_FALSE(Send({Wheel(kMouseHWheel, 120)}).Err);
  ASSERT_FALSE(Send({Wheel(kMouseWheel, 60)}).Err);
  ASSERT_FALSE(Send({Wheel(kMouseWheel, 20), Wheel(kMouseWheel, 20), Wheel(kMouseWheel, 20)}).Err);
  ASSERT_FALSE(Send({Wheel(kMouseWheel, -240)}).Err);
  auto events = Posted();
  struct Want {
    bool pixels;
    int32_t v, h;
  } want[] = {{false, 2, 0}, {false, 0, -2}, {true, 10, 0}, {true, 3, 0},
              {true, 3, 0},  {true, 4, 0},   {false, -4, 0}};
  ASSERT_EQ(events.size(), std::size(want));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Type, sim::kEventScrollWheel);
    EXPECT_EQ(events[i].Pixels, want[i].pixels) << i;
    EXPECT_EQ(events[i].Wheel1, want[i].v) << i;
    EXPECT_EQ(events[i].Wheel2, want[i].h) << i;
  }
}

TEST_F(MacBackendTest, FailedPixelScrollKeepsItsFraction) {
  ASSERT_FALSE(Send({Wheel(kMouseWheel, 20)}).Err);  // 3 px posted, 1/3 carried
  sim::FailEventCreations(0, 1);
  EXPECT_TRUE(Send({Wheel(kMouseWheel, 20)}).Err);
  ASSERT_FALSE(Send({Wheel(kMouseWheel, 20)}).Err);
  ASSERT_FALSE(Send({Wheel(kMouseWheel, 20)}).Err);
  auto events = Posted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].Wheel1, 3);
  EXPECT_EQ(events[2].Wheel1, 4);
}

TEST_F(MacBackendTest, TextIsTypedInChunksThatKeepSurrogatePairs) {
  std::vector<uint16_t> plain(25, 'x');
  ASSERT_EQ(Send(Units(plain)).Count, 50);
  std::vector<uint16_t> paired(19, 'y');
  paired.push_back(0xD83D);
  paired.push_back(0xDE00);
  paired.resize(25, 'z');
  ASSERT_EQ(Send(Units(paired)).Count, 50);
  std::vector<size_t> sizes;
  for (const auto& e : Posted()) {
    if (e.Down) sizes.push_back(e.Units.size());
    EXPECT_EQ(e.Flags, 0u);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 5, 19, 6}));
  EXPECT_EQ(Posted()[6].Units.front(), 0xD83D) << "the pair starts the last chunk";
}

TEST_F(MacBackendTest, ATextRunEndsAtTheFirstOtherEvent) {
  std::vector<Event> batch = Units({'a', 'b'});
  batch.push_back(Kbd(65, 0x1E, 0));
  std::vector<Event> more = Units({'c'});
  batch.insert(batch.end(), more.begin(), more.end());
  ASSERT_EQ(Send(batch).Count, 7);
  auto events = Posted();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].Units, (std::vector<uint16_t>{'a', 'b'}));
  EXPECT_EQ(events[2].KeyCode, 0);  // the A key
  EXPECT_EQ(events[3].Units, (std::vector<uint16_t>{'c'}));

  sim::FailEventCreations(0, 1);
  SendResult r = Send(Units({'d', 'e'}));
  EXPECT_EQ(r.Count, 0);
  EXPECT_EQ(r.Err.Text(), "input: text: input: CGEvent could not be created");
  EXPECT_TRUE(r.Err.Is(ErrEventNotCreated()));
}

TEST_F(MacBackendTest, KeysUseScanCodesFirstAndModifierFlags) {
  ASSERT_FALSE(Send({Kbd(65, 0x10, 0), Kbd(65, 0x10, 2)}).Err);
  ASSERT_FALSE(Send({Kbd(65, 0x10, 1), Kbd(65, 0x10, 3)}).Err);
  ASSERT_FALSE(Send({Kbd(16, 0x36, 0), Kbd(65, 0x1E, 0), Kbd(65, 0x1E, 2), Kbd(16, 0x36, 2)}).Err);
  ASSERT_FALSE(Send({Kbd(37, 0x4B, 1)}).Err);
  auto events = Posted();
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[0].KeyCode, 12) << "the key at the Q position";
  EXPECT_EQ(events[2].KeyCode, 0) << "extended: the character table";
  EXPECT_EQ(events[4].KeyCode, 60);
  EXPECT_EQ(events[4].Type, sim::kEventFlagsChanged);
  EXPECT_EQ(events[4].Flags, 0x20004u);
  EXPECT_EQ(events[5].Flags, 0x20004u) << "A is typed with right Shift held";
  EXPECT_EQ(events[5].Type, sim::kEventKeyDown);
  EXPECT_EQ(events[7].KeyCode, 60);
  EXPECT_FALSE(events[7].Down);
  EXPECT_EQ(events[7].Flags, 0u) << "the release no longer counts the Shift";
  EXPECT_EQ(events[8].KeyCode, 123);
  EXPECT_EQ(events[8].Flags, 0xA00000u);
}

TEST_F(MacBackendTest, AReleaseUsesTheCodeItsPressWasPostedWith) {
  ASSERT_FALSE(Send({Kbd(65, 0x10, 0)}).Err);
  ASSERT_FALSE(Send({Kbd(65, 0x1E, 2)}).Err);
  auto events = Posted();
  EXPECT_EQ(events[1].KeyCode, 12);
}

TEST_F(MacBackendTest, UnmappedKeysAreReportedOnceAndNumLockNever) {
  std::vector<uint16_t> reported;
  backend->SetUnmapped([&](uint16_t vk) { reported.push_back(vk); });
  SendResult r = Send({Kbd(144, 0x45, 1), Kbd(144, 0x45, 3), Kbd(250, 0, 0), Kbd(250, 0, 2),
                       Kbd(250, 0, 0)});
  EXPECT_EQ(r.Count, 5);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(reported, std::vector<uint16_t>{250});
}

TEST_F(MacBackendTest, CapsLockTogglesFromTheStateItSetItself) {
  ASSERT_FALSE(Send({Kbd(20, 0x3A, 0), Kbd(20, 0x3A, 2)}).Err);
  EXPECT_TRUE(sim::CapsLockState());
  // The system has not caught up yet; the backend trusts what it set.
  sim::SetCapsLockState(false);
  clock.Advance(200ms);
  EXPECT_TRUE(backend->Locks()->CapsLock);
  ASSERT_FALSE(Send({Kbd(20, 0x3A, 0), Kbd(20, 0x3A, 2)}).Err);
  EXPECT_FALSE(sim::CapsLockState());
  EXPECT_EQ(sim::HidCapsLockCalls(), 2);
  EXPECT_TRUE(Posted().empty()) << "caps lock is a lock state, not a key event";

  clock.Advance(600ms);
  sim::SetCapsLockState(true);
  EXPECT_TRUE(backend->Locks()->CapsLock) << "after 500 ms the system's state counts";
  EXPECT_FALSE(backend->Locks()->NumLock);
  ASSERT_FALSE(Send({Kbd(65, 0x1E, 0)}).Err);
  EXPECT_EQ(Posted().back().Flags, 0x10000u);
}

TEST_F(MacBackendTest, AHeldCapsLockTogglesOnce) {
  ASSERT_FALSE(Send({Kbd(20, 0x3A, 0), Kbd(20, 0x3A, 0), Kbd(20, 0x3A, 0)}).Err);
  EXPECT_EQ(sim::HidCapsLockCalls(), 1);
  ASSERT_FALSE(Send({Kbd(20, 0x3A, 2), Kbd(20, 0x3A, 0)}).Err);
  EXPECT_EQ(sim::HidCapsLockCalls(), 2);
}

}  // namespace
}  // namespace kiv::input
