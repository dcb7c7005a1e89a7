/*
 * Checks pictureToDisplay against fixed axis cases, and drives runStillBatch on a thread of its
 * own against a simulated 2560 x 1440 desktop with a fake clock. The test plays the viewer over a
 * socket pair, reading each step event and pushing "shot-saved" numbers into the one-slot queue.
 * Each case checks the answered statuses and errors, how often done ran, and which mouse or key
 * input reached the simulated window server. It also checks that nothing further arrives once the
 * workflow ends.
 */
#include "agent/still_workflows.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_main_queue.h"
#include "agent/test_still_desktop.h"
#include "base/clock.h"
#include "net/tcp.h"
#include "overlay/guard.h"
#include "transport/peer.h"
#include "transport/session.h"
#include "viewer/viewer.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;
using base::Error;
using testing::mouseAt;

TEST(PictureToDisplay, TakesTheMiddleOfTheCoveredDisplayPixels) {
  struct axisCase {
    uint32_t at, picture, native;
    int32_t want;
  };
  // Traced: 1279 of 1280 on 2560 spans 2558 and 2559, so 2558; 1 of 3 on 10 spans 3 to 5, so 4;
  // equal sides map each pixel to itself.
  const axisCase cases[] = {
      {100, 1280, 2560, 200},  // two display pixels each: the first of the pair
      {0, 1280, 2560, 0},     {1279, 1280, 2560, 2558}, {100, 1280, 5120, 401},
      {10, 1280, 1280, 10},   {1, 3, 10, 4},           {719, 720, 1440, 1438},
  };
  for (const axisCase& c : cases) {
    EXPECT_EQ(pictureToDisplay(c.at, c.picture, c.native), c.want)
        << c.at << " of " << c.picture << " on " << c.native;
  }
}

// Frame 0 names the workflow's confirmed picture, and only after a confirmation.
proto::AIRequest step(std::string op, uint64_t frame = 0) {
  proto::AIRequest r;
  r.Operation = std::move(op);
  r.Frame = frame;
  return r;
}

// Coordinates are picture pixels; on this desktop the picture is half the display on each axis.
proto::AIRequest click(uint16_t x, uint16_t y) {
  proto::AIRequest r = step("click");
  r.X = x;
  r.Y = y;
  return r;
}

proto::AIRequest key(uint16_t vk) {
  proto::AIRequest r = step("key");
  r.Keys = {vk};
  return r;
}

// A workflow on the still desktop of a 2560 x 1440 display at scale 1,
// whose pictures are 1280 x 720; the session's control channel is one end of
// a socket pair that the test reads as the viewer.
class StillWorkflows : public testing::StillDesk {
 protected:
  std::vector<sim::Display> Displays() const override {
    return {capture::testing::MakeDisplay(1, 0, 0, 2560, 1440, 1, true)};
  }

  void SetUp() override {
    StillDesk::SetUp();
    int fds[2];
    // fds[0] becomes the agent's control channel and fds[1] the test viewer's end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    channel.Control = std::make_shared<transport::Peer>(std::make_shared<net::TcpConn>(fds[0]));
    testviewer::Options options;
    options.plaintext = true;
    viewer = testviewer::Viewer::Over(std::make_shared<net::TcpConn>(fds[1]), options).value();
  }

  void TearDown() override {
    // The joinable guard skips the join when EndsQuietly already joined.
    if (running.joinable()) running.join();
    static_cast<void>(viewer->Close());
    StillDesk::TearDown();
  }

  // Starts the workflow on a task of its own.
  void Run(stillDesktop& d, std::vector<proto::AIRequest> steps, base::Clock& clock) {
    // d and clock are captured by reference and must outlive the thread, which TearDown or
    // EndsQuietly joins.
    running = std::thread([this, &d, &clock, steps = std::move(steps)] {
      // done counts its calls; the cases expect exactly one for a workflow that answered anything.
      result = runStillBatch(d, channel, shotSaved, steps, [this] { ++done; }, clock);
    });
  }

  // The next step event, failing the test when another message or none came.
  proto::AIWorkflowEvent Next() {
    base::Result<proto::Message> msg = viewer->Read(5s);
    EXPECT_TRUE(msg.ok()) << (msg.ok() ? "" : msg.error().Text());
    const auto* event = msg.ok() ? msg->As<proto::AIWorkflowEvent>() : nullptr;
    EXPECT_TRUE(event != nullptr) << "another message came";
    // The expectations above have already failed in this case.
    if (event == nullptr) return {};
    EXPECT_EQ(event->Kind, "step");
    EXPECT_TRUE(event->Result.has_value());
    return *event;
  }

