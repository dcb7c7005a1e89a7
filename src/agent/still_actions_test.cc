#include "agent/still_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_main_queue.h"
#include "agent/test_still_desktop.h"
#include "base/clock.h"
#include "base/context.h"
#include "capture/capture.h"
#include "overlay/exclusion.h"
#include "overlay/guard.h"
#include "overlay/service.h"
#include "proto/input.h"
#include "sim/input_events.h"
#include "sim/window_server.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using testing::mouseAt;
using testing::StillDesk;

proto::AIResult currentPicture() {
  proto::AIResult current;
  current.Frame = 7;
  current.Generation = 1;
  current.Width = 640;
  current.Height = 400;
  current.NativeWidth = 1280;
  current.NativeHeight = 800;
  return current;
}

proto::AIRequest request(std::string op) {
  proto::AIRequest r;
  r.Operation = std::move(op);
  r.Frame = 7;
  r.Generation = 1;
  return r;
}

proto::Key key(uint16_t vk, bool down, bool extended) { return proto::Key{vk, 0, down, extended}; }

proto::Pointer pointer(proto::PointerAction action, proto::PointerButton button, int x, int y) {
  proto::Pointer p;
  p.Action = action;
  p.Button = button;
  p.X = x;
  p.Y = y;
  return p;
}

TEST(SendStillInput, SendsEachOperationsMessagesAndAlwaysReleases) {
  std::string mixed;
  for (int i = 0; i < 20; ++i) mixed += "é";
  mixed += std::string(20, 'a');
  std::string firstRun, secondRun;
  for (int i = 0; i < 16; ++i) firstRun += "é";
  for (int i = 0; i < 4; ++i) secondRun += "é";
  secondRun += std::string(12, 'a');

  struct inputCase {
    std::string name;
    proto::AIRequest request;
    int failFrom;  // the send of this index on answers Esc; -1 never
    std::vector<proto::Message> sent;
    std::string error;
    bool settled;
  };
  proto::AIRequest command = request("key");
  command.Keys = {91, 86};
  proto::AIRequest typing = request("type");
  typing.Text = mixed;
  proto::AIRequest scroll = request("scroll");
  scroll.X = 10;
  scroll.Y = 20;
  scroll.Direction = "down";
  scroll.Steps = 3;
  proto::AIRequest edge = request("click");
  edge.X = 1280;
  proto::AIRequest right = request("click");
  right.X = 1279;
  right.Y = 799;
  right.Button = "right";
  right.Wait = true;
  proto::AIRequest longType = request("type");
  longType.Text = std::string(100, 'x');
  proto::Wheel wheel;
  wheel.X = 10;
  wheel.Y = 20;
  wheel.DeltaY = -360;
  const std::vector<inputCase> cases = {
      {"Command V",
       command,
       -1,
       {key(91, true, true), key(86, true, false), key(86, false, false), key(91, false, true)},
       "",
       false},
      {"40 code points in runs of 16",
       typing,
       -1,
       {proto::Text{firstRun}, proto::Text{secondRun}, proto::Text{std::string(8, 'a')}},
       "",
       false},
      {"scroll down 3", scroll, -1, {wheel}, "", false},
      {"click on the right edge", edge, -1, {}, kOutsidePicture, false},
      {"right click with a settle wait",
       right,
       -1,
       {pointer(proto::PointerAction::Press, proto::PointerButton::Right, 1279, 799),
        pointer(proto::PointerAction::Release, proto::PointerButton::Right, 1279, 799)},
       "",
       true},
      {"Esc during a long type",
       longType,
       2,
       {proto::Text{std::string(16, 'x')}, proto::Text{std::string(16, 'x')}},
       "The person pressed Esc.",
       false},
      {"unknown operation", request("hover"), -1, {}, kInvalidControl, false},
  };
  for (const inputCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<proto::Message> sent;
    int sends = 0, checks = 0, settles = 0, resets = 0;
    const Error err = sendStillInput(
        c.request, currentPicture(),
        [&](const proto::Message& msg) {
          if (c.failFrom >= 0 && sends++ >= c.failFrom) return ErrPersonPressedEsc();
          sent.push_back(msg);
          return Error();
        },
        [&] {
          ++checks;
          return Error();
        },
        [&] {
          ++settles;
          return Error();
        },
        [&] {
          ++resets;
          return Error();
        });
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(resets, 1);
    const bool ran = c.error.empty();
    EXPECT_EQ(settles, ran && c.settled ? 1 : 0);
    EXPECT_EQ(checks, ran && !c.settled ? 1 : 0);
  }
}

