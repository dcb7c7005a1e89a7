/*
 * Runs watchPermissions and controlChosen against the headless window and simulated macOS state,
 * on a fake clock. The fixture's Permission answers each check from granted_ and counts it in
 * checks_, so tests can tell exactly when the watch looks again. Last drains the simulated main
 * queue before reading the newest window record, because the model's updates land there.
 */
#include "agent/drophelp_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "agentui/drophelp.h"
#include "agentui/drophelp_headless_linux.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "base/clock.h"
#include "base/context.h"
#include "input/mac_backend.h"
#include "sim/input_events.h"
#include "sim/main_queue.h"
#include "sim/state.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;
using agentui::headless::DrophelpRecords;

const char kAccessibilityURL[] = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The window model on the headless window, and an Accessibility gate whose
// fresh checks answer as the test says and are counted.
class DrophelpWatch : public testing::Test {
 protected:
  DrophelpWatch() {
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = true;
    config.ScreenRecording = false;
    sim::State::Get().Reset(config);
    agentui::ResetHeadless();
    // The prepare call must return 1 before StartDrophelp is called.
    EXPECT_EQ(kiv_dh_prepare(), 1);
    backend_ = input::NewMacBackend();
    permission_ = std::make_unique<input::Permission>(
        *backend_, [] { return base::Error(); },
        [this]() -> base::Result<bool> {
          ++checks_;
          return granted_.load();
        },
        clock_, [](const std::string&) {});
    model_ = agentui::StartDrophelp([] {}, nullptr);
  }
  ~DrophelpWatch() override {
    // The model goes first and the queue is drained after it, so queued updates run before the
    // headless records and simulated state are reset.
    model_.reset();
    sim::MainQueue::Get().Drain();
    agentui::ResetHeadless();
    sim::State::Get().Reset(sim::DefaultConfig());
  }

  agentui::headless::DrophelpRecord Last() {
    sim::MainQueue::Get().Drain();
    return DrophelpRecords().back();
  }

  // Moves the clock on and waits until the watch sleeps again.
  void Advance(base::Duration d) {
    clock_.Advance(d);
    // WaitForTimers(1) blocks until the watch thread has gone back to sleep, so checks_ and the
    // records are stable when the test reads them.
    clock_.WaitForTimers(1);
  }

  base::FakeClock clock_;
  std::atomic<bool> granted_{false};
  std::atomic<int> checks_{0};
  std::unique_ptr<input::MacBackend> backend_;
  std::unique_ptr<input::Permission> permission_;
  std::unique_ptr<agentui::Drophelp> model_;
};

TEST_F(DrophelpWatch, PollsEveryTwoSecondsUntilAccessibilityIsGrantedThenEveryTen) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watch([&, ctx = ctx] { watchPermissions(ctx, *model_, *permission_, clock_); });
  // The watch checks once on start, before its first sleep.
  clock_.WaitForTimers(1);
  EXPECT_EQ(checks_.load(), 1);
  EXPECT_EQ(Last().Screen, 0);
  EXPECT_EQ(Last().Accessibility, 0);

  // 1999 ms is one short of kWatchMissing, so no second check yet.
  clock_.Advance(1999ms);
  EXPECT_EQ(checks_.load(), 1);
  Advance(1ms);
  EXPECT_EQ(checks_.load(), 2);

  // The grant is seen at the next 2 s check, and from then on the watch sleeps kWatchGranted.
  granted_ = true;
  Advance(2s);
  EXPECT_EQ(checks_.load(), 3);
  EXPECT_EQ(Last().Accessibility, 1);

  // A Screen Recording change shows only at the next check, 10 s later: after 9999 ms the row is
  // still 0.
  sim::State::Get().permissions().SetScreenRecording(true);
  clock_.Advance(9999ms);
  EXPECT_EQ(checks_.load(), 3);
  EXPECT_EQ(Last().Screen, 0);
  Advance(1ms);
  EXPECT_EQ(checks_.load(), 4);
  EXPECT_EQ(Last().Screen, 1);

  cancel();
  watch.join();
}

TEST_F(DrophelpWatch, ControlChosenWithAccessibilityMissingPromptsShowsAndOpensItsPane) {
  const int prompts = sim::AccessPrompts();
  // With Accessibility missing, controlChosen prompts once, shows the row as 0 and opens the
  // Accessibility pane's address.
  controlChosen(*model_, *permission_);
  EXPECT_EQ(sim::AccessPrompts(), prompts + 1);
  EXPECT_EQ(Last().Accessibility, 0);
  EXPECT_THAT(agentui::headless::OpenedURLs(), testing::ElementsAre(kAccessibilityURL));

  // Granted: nothing is asked or opened.
  granted_ = true;
  clock_.Advance(2s);
  // Once the fresh check finds Accessibility granted, controlChosen returns early: no prompt and
  // no second address opened.
  controlChosen(*model_, *permission_);
  EXPECT_EQ(sim::AccessPrompts(), prompts + 1);
  EXPECT_EQ(agentui::headless::OpenedURLs().size(), 1u);
}

}  // namespace
}  // namespace kiv::agent