  // Waits for the workflow's end; true when nothing further came meanwhile.
  bool EndsQuietly() {
    running.join();
    EXPECT_EQ(result, Error());
    // A 300 ms read with nothing in it shows the workflow sent no event after its last.
    return !viewer->Read(300ms).ok();
  }

  transport::Session channel;
  std::unique_ptr<testviewer::Viewer> viewer;
  // One slot, so a second TryPush fails until the workflow pops.
  stillShotSaved shotSaved{1};
  std::thread running;
  Error result;
  // Atomic because the workflow thread increments it while the test reads it.
  std::atomic<int> done{0};
};

TEST_F(StillWorkflows, OneShotIsOneEventWithThePictureAndNoWait) {
  ServeWhile([&] {
    base::FakeClock clock;
    Run(Make(&clock), {step("shot")}, clock);
    const proto::AIWorkflowEvent event = Next();
    EXPECT_EQ(event.Step, 1);
    EXPECT_EQ(event.Result->Status, "ok");
    EXPECT_EQ(event.Result->Width, 1280);
    EXPECT_EQ(event.Result->Height, 720);
    EXPECT_EQ(event.Result->NativeWidth, 2560);
    EXPECT_FALSE(event.Result->PNG.empty());
    // With a single step no shot-saved wait runs, since that wait follows only a picture that is
    // not the last.
    EXPECT_TRUE(EndsQuietly()) << "the clock never moved, so nothing waited";
    EXPECT_EQ(done.load(), 1);
  });
}

TEST_F(StillWorkflows, ConfirmedShotLetsAClickNameItWithFrameZero) {
  ServeWhile([&] {
    base::FakeClock clock;
    Run(Make(&clock), {step("shot"), click(100, 50)}, clock);
    const proto::AIWorkflowEvent shot = Next();
    ASSERT_EQ(shot.Result->Status, "ok");
    // After the first picture the workflow is blocked on the confirmation, so done has not run.
    EXPECT_EQ(done.load(), 0) << "the viewer may not send the next request yet";
    // Confirming step 1 lets the click's Frame 0 name that picture.
    ASSERT_TRUE(shotSaved.TryPush(uint8_t{1}));
    const proto::AIWorkflowEvent clicked = Next();
    EXPECT_EQ(clicked.Step, 2);
    EXPECT_EQ(clicked.Result->Status, "ok");
    EXPECT_EQ(clicked.Result->Error, "");
    EXPECT_TRUE(clicked.Result->PNG.empty());
    // Click (100, 50) on the 1280 x 720 picture lands at display (200, 100), pressed then
    // released.
    EXPECT_EQ(MouseButtons(), (std::vector<mouseAt>{{true, 200, 100}, {false, 200, 100}}));
    EXPECT_TRUE(EndsQuietly());
    EXPECT_EQ(done.load(), 1);
  });
}

TEST_F(StillWorkflows, UnconfirmedShotFailsTheNextStepFiveSecondsLater) {
  ServeWhile([&] {
    base::FakeClock clock;
    Run(Make(&clock), {step("shot"), click(100, 50), key(65)}, clock);
    ASSERT_EQ(Next().Result->Status, "ok");
    // Both the 50 ms ticker and the 5 s timeout must be registered before the clock moves.
    clock.WaitForTimers(2);
    clock.Advance(4999ms);
    EXPECT_FALSE(viewer->Read(200ms).ok()) << "answered before 5 s";
    // The final millisecond fires the timeout, so kShotNotConfirmed answers step 2 and step 3
    // never runs.
    clock.Advance(1ms);
    const proto::AIWorkflowEvent second = Next();
    EXPECT_EQ(second.Step, 2);
    EXPECT_EQ(second.Result->Status, "error");
    EXPECT_EQ(second.Result->Error, kShotNotConfirmed);
    EXPECT_TRUE(EndsQuietly());
    EXPECT_TRUE(MouseButtons().empty());
    EXPECT_EQ(done.load(), 1);
  });
}