TEST(SendStillInput, JoinsTheReleaseErrorAndKeepsTheStopReason) {
  proto::AIRequest typing = request("type");
  typing.Text = "hello";
  const Error err = sendStillInput(
      typing, currentPicture(), [](const proto::Message&) { return ErrPersonPressedEsc(); },
      [] { return Error(); }, [] { return Error(); },
      [] { return Error("input: release failed"); });
  EXPECT_TRUE(err.Is(ErrPersonPressedEsc()));
  EXPECT_EQ(err.Text(), "The person pressed Esc.\ninput: release failed");
  EXPECT_EQ(stillResult(err).Status, "esc");

  const Error failedCheck = sendStillInput(
      typing, currentPicture(), [](const proto::Message&) { return Error(); },
      [] { return ErrScreenChanged(); }, [] { return Error(); }, [] { return Error(); });
  EXPECT_EQ(failedCheck, ErrScreenChanged());
}

TEST(StillResult, MapsEachOutcome) {
  struct resultCase {
    Error err;
    std::string status;
    std::string text;
  };
  const std::string changed = ErrScreenChanged().Text();
  const resultCase cases[] = {
      {Error(), "ok", ""},
      {ErrPersonPressedEsc(), "esc", ""},
      {Error::Wrap(ErrPersonPressedEsc(), "agent"), "esc", ""},
      {ErrDesktopLocked(), "disconnected", kDesktopLocked},
      {ErrConnectionEnded(), "disconnected", kConnectionEnded},
      {capture::ErrSwitching(), "error", changed},
      {Error::Wrap(capture::ErrRebuild(), "capture"), "error", changed},
      {ErrScreenChanged(), "error", changed},
      // Equal texts are not the sentinels.
      {Error(kConnectionEnded), "error", kConnectionEnded},
      {Error("input: Accessibility permission missing on the Mac"), "error",
       kAccessibilityMissing},
  };
  for (const resultCase& c : cases) {
    SCOPED_TRACE(c.err.Text());
    const proto::AIResult result = stillResult(c.err);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Error, c.text);
    EXPECT_EQ(result.Frame, 0u);
  }
}

// A desktop whose answers the test sets, recording what was asked of it.
class scriptedDesktop final : public stillActionDesktop {
 public:
  Result<std::string> assist(const proto::AIRequest& r) override {
    calls.push_back("assist " + r.Operation);
    return assisted;
  }
  void clearAssist() override { calls.push_back("clear"); }
  Error control(const proto::AIRequest& r) override {
    calls.push_back("control " + r.Operation);
    return controlled;
  }
  Result<proto::AIResult> picture(const proto::AIRequest&, const std::string& status) override {
    calls.push_back("picture " + status);
    if (!shot.ok()) return shot.error();
    proto::AIResult result = *shot;
    result.Status = status;
    return result;
  }
  Error validFrame(const proto::AIRequest&) override {
    calls.push_back("validFrame");
    return valid;
  }
  bool viewOnly() override { return onlyView; }

  Result<std::string> assisted = std::string("ok");
  Error controlled;
  Result<proto::AIResult> shot = proto::AIResult{};
  Error valid;
  bool onlyView = false;
  std::vector<std::string> calls;
};

TEST(StillAction, FollowUpShotsThatFailKeepTheActionsStatus) {
  scriptedDesktop desktop;
  desktop.shot = Error("capture: no active display");
  proto::AIRequest click = request("click");
  click.Shot = true;
  proto::AIResult result = stillAction(desktop, click);
  EXPECT_EQ(result.Status, "ok");
  EXPECT_EQ(result.Error, kActionFollowUpFailed);
  EXPECT_EQ(desktop.calls,
            (std::vector<std::string>{"validFrame", "control click", "picture ok"}));

  desktop.assisted = std::string("space");
  proto::AIRequest ask = request("ask");
  ask.Shot = true;
  result = stillAction(desktop, ask);
  EXPECT_EQ(result.Status, "space");
  EXPECT_EQ(result.Error, kAskFollowUpFailed);

  desktop.shot = proto::AIResult{"", "", 9, 1, 640, 400, 1280, 800, 1, false, {}};
  result = stillAction(desktop, ask);
  EXPECT_EQ(result.Status, "space");
  EXPECT_EQ(result.Frame, 9u);
}

