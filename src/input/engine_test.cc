/*
 * Drives Engine, Hub, Normalize and SendAIMouse against a fake backend that records every batch it
 * receives and can be told to inject fewer events and fail. The shared fixture gives two
 * controllers on one hub, so tests can check how one controller's holds change the events the
 * other produces. The tests also cover validation, position maths, release order and error
 * wrapping.
 */
#include "input/engine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::input {
namespace {

using base::Error;

// A backend that records every batch and injects as many events as told.
class FakeBackend : public Backend {
 public:
  // A set desktopErr is returned instead of the desktop, letting tests fail the position lookup.
  base::Result<input::Desktop> Desktop() override {
    if (desktopErr) return desktopErr;
    return desktop;
  }
  base::Result<LockStates> Locks() override { return locks; }
  // While failNext is positive, each call reports injectOnFailure events taken along with failure;
  // otherwise it takes every event and reports no error.
  SendResult Send(const std::vector<Event>& events) override {
    batches.push_back(events);
    if (failNext > 0) {
      --failNext;
      return {injectOnFailure, failure};
    }
    return {static_cast<int>(events.size()), {}};
  }

  // Flattens the recorded batches into one sequence, for comparing whole event streams.
  std::vector<Event> All() const {
    std::vector<Event> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

  // The default desktop is 1920 by 1080 at the origin, matching the areas the tests set.
  input::Desktop desktop{0, 0, 1920, 1080};
  Error desktopErr;
  LockStates locks;
  std::vector<std::vector<Event>> batches;
  int failNext = 0;
  int injectOnFailure = 0;
  Error failure = Error("backend broke");
};

// Action and button are cast unchecked from plain ints, so tests can build out-of-range values
// such as action 3 or button 6.
proto::Pointer Ptr(int action, int button, int32_t x, int32_t y, uint8_t buttons = 0) {
  proto::Pointer p;
  p.Action = static_cast<proto::PointerAction>(action);
  p.Button = static_cast<proto::PointerButton>(button);
  p.X = x;
  p.Y = y;
  p.Buttons = buttons;
  return p;
}

Event Kbd(uint16_t vk, uint16_t scan, uint32_t flags) {
  Event e;
  e.VK = vk;
  e.Scan = scan;
  e.Flags = flags;
  return e;
}

Event Mouse(uint32_t flags, uint32_t data = 0) {
  Event e;
  e.Mouse = true;
  e.Flags = flags;
  e.Data = data;
  return e;
}

// Two controllers over the same hub and backend, both with a 0 x 0 area until a test sets one.
class EngineTest : public ::testing::Test {
 protected:
  FakeBackend backend;
  Hub hub{backend};
  std::shared_ptr<Engine> a = hub.Controller();
  std::shared_ptr<Engine> b = hub.Controller();
};

TEST(NormalizeTest, MiddleOfEachPixelsShare) {
  struct Case {
    int32_t value, origin, extent, want;
  } cases[] = {
      {0, 0, 1920, 17},       {960, 0, 1920, 32785}, {1919, 0, 1920, 65518},
      {0, 0, 1, 32767},       {12345, 0, 65536, 12345}, {65535, 0, 65536, 65535},
      {-1280, -1280, 1280, 25}, {100, 100, 1920, 17},
  };
  // Worked values: 960 of 1920 gives lo 32768 and hi 32803, so 32785. With 65536 pixels each pixel
  // maps to itself. A negative origin counts from the origin, so -1280 on 1280 pixels is pixel 0
  // and gives 25.
  for (const Case& c : cases) {
    auto got = Normalize(c.value, c.origin, c.extent);
    ASSERT_TRUE(got.ok()) << c.value << "/" << c.extent;
    EXPECT_EQ(*got, c.want) << c.value << "/" << c.extent;
  }
}

// Extents 0 and 65537 lie outside 1..65536, and the position must lie in [origin, origin +
// extent).
TEST(NormalizeTest, RefusesBadExtentsAndOutsidePositions) {
  EXPECT_EQ(Normalize(0, 0, 0).error().Text(), "input: invalid virtual desktop extent");
  EXPECT_EQ(Normalize(0, 0, 65537).error().Text(), "input: invalid virtual desktop extent");
  EXPECT_EQ(Normalize(1920, 0, 1920).error().Text(), "input: position outside virtual desktop");
  EXPECT_EQ(Normalize(-1, 0, 1920).error().Text(), "input: position outside virtual desktop");
}

// The area is set, so the pointer cases can fail only on validation.
TEST_F(EngineTest, ValidatesKeysTextsAndPointers) {
  a->SetArea(0, 0, 1920, 1080);
  struct Case {
    proto::Message msg;
    std::string want;  // empty: accepted
  } cases[] = {
      {proto::Key{6, 0, true, false}, "input: invalid virtual key"},
      {proto::Key{255, 0, true, false}, "input: invalid virtual key"},
      {proto::Key{7, 0, true, false}, ""},
      {proto::Key{254, 0, true, false}, ""},
      {proto::Text{std::string(4096, 'a')}, ""},
      {proto::Text{std::string(4097, 'a')}, "input: invalid text"},
      {proto::Text{"ab\xff"}, "input: invalid text"},
      {Ptr(0, 1, 5, 5), "input: invalid pointer"},
      {Ptr(1, 0, 5, 5), "input: invalid pointer"},
      {Ptr(1, 6, 5, 5), "input: invalid pointer"},
      {Ptr(3, 1, 5, 5), "input: invalid pointer"},
      {Ptr(2, 5, 5, 5, 31), ""},
  };
  // The last case releases button 5, which is not held; that release is dropped and only the move
  // goes out, so it counts as accepted while button 6 is refused.
  for (const Case& c : cases) {
    Error err = a->Handle(c.msg);
    EXPECT_EQ(err.Text(), c.want);
  }
  // Keys 7 and 254 were pressed and never released, so Reset has holds to send.
  ASSERT_TRUE(!a->Reset());
}

TEST_F(EngineTest, OtherMessagesAreUnsupported) {
  // Ping has no batch builder, so nothing reaches the backend.
  EXPECT_EQ(a->Handle(proto::Ping{}).Text(), "input: unsupported message Ping");
  EXPECT_TRUE(backend.batches.empty());
}

TEST_F(EngineTest, KeyEventsCarryCodesAndFlags) {
  ASSERT_FALSE(a->Handle(proto::Key{65, 0x1E, true, false}));
  ASSERT_FALSE(a->Handle(proto::Key{65, 0x1E, false, false}));
  ASSERT_FALSE(a->Handle(proto::Key{39, 0x4D, true, true}));
  ASSERT_FALSE(a->Handle(proto::Key{39, 0x4D, false, true}));
  // The sent events keep the message's scan codes even though the hold identities ignore them.
  std::vector<Event> want = {Kbd(65, 0x1E, 0), Kbd(65, 0x1E, kKeyUp), Kbd(39, 0x4D, kKeyExtended),
                             Kbd(39, 0x4D, kKeyExtended | kKeyUp)};
  EXPECT_EQ(backend.All(), want);
}

TEST_F(EngineTest, TextBecomesUnicodeUnitsAndSurrogatePairs) {
  ASSERT_FALSE(a->Handle(proto::Text{"\xF0\x9F\x98\x80"}));  // U+1F600
  // Flags 0x4 mark a Unicode press and 0x6 its release; each half of the pair is typed as its own
  // unit.
  std::vector<Event> want = {Kbd(0, 0xD83D, 0x4), Kbd(0, 0xD83D, 0x6), Kbd(0, 0xDE00, 0x4),
                             Kbd(0, 0xDE00, 0x6)};
  EXPECT_EQ(backend.All(), want);
  // Empty text builds no events, so the backend sees no second batch.
  ASSERT_FALSE(a->Handle(proto::Text{""}));
  EXPECT_EQ(backend.batches.size(), 1u);
}

TEST_F(EngineTest, PointerNeedsCaptureButKeysDoNot) {
  // With no area set, a pointer or wheel fails with ErrCaptureNotReady, while keys and text still
  // go through.
  Error err = a->Handle(Ptr(0, 0, 10, 10));
  EXPECT_TRUE(err.Is(ErrCaptureNotReady()));
  EXPECT_EQ(err.Text(), "input: capture is not ready");
  EXPECT_TRUE(a->Handle(proto::Wheel{10, 10, 0, 120}).Is(ErrCaptureNotReady()));
  EXPECT_FALSE(a->Handle(proto::Key{65, 0, true, false}));
  EXPECT_FALSE(a->Handle(proto::Text{"x"}));
}

TEST_F(EngineTest, ReleaseStillReachesTheMacWhenThePictureIsGone) {
  a->SetArea(0, 0, 1920, 1080);
  ASSERT_FALSE(a->Handle(Ptr(1, 1, 960, 540)));
  // Clearing the area removes the position, but the release still goes out as a bare button-up.
  a->SetArea(0, 0, 0, 0);
  ASSERT_FALSE(a->Handle(Ptr(2, 1, 960, 540)));
  EXPECT_EQ(backend.batches.back(), std::vector<Event>{Mouse(kMouseLeftUp)});
  backend.batches.clear();
  // The release was committed, so Reset finds nothing held.
  ASSERT_FALSE(a->Reset());
  EXPECT_TRUE(backend.batches.empty());
}

TEST_F(EngineTest, PositionsAreClampedToTheAreaAndNormalised) {
  a->SetArea(0, 0, 1920, 1080);
  // The Y of 5000 is clamped to the last row, 1079.
  ASSERT_FALSE(a->Handle(Ptr(0, 0, 960, 5000)));
  Event move = Mouse(0xC001);
  move.X = 32785;
  move.Y = *Normalize(1079, 0, 1080);
  EXPECT_EQ(backend.All(), std::vector<Event>{move});

  backend.batches.clear();
  // The X of -5 is clamped to 0, giving 17, and Y 0 on 1080 rows gives 30, since hi is 61. The
  // vertical delta 240 comes first, then the horizontal -120 sign-extended.
  ASSERT_FALSE(a->Handle(proto::Wheel{-5, 0, -120, 240}));
  move.X = 17;
  move.Y = 30;
  std::vector<Event> want = {move, Mouse(kMouseWheel, 240),
                             Mouse(kMouseHWheel, static_cast<uint32_t>(-120))};
  EXPECT_EQ(backend.All(), want);
}

TEST_F(EngineTest, DesktopErrorIsReturned) {
  a->SetArea(0, 0, 100, 100);
  // The desktop error passes through unchanged and nothing is sent.
  backend.desktopErr = ErrCaptureNotReady();
  EXPECT_TRUE(a->Handle(Ptr(1, 1, 5, 5)).Is(ErrCaptureNotReady()));
  EXPECT_TRUE(backend.batches.empty());
}

TEST_F(EngineTest, ButtonsHeldByTwoControllersReachTheMacOnce) {
  a->SetArea(0, 0, 1920, 1080);
  b->SetArea(0, 0, 1920, 1080);
  ASSERT_FALSE(a->Handle(Ptr(1, 1, 10, 10)));
  // b's press counts the left button a second time, so only its move is sent.
  ASSERT_FALSE(b->Handle(Ptr(1, 1, 10, 10)));
  EXPECT_EQ(backend.batches[1].size(), 1u) << "the second press is swallowed";
  EXPECT_FALSE(backend.batches[1][0].Flags & kMouseLeftDown);
  // a lets go while b still holds the button, so the up is swallowed; b's release is the last one
  // and sends it.
  ASSERT_FALSE(a->Handle(Ptr(2, 1, 10, 10)));
  EXPECT_EQ(backend.batches[2].size(), 1u) << "the first release is swallowed";
  ASSERT_FALSE(b->Handle(Ptr(2, 1, 10, 10)));
  EXPECT_EQ(backend.batches[3].back(), Mouse(kMouseLeftUp));
}

TEST_F(EngineTest, KeyAutoRepeatPassesAndRepeatedButtonPressIsDropped) {
  a->SetArea(0, 0, 1920, 1080);
  ASSERT_FALSE(a->Handle(proto::Key{65, 0, true, false}));
  // The second press of the key passes as auto-repeat, giving three events together with the
  // release.
  ASSERT_FALSE(a->Handle(proto::Key{65, 0, true, false}));
  ASSERT_FALSE(a->Handle(proto::Key{65, 0, false, false}));
  EXPECT_EQ(backend.All().size(), 3u);
  ASSERT_FALSE(a->Handle(Ptr(1, 1, 10, 10)));
  // The repeated button press is dropped, and only the move with the position flags is sent.
  ASSERT_FALSE(a->Handle(Ptr(1, 1, 10, 10)));
  EXPECT_EQ(backend.batches.back().size(), 1u);
  EXPECT_EQ(backend.batches.back()[0].Flags, 0xC001u);
  backend.batches.clear();
  ASSERT_FALSE(a->Reset());
  // Reset releases the button once, although it was pressed twice.
  EXPECT_EQ(backend.All(), std::vector<Event>{Mouse(kMouseLeftUp)});
}

TEST_F(EngineTest, ReleaseOfAKeyNotHeldIsDropped) {
  // A release of a key this controller does not hold is dropped, and the empty batch never reaches
  // the backend.
  ASSERT_FALSE(a->Handle(proto::Key{65, 0, false, false}));
  EXPECT_TRUE(backend.batches.empty());
  ASSERT_FALSE(b->Handle(proto::Key{65, 0, true, false}));
  // a never held key 65, so its release is dropped while b keeps the key down.
  ASSERT_FALSE(a->Handle(proto::Key{65, 0, false, false}));
  EXPECT_EQ(backend.batches.size(), 1u) << "a's release must not free b's key";
}

TEST_F(EngineTest, ResetReleasesButtonsThenKeysInOrder) {
  a->SetArea(0, 0, 1920, 1080);
  ASSERT_FALSE(a->Handle(proto::Key{90, 0x2C, true, false}));
  // The extended and plain 17 are two holds because flags take part in a key's identity. Scan
  // codes do not, so their releases carry scan 0.
  ASSERT_FALSE(a->Handle(proto::Key{17, 0x1D, true, true}));
  ASSERT_FALSE(a->Handle(proto::Key{17, 0x1D, true, false}));
  // Button 4 is released as the X-button up with data 1.
  ASSERT_FALSE(a->Handle(Ptr(1, 4, 1, 1)));
  ASSERT_FALSE(a->Handle(Ptr(1, 2, 1, 1)));
  backend.batches.clear();
  ASSERT_FALSE(a->Handle(proto::InputReset{}));
  // Buttons come first in ascending order, button 2 before button 4, then keys in identity order.
  std::vector<Event> want = {Mouse(kMouseRightUp), Mouse(kMouseXUp, 1), Kbd(17, 0, kKeyUp),
                             Kbd(17, 0, kKeyExtended | kKeyUp), Kbd(90, 0, kKeyUp)};
  EXPECT_EQ(backend.All(), want);
}

TEST_F(EngineTest, HubResetReleasesEveryControllersHolds) {
  ASSERT_FALSE(a->Handle(proto::Key{16, 0x2A, true, false}));
  // Shift is now held by both a and b, so it is counted twice.
  ASSERT_FALSE(b->Handle(proto::Key{16, 0x2A, true, false}));
  ASSERT_FALSE(b->Handle(proto::Key{65, 0x1E, true, false}));
  backend.batches.clear();
  // Whichever controller the set yields first has its Shift up swallowed, and the second's drops
  // the count to zero and sends it.
  ASSERT_FALSE(hub.Reset());
  std::vector<Event> ups = backend.All();
  ASSERT_EQ(ups.size(), 2u) << "the shared Shift is released once";
  EXPECT_EQ(std::count(ups.begin(), ups.end(), Kbd(16, 0, kKeyUp)), 1);
  EXPECT_EQ(std::count(ups.begin(), ups.end(), Kbd(65, 0, kKeyUp)), 1);
  backend.batches.clear();
  // The first Reset left no holds, so a second one sends nothing.
  ASSERT_FALSE(hub.Reset());
  EXPECT_TRUE(backend.batches.empty());
}

TEST_F(EngineTest, PartialInjectionCommitsOnlyWhatWentInAndReleasesIt) {
  // The first send takes three of its events and then fails.
  backend.failNext = 1;
  backend.injectOnFailure = 3;
  // "ab" gives a down, a up, b down and b up. With three injected, b's press is committed, and its
  // release is sent as a second batch.
  Error err = a->Handle(proto::Text{"ab"});
  EXPECT_EQ(err.Text(), "SendInput inserted 3/4 shared events: backend broke\nincomplete injection");
  EXPECT_TRUE(err.Is(backend.failure));
  EXPECT_TRUE(err.Is(ErrIncompleteInjection()));
  ASSERT_EQ(backend.batches.size(), 2u);
  EXPECT_EQ(backend.batches[1], std::vector<Event>{Kbd(0, 'b', 0x6)});
  backend.batches.clear();
  // After that release nothing remains held.
  ASSERT_FALSE(a->Reset());
  EXPECT_TRUE(backend.batches.empty());
}

TEST_F(EngineTest, AccessibilityErrorStaysIdentifiableThroughTheWrapping) {
  backend.failNext = 1;
  // The missing-Accessibility error, wrapped with the count text, must still match by Is.
  backend.failure = ErrAccessibilityMissing();
  Error err = a->Handle(proto::Key{65, 0, true, false});
  EXPECT_TRUE(err.Is(ErrAccessibilityMissing()));
  EXPECT_NE(err.Text().find("SendInput inserted 0/1 shared events"), std::string::npos);
}

// A backend that claims more than it was given.
class OverclaimingBackend : public FakeBackend {
 public:
  // Claims one event more than it was given, which sendLocked refuses before committing anything.
  SendResult Send(const std::vector<Event>& events) override {
    FakeBackend::Send(events);
    return {static_cast<int>(events.size()) + 1, {}};
  }
};

TEST(EngineResultTest, AnImpossibleCountCommitsNothing) {
  OverclaimingBackend backend;
  Hub hub(backend);
  auto c = hub.Controller();
  EXPECT_EQ(c->Handle(proto::Key{65, 0, true, false}).Text(), "input: invalid SendInput result");
  backend.batches.clear();
  ASSERT_TRUE(c->Reset().Text().empty());
  EXPECT_TRUE(backend.batches.empty()) << "the press was never committed";
}

TEST_F(EngineTest, LockStateTogglesOnlyWhatDiffers) {
  // Asking for the lock states the fake reports sends nothing.
  ASSERT_FALSE(a->Handle(proto::LockState{false, false}));
  EXPECT_TRUE(backend.batches.empty());
  // Both states differ: Caps Lock toggles plainly, and Num Lock toggles with the extended flag,
  // 0x1 and then 0x3 with the up bit.
  ASSERT_FALSE(a->Handle(proto::LockState{true, true}));
  std::vector<Event> want = {Kbd(20, 0x3A, 0), Kbd(20, 0x3A, kKeyUp), Kbd(144, 0x45, 0x1),
                             Kbd(144, 0x45, 0x3)};
  EXPECT_EQ(backend.All(), want);
}

TEST_F(EngineTest, ClosedControllersAreRetriedUntilTheirReleaseWorks) {
  ASSERT_FALSE(a->Handle(proto::Key{65, 0, true, false}));
  backend.failNext = 1;
  // Closing with a failed release returns that error and keeps a registered as closed.
  EXPECT_EQ(a->Close().Text(), "SendInput inserted 0/1 shared events: backend broke\nincomplete injection");

  backend.failNext = 1;
  backend.batches.clear();
  // b's Handle first retries a's release. The retry fails, so b's key is not handled and the
  // backend error is returned.
  EXPECT_TRUE(b->Handle(proto::Key{66, 0, true, false}).Is(backend.failure));
  ASSERT_EQ(backend.batches.size(), 1u) << "b's key is not handled while the retry fails";
  EXPECT_EQ(backend.batches[0], std::vector<Event>{Kbd(65, 0, kKeyUp)});

  backend.batches.clear();
  // This time the retry works: a's key goes up and the hub forgets a, then b's key is pressed.
  ASSERT_FALSE(b->Handle(proto::Key{66, 0, true, false}));
  std::vector<Event> want = {Kbd(65, 0, kKeyUp), Kbd(66, 0, 0)};
  EXPECT_EQ(backend.All(), want);

  backend.batches.clear();
  // Only b's key remains held, since a is no longer in the hub.
  ASSERT_FALSE(hub.Reset());
  EXPECT_EQ(backend.All(), std::vector<Event>{Kbd(66, 0, kKeyUp)});
}

TEST_F(EngineTest, AClosedControllerHandlesNothing) {
  // With nothing held, Close sends nothing and succeeds.
  ASSERT_FALSE(a->Close());
  EXPECT_EQ(a->Handle(proto::Key{66, 0, true, false}).Text(), "input: controller is closed");
  EXPECT_TRUE(backend.batches.empty());
}

TEST_F(EngineTest, GuardRefusesOrWrapsTheHandling) {
  Error refused("not now");
  // A refusing guard returns its own error and stops the message before any send.
  EXPECT_TRUE(a->HandleGuarded(proto::Key{65, 0, true, false}, [&]() -> base::Result<std::function<void()>> {
                 return refused;
               }).Is(refused));
  EXPECT_TRUE(backend.batches.empty());

  int released = 0;
  size_t batchesAtRelease = 0;
  ASSERT_FALSE(a->HandleGuarded(proto::Key{65, 0, true, false}, [&]() -> base::Result<std::function<void()>> {
    return std::function<void()>([&] {
      ++released;
      batchesAtRelease = backend.batches.size();
    });
  }));
  // The release function runs exactly once, after the single batch was sent.
  EXPECT_EQ(released, 1);
  EXPECT_EQ(batchesAtRelease, 1u);
}

// The members of an AI request and result that SendAIMouse reads.
struct FakeAIRequest {
  // Brace lists in the tests set Operation, X, Y, Button, Direction and Steps in this order;
  // SendAIMouse widens the 16-bit values.
  std::string Operation{};
  uint16_t X = 0;
  uint16_t Y = 0;
  std::string Button{};
  std::string Direction{};
  uint16_t Steps = 0;
};
struct FakeAIResult {
  uint16_t NativeWidth = 0;
  uint16_t NativeHeight = 0;
};

TEST(SendAIMouseTest, ClicksPressAndReleaseTheirButton) {
  struct Case {
    std::string button;
    proto::PointerButton want;
  } cases[] = {{"", proto::PointerButton::Left},
               {"left", proto::PointerButton::Left},
               {"right", proto::PointerButton::Right},
               {"middle", proto::PointerButton::Middle}};
  for (const Case& c : cases) {
    std::vector<proto::Message> sent;
    // (1919, 1079) is the last pixel of a 1920 x 1080 picture and is accepted; an empty button
    // name means left.
    FakeAIRequest request{"click", 1919, 1079, c.button};
    ASSERT_FALSE(SendAIMouse(request, FakeAIResult{1920, 1080}, [&](const proto::Message& m) {
      sent.push_back(m);
      return Error();
    }));
    ASSERT_EQ(sent.size(), 2u);
    const auto* press = sent[0].As<proto::Pointer>();
    const auto* release = sent[1].As<proto::Pointer>();
    ASSERT_TRUE(press && release);
    EXPECT_EQ(press->Action, proto::PointerAction::Press);
    EXPECT_EQ(release->Action, proto::PointerAction::Release);
    EXPECT_EQ(press->Button, c.want);
    EXPECT_EQ(release->Button, c.want);
    EXPECT_EQ(press->X, 1919);
    EXPECT_EQ(press->Y, 1079);
  }
}

TEST(SendAIMouseTest, RefusesPositionsOutsideThePictureAndStopsAtTheFirstError) {
  int calls = 0;
  auto count = [&](const proto::Message&) {
    ++calls;
    return Error("press failed");
  };
  // X equal to the width, or Y equal to the height, lies outside the picture and is refused before
  // any call.
  EXPECT_EQ(SendAIMouse(FakeAIRequest{"click", 1920, 0}, FakeAIResult{1920, 1080}, count).Text(),
            "Coordinates are outside the picture.");
  EXPECT_EQ(SendAIMouse(FakeAIRequest{"click", 0, 1080}, FakeAIResult{1920, 1080}, count).Text(),
            "Coordinates are outside the picture.");
  EXPECT_EQ(calls, 0);
  // The failing press returns at once, so no release call follows.
  EXPECT_EQ(SendAIMouse(FakeAIRequest{"click", 5, 5}, FakeAIResult{1920, 1080}, count).Text(),
            "press failed");
  EXPECT_EQ(calls, 1) << "no release after a failed press";
}

TEST(SendAIMouseTest, ScrollsByNotchesPerStep) {
  struct Case {
    std::string direction;
    uint16_t steps;
    int16_t dx, dy;
  } cases[] = {{"up", 2, 0, 240},      {"down", 1, 0, -120}, {"left", 3, -360, 0},
               {"right", 273, 32760, 0}, {"sideways", 2, 0, 0}};
  // 273 steps give 273 * 120 = 32760, which fits in int16_t; an unknown direction such as
  // "sideways" still sends a Wheel with both deltas zero.
  for (const Case& c : cases) {
    std::vector<proto::Message> sent;
    FakeAIRequest request{"scroll", 10, 20, "", c.direction, c.steps};
    ASSERT_FALSE(SendAIMouse(request, FakeAIResult{100, 100}, [&](const proto::Message& m) {
      sent.push_back(m);
      return Error();
    }));
    ASSERT_EQ(sent.size(), 1u);
    const auto* wheel = sent[0].As<proto::Wheel>();
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->X, 10);
    EXPECT_EQ(wheel->Y, 20);
    EXPECT_EQ(wheel->DeltaX, c.dx) << c.direction;
    EXPECT_EQ(wheel->DeltaY, c.dy) << c.direction;
  }
}

}  // namespace
}  // namespace kiv::input