TEST_F(StillWorkflows, ConfirmationOfAnotherStepIsAScreenChange) {
  ServeWhile([&] {
    base::FakeClock clock;
    Run(Make(&clock), {step("shot"), click(100, 50)}, clock);
    ASSERT_EQ(Next().Result->Status, "ok");
    // Number 2 does not match the waiting step 1, so the wait reports a screen change.
    ASSERT_TRUE(shotSaved.TryPush(uint8_t{2}));
    const proto::AIWorkflowEvent second = Next();
    EXPECT_EQ(second.Result->Status, "error");
    EXPECT_EQ(second.Result->Error, ErrScreenChanged().Text());
    EXPECT_TRUE(EndsQuietly());
    EXPECT_TRUE(MouseButtons().empty());
  });
}

TEST_F(StillWorkflows, FrameZeroBeforeAnyShotOfTheWorkflowIsStale) {
  ServeWhile([&] {
    base::FakeClock clock;
    stillDesktop& d = Make(&clock);
    // A picture from an earlier request is not one this workflow confirmed.
    ASSERT_NE(Shot(d).Frame, 0u);
    ASSERT_TRUE(shotSaved.TryPush(uint8_t{1})) << "a stale confirmation is dropped at the start";
    Run(d, {click(100, 50), step("shot")}, clock);
    const proto::AIWorkflowEvent first = Next();
    EXPECT_EQ(first.Step, 1);
    EXPECT_EQ(first.Result->Status, "error");
    EXPECT_EQ(first.Result->Error, ErrScreenChanged().Text());
    EXPECT_TRUE(EndsQuietly());
    EXPECT_TRUE(MouseButtons().empty());
    // The stale confirmation was popped at the start and never reused.
    EXPECT_EQ(shotSaved.Size(), 0u);
  });
}

TEST_F(StillWorkflows, ViewOnlyAnswersTheFirstStepAndRunsNothing) {
  ServeWhile([&] {
    base::FakeClock clock;
    // View-only makes the held error kControlUnavailable, so step 1 is answered without a picture.
    viewOnly.store(true);
    Run(Make(&clock), {step("shot"), click(100, 50)}, clock);
    const proto::AIWorkflowEvent first = Next();
    EXPECT_EQ(first.Result->Status, "error");
    EXPECT_EQ(first.Result->Error, kControlUnavailable);
    EXPECT_TRUE(first.Result->PNG.empty());
    EXPECT_TRUE(EndsQuietly());
    EXPECT_EQ(done.load(), 1);
  });
}

TEST_F(StillWorkflows, EscDuringTheThirdOfFiveStepsEndsIt) {
  ServeWhile([&] {
    base::FakeClock clock;
    // Step 2's key also needs the confirmation, as Frame 0 input is refused until a picture is
    // confirmed.
    Run(Make(&clock), {step("shot"), key(65), step("wait"), key(66), key(67)}, clock);
    ASSERT_EQ(Next().Result->Status, "ok");
    ASSERT_TRUE(shotSaved.TryPush(uint8_t{1}));
    const proto::AIWorkflowEvent typed = Next();
    ASSERT_EQ(typed.Result->Status, "ok") << typed.Result->Error;
    // Step 3 looks at the screen every 50 ms of the desktop's clock.
    clock.WaitForTimers(1);
    // Pressing and releasing Esc at the simulated window server sets the watch's signal; the 50 ms
    // advance lets the wait's tick notice it.
    sim::WindowServer::Get().PressKey(overlay::kEscCode, true);
    sim::WindowServer::Get().PressKey(overlay::kEscCode, false);
    clock.Advance(50ms);
    const proto::AIWorkflowEvent third = Next();
    EXPECT_EQ(third.Step, 3);
    EXPECT_EQ(third.Result->Status, "esc");
    EXPECT_EQ(third.Result->Error, "The person pressed Esc.");
    EXPECT_TRUE(EndsQuietly()) << "steps 4 and 5 are neither run nor answered";
    EXPECT_EQ(done.load(), 1);
    std::vector<uint16_t> codes;
    // Only posted key-down events count, so the one code is step 2's key 65.
    for (const sim::InputEvent& e : sim::PostedInputEvents()) {
      if (e.Kind == sim::InputEventKind::kKeyboard && e.Down) codes.push_back(e.KeyCode);
    }
    EXPECT_EQ(codes.size(), 1u) << "only step 2 typed";
  });
}

}  // namespace
}  // namespace kiv::agent