TEST(StillAction, RefusalsAndFailuresBecomeResults) {
  struct actionCase {
    std::string name;
    std::string op;
    std::function<void(scriptedDesktop&)> set;
    std::string status;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string changed = ErrScreenChanged().Text();
  const std::vector<actionCase> cases = {
      {"stale frame", "click", [](scriptedDesktop& d) { d.valid = ErrScreenChanged(); }, "error",
       changed, {"validFrame"}},
      {"locked desktop", "point", [](scriptedDesktop& d) { d.valid = ErrDesktopLocked(); },
       "disconnected", kDesktopLocked, {"validFrame"}},
      {"view only", "type", [](scriptedDesktop& d) { d.onlyView = true; }, "error",
       kControlUnavailable, {"validFrame"}},
      {"view only may still point", "point", [](scriptedDesktop& d) { d.onlyView = true; }, "ok",
       "", {"validFrame", "assist point"}},
      {"ask whose screen changed", "ask",
       [](scriptedDesktop& d) { d.assisted = ErrScreenChanged(); }, "disconnected", changed,
       {"validFrame", "assist ask"}},
      {"point whose screen changed", "point",
       [](scriptedDesktop& d) { d.assisted = ErrScreenChanged(); }, "error", changed,
       {"validFrame", "assist point"}},
      {"Esc during input", "key", [](scriptedDesktop& d) { d.controlled = ErrPersonPressedEsc(); },
       "esc", "", {"validFrame", "control key"}},
      {"failed shot", "shot", [](scriptedDesktop& d) { d.shot = Error(kNoSuchScreen); }, "error",
       kNoSuchScreen, {"picture ok"}},
      {"clear needs no picture", "clear", [](scriptedDesktop& d) { d.valid = ErrScreenChanged(); },
       "ok", "", {"clear"}},
  };
  for (const actionCase& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedDesktop desktop;
    c.set(desktop);
    const proto::AIResult result = stillAction(desktop, request(c.op));
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Error, c.error);
    EXPECT_EQ(desktop.calls, c.calls);
  }
}

TEST(WaitStillAnswer, TakesOnlyItsQuestionsAnswer) {
  base::FakeClock clock;
  stillAnswers answers(kStillAnswers);
  const auto ok = [] { return Error(); };
  ASSERT_TRUE(answers.TryPush(stillAnswer{4, 2}));
  ASSERT_TRUE(answers.TryPush(stillAnswer{5, 2}));
  EXPECT_EQ(*waitStillAnswer(base::Context(), answers, 5, ok, clock), "space");
  ASSERT_TRUE(answers.TryPush(stillAnswer{6, overlay::kEscTaken}));
  EXPECT_EQ(*waitStillAnswer(base::Context(), answers, 6, ok, clock), "esc");
  EXPECT_EQ(answers.Size(), 0u);
}

TEST(WaitStillAnswer, TimesOutAfter30SecondsAndStopsOnChecksAndTheEnd) {
  base::FakeClock clock;
  stillAnswers answers(kStillAnswers);
  std::atomic<int> checks{0};
  std::optional<Result<std::string>> got;
  std::thread waiter([&] {
    got = waitStillAnswer(base::Context(), answers, 1, [&] {
      ++checks;
      return Error();
    }, clock);
  });
  clock.WaitForTimers(2);
  clock.Advance(29900ms);
  clock.WaitForTimers(2);
  EXPECT_FALSE(got.has_value());
  clock.Advance(100ms);
  waiter.join();
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, "timeout");
  EXPECT_GE(checks.load(), 1);

  got.reset();
  std::thread checked([&] {
    got = waitStillAnswer(base::Context(), answers, 1, [] { return ErrScreenChanged(); }, clock);
  });
  clock.WaitForTimers(2);
  clock.Advance(100ms);
  checked.join();
  EXPECT_EQ(got->error(), ErrScreenChanged());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(waitStillAnswer(ctx, answers, 1, [] { return Error(); }, clock).error(),
            ErrConnectionEnded());
}

// A sample of pictures whose pixels change for the first n samples.
struct changingSample {
  int changes = 0;
  int taken = 0;
  capture::RGBAImage picture{1, 1, 4, {0, 0, 0, 255}};

  stillSample fn() {
    return [this]() -> Result<const capture::RGBAImage*> {
      if (taken++ < changes) picture.Pix[0] = static_cast<uint8_t>(taken);
      return &picture;
    };
  }
};

// Runs waitStill on a thread and advances clock 50 ms at a time until it
// returns; answers the time it took.
base::Duration timedWaitStill(base::FakeClock& clock, const stillCheck& check,
                              const stillSample& sample, Error* err) {
  const base::TimePoint start = clock.Now();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    *err = waitStill(check, sample, clock);
    done.store(true);
  });
  while (!done.load()) {
    if (clock.PendingTimers() > 0) {
      clock.Advance(kStillLookEvery);
    } else {
      std::this_thread::sleep_for(100us);
    }
  }
  waiter.join();
  return clock.Now() - start;
}

TEST(WaitStill, EndsOnceTheScreenStayedStillOrAfterFiveSeconds) {
  base::FakeClock clock;
  int checks = 0;
  const stillCheck check = [&checks] {
    ++checks;
    return Error();
  };
  Error err;
  changingSample still;
  EXPECT_EQ(timedWaitStill(clock, check, still.fn(), &err), 400ms);
  EXPECT_FALSE(err);

  changingSample settling;
  settling.changes = 5;  // the last change is seen at 200 ms
  EXPECT_EQ(timedWaitStill(clock, check, settling.fn(), &err), 600ms);

  changingSample video;
  video.changes = 1000;
  checks = 0;
  EXPECT_EQ(timedWaitStill(clock, check, video.fn(), &err), 5s);
  EXPECT_FALSE(err);
  EXPECT_EQ(checks, 102) << "a check before every sample and one at the end";

  changingSample failing;
  int left = 3;
  EXPECT_EQ(timedWaitStill(clock, [&left] { return --left > 0 ? Error() : ErrPersonPressedEsc(); },
                           failing.fn(), &err),
            100ms);
  EXPECT_EQ(err, ErrPersonPressedEsc());
}

// The still desktop on the simulated Mac with its overlay and input: the
// display 1 of 1280 x 800 pixels at scale 2 is shown.
class StillActions : public StillDesk {};

TEST_F(StillActions, ClickLandsOnTheDisplayPixelAndAShotFollows) {
  ServeWhile([&] {
    stillDesktop& desk = Make();
    const proto::AIResult first = Shot(desk);
    ASSERT_NE(first.Frame, 0u);
    proto::AIRequest click = request("click");
    click.Frame = first.Frame;
    click.Generation = first.Generation;
    click.X = 101;
    click.Y = 51;
    click.Shot = true;
    const proto::AIResult result = stillAction(desk, click);
    EXPECT_EQ(result.Status, "ok");
    EXPECT_EQ(result.Error, "");
    EXPECT_EQ(result.Frame != 0, true);
    EXPECT_EQ(MouseButtons(), (std::vector<mouseAt>{{true, 50.5, 25.5}, {false, 50.5, 25.5}}));
  });
}

TEST_F(StillActions, StaleFramesAndRefusedRightsInjectNothing) {
  ServeWhile([&] {
    stillDesktop& desk = Make();
    const proto::AIResult first = Shot(desk);
    proto::AIRequest click = request("click");
    click.Frame = first.Frame - 1;
    click.Generation = first.Generation;
    proto::AIResult result = stillAction(desk, click);
    EXPECT_EQ(result.Status, "error");
    EXPECT_EQ(result.Error, ErrScreenChanged().Text());

    click.Frame = first.Frame;
    refused = "This AI account does not have Control access.";
    result = stillAction(desk, click);
    EXPECT_EQ(result.Status, "error");
    EXPECT_EQ(result.Error, refused);

    refused.clear();
    sim::State::Get().permissions().SetAccessibility(false);
    ASSERT_FALSE(gate->Refresh(true));
    result = stillAction(desk, click);
    EXPECT_EQ(result.Error, kAccessibilityMissing);
    EXPECT_TRUE(MouseButtons().empty());
  });
}

TEST_F(StillActions, AskIsAnsweredBySpaceOrEsc) {
  ServeWhile([&] {
    stillDesktop& desk = Make();
    const proto::AIResult first = Shot(desk);
    for (const auto& [code, status] : {std::pair{overlay::kSpaceCode, "space"},
                                       std::pair{overlay::kEscCode, "esc"}}) {
      SCOPED_TRACE(status);
      proto::AIRequest ask = request("ask");
      ask.Frame = first.Frame;
      ask.Generation = first.Generation;
      ask.X = 600;
      ask.Y = 400;
      ask.Text = "Is this the button?";
      std::optional<proto::AIResult> result;
      std::thread asking([&] { result = stillAction(desk, ask); });
      ASSERT_TRUE(WaitShown());
      // Space counts once the question was visible for half a second.
      std::this_thread::sleep_for(700ms);
      sim::WindowServer::Get().PressKey(code, true);
      sim::WindowServer::Get().PressKey(code, false);
      asking.join();
      EXPECT_EQ(result->Status, status);
      EXPECT_EQ(result->Error, "");
      // Keys taken by the overlay stay swallowed for 2 s.
      std::this_thread::sleep_for(2100ms);
    }
    EXPECT_EQ(desk.questions(), 2u);
    EXPECT_TRUE(desk.hasHelper()) << "the pointer stays until clear";
    EXPECT_EQ(stillAction(desk, request("clear")).Status, "ok");
    EXPECT_FALSE(desk.hasHelper());
  });
}

TEST_F(StillActions, AskTimesOutOrEndsWithAScreenChange) {
  ServeWhile([&] {
    base::FakeClock clock;
    stillDesktop& desk = Make(&clock);
    const proto::AIResult first = Shot(desk);
    proto::AIRequest ask = request("ask");
    ask.Frame = first.Frame;
    ask.Generation = first.Generation;
    ask.Text = "Here?";
    std::optional<proto::AIResult> result;
    std::thread asking([&] { result = stillAction(desk, ask); });
    clock.WaitForTimers(2);
    clock.Advance(29900ms);
    clock.WaitForTimers(2);
    EXPECT_FALSE(result.has_value());
    clock.Advance(100ms);
    asking.join();
    EXPECT_EQ(result->Status, "timeout");

    result.reset();
    std::thread changed([&] { result = stillAction(desk, ask); });
    clock.WaitForTimers(2);
    screens.Select("2");
    clock.Advance(100ms);
    changed.join();
    EXPECT_EQ(result->Status, "disconnected");
    EXPECT_EQ(result->Error, ErrScreenChanged().Text());
    EXPECT_FALSE(desk.hasHelper()) << "the screen change took the pointer away";
  });
}

TEST_F(StillActions, PointOutsideThePictureIsRefused) {
  ServeWhile([&] {
    stillDesktop& desk = Make();
    const proto::AIResult first = Shot(desk);
    proto::AIRequest point = request("point");
    point.Frame = first.Frame;
    point.Generation = first.Generation;
    point.X = 1280;
    proto::AIResult result = stillAction(desk, point);
    EXPECT_EQ(result.Error, kOutsidePicture);
    EXPECT_FALSE(desk.hasHelper());
    point.X = 1279;
    point.Y = 799;
    result = stillAction(desk, point);
    EXPECT_EQ(result.Status, "ok");
    EXPECT_TRUE(desk.hasHelper());
  });
}

// The still desktop whose overlay's exclusion goes to the simulated capture
// and retries on a fake clock; the calls of the exclusion are counted.
class StillExclusion : public StillDesk {
 protected:
  void SetUp() override {
    StillDesk::SetUp();
    overlayClock.Advance(std::chrono::hours(1));  // zero times mean "not yet"
    overlay::UseClock(overlayClock);
    overlay::excludeHook = [this](const std::vector<uint32_t>& ids) {
      Error err = capture::ExcludeWindows(ids);
      std::lock_guard lock(mu);
      ++calls;
      if (!err) ++held;
      changed.notify_all();
      return err;
    };
  }
  void TearDown() override {
    StillDesk::TearDown();
    overlay::UseClock(base::SystemClock());
  }

  // Whether pred holds of the counts; false only when it never does (the
  // minute guards against a hang).
  bool CountsReach(const std::function<bool(int calls, int held)>& pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(1), [&] { return pred(calls, held); });
  }

  // The newest picture of the open stream, or of a new one after invalidate.
  static capture::RGBAImage Sample(macStill& pictures) {
    Result<const capture::RGBAImage*> got = pictures.sample(0, kShotWait);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? **got : capture::RGBAImage{};
  }

  // The largest difference of a colour channel within [x0, x1) x [y0, y1).
  static int MaxDiff(const capture::RGBAImage& a, const capture::RGBAImage& b, int x0, int y0,
                     int x1, int y1) {
    if (a.Width != b.Width || a.Height != b.Height) return 255;
    int most = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, a.Height); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, a.Width); ++x) {
        for (int c = 0; c < 3; ++c) {
          const size_t i = static_cast<size_t>(y) * a.Stride + 4 * x + c;
          const size_t j = static_cast<size_t>(y) * b.Stride + 4 * x + c;
          most = std::max(most, std::abs(int{a.Pix[i]} - int{b.Pix[j]}));
        }
      }
    }
    return most;
  }

  base::FakeClock overlayClock;
  std::mutex mu;
  std::condition_variable changed;
  int calls = 0;
  int held = 0;
};

// Clearly more than a still picture changes between frames.
constexpr int kDrawn = 48;

TEST_F(StillExclusion, OverlayWindowsUnlistedWhenTheStreamOpensLeaveThePictureOnceListed) {
  ASSERT_FALSE(Sim().displays().HoldStill(1, true));
  sim::WindowServer::Get().SetUnlistedFor(std::nullopt);  // until the test lists them
  ServeWhile([&] {
    stillDesktop& desk = Make();
    macStill& pictures = desk.pictures();
    const capture::RGBAImage before = Sample(pictures);
    pictures.invalidate();
    pictures.closeCapture();

    // Another viewer's pointer on the overlay, started while no capture ran.
    auto other = overlay::Join("other", {{0, 0, 0}}, {});
    ASSERT_TRUE(other.ok()) << other.error().Text();
    overlay::SetScreen(1, overlay::Rect{{0, 0}, {1280, 800}}, 2);
    (*other)->Move(200, 100);
    ASSERT_TRUE(WaitShown());
    int callsBefore = 0;
    int heldBefore = 0;
    ASSERT_TRUE(CountsReach([&](int c, int h) {
      callsBefore = c;
      heldBefore = h;
      return true;
    }));
    const size_t timers = overlayClock.PendingTimers();
    const capture::RGBAImage pointed = Sample(pictures);
    EXPECT_GE(MaxDiff(before, pointed, 170, 70, 260, 160), kDrawn)
        << "the unlisted overlay window stayed out of the picture anyway";

    const bool again = CountsReach([&](int c, int) { return c > callsBefore; });
    EXPECT_TRUE(again) << "the still capture did not apply the overlay's exclusion again";
    if (again) {
      // The capture system lists the window; the exclusion's next try holds.
      overlayClock.WaitForTimers(timers + 1);
      for (uint32_t n : sim::WindowServer::Get().WindowNumbers()) {
        ASSERT_FALSE(Sim().displays().SetListed(n, true));
      }
      overlayClock.Advance(50ms);
      EXPECT_TRUE(CountsReach([&](int, int h) { return h > heldBefore; }));
      // The frame in hand may still be the one from before the change.
      const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      capture::RGBAImage clean = Sample(pictures);
      while (MaxDiff(before, clean, 0, 0, clean.Width, clean.Height) >= kDrawn &&
             std::chrono::steady_clock::now() < guard) {
        clean = Sample(pictures);
      }
      EXPECT_LT(MaxDiff(before, clean, 0, 0, clean.Width, clean.Height), kDrawn)
          << "the overlay is still in the still picture";
    }
    (*other)->Leave();
  });
}

}  // namespace
}  // namespace kiv::agent
