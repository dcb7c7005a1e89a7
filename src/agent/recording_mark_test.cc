/*
 * Checks the mark name rules case by case, then the recordingMark lifecycle on a simulated Mac
 * whose main queue is served during each test. The fixture turns on a GUI session and a 1280 x 800
 * screen. On teardown it checks that no mark left the overlay in use, then resets the simulated
 * state. Shown counts the visible window server layers only after earlier queued work has run.
 */
#include "agent/recording_mark.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent/test_main_queue.h"
#include "base/log.h"
#include "overlay/service.h"
#include "relay/ai_grant.h"
#include "sim/main_queue.h"
#include "sim/state.h"
#include "sim/window_server.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

TEST(MarkName, CollapsesFallsBackAndShortens) {
  const std::string letters40(40, 'a');
  const struct {
    std::string name;
    bool ai;
    std::string want;
  } cases[] = {
      {"Ann", false, "Ann (Human)"},
      {"Bot", true, "Bot (AI)"},
      {" \t ", true, "Someone (AI)"},
      {"", false, "Someone (Human)"},
      {letters40, true, std::string(32, 'a') + "… (AI)"},
      {std::string(32, 'b'), false, std::string(32, 'b') + " (Human)"},
      {"  Ann \t\t Lee  ", false, "Ann Lee (Human)"},
      {"a\tb  c", true, "a b c (AI)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkName(c.name, c.ai), c.want) << c.name;
}

TEST(RecorderName, AIGrantOrHelperName) {
  transport::Session session;
  // The expectation shows a white-space-only claimed name with an empty hello hostname falling
  // back to "Helper".
  EXPECT_EQ(recorderName(session, " \t"), "Helper (Human)") << "blank names, blank hello";
  session.ClientHello.Hostname = " mac ";
  EXPECT_EQ(recorderName(session, ""), "mac (Human)");
  EXPECT_EQ(recorderName(session, "Ann  Lee"), "Ann Lee (Human)");
  auto grant = std::make_shared<relay::AIGrant>();
  grant->Name = "   ";
  session.AI = grant;
  // Once an AI grant is set, the claimed name is ignored. A blank grant name then falls back to
  // "Someone", just as MarkName does.
  EXPECT_EQ(recorderName(session, "ignored"), "Someone (AI)");
  grant->Name = std::string(40, 'z');
  EXPECT_EQ(recorderName(session, "ignored"), std::string(32, 'z') + "… (AI)");
}

// A simulated Mac whose main queue is served while the test runs, with one
// display of 1280 x 800 at scale 1 shown.
class RecordingMark : public ::testing::Test {
 protected:
  RecordingMark() {
    UseGui(true);
    sim::WindowServer::Get().Reset();
    overlay::SetScreen(1, overlay::Rect{{0, 0}, {1280, 800}}, 1);
  }
  ~RecordingMark() override {
    EXPECT_EQ(overlay::Users(), 0) << "a mark kept the overlay running";
    overlay::SetScreen(0, overlay::Rect{}, 0);
    sim::State::Get().Reset(sim::DefaultConfig());
    sim::WindowServer::Get().Reset();
  }

  static void UseGui(bool on) {
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = on;
    sim::State::Get().Reset(config);
  }

  // The overlay's layers on screen, after what the main queue holds now ran.
  static size_t Shown() {
    std::atomic<bool> ran{false};
    // Posting a marker task and waiting for it to run, in 200 µs sleeps, makes sure earlier posted
    // overlay work has reached the window server before the layers are counted.
    sim::MainQueue::Get().Post([&ran] { ran.store(true); });
    while (!ran.load()) std::this_thread::sleep_for(200us);
    size_t n = 0;
    for (const auto& [id, info] : sim::WindowServer::Get().Layers()) n += info.Hidden ? 0 : 1;
    return n;
  }

};

TEST_F(RecordingMark, RepeatedOnKeepsOneMarkAndOffTakesItAway) {
  ServeWhile([&] {
    base::LogCapture log;
    recordingMark mark("Ann (Human)");
    mark.set(false);  // never on: nothing to take away
    mark.set(true);
    mark.set(true);
    mark.follow(rect{0, 0, 640, 400});
    EXPECT_TRUE(mark.shown());
    EXPECT_EQ(overlay::Users(), 1);
    EXPECT_EQ(Shown(), 1u);
    mark.set(false);
    EXPECT_FALSE(mark.shown());
    EXPECT_EQ(overlay::Users(), 0);
    // Only one "is recording" line appears despite two set(true) calls, and the early set(false)
    // writes nothing.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[RECORD] Ann (Human) is recording",
                                                     "[RECORD] Ann (Human) stopped recording"}));
  });
}

TEST_F(RecordingMark, TheSessionsEndRemovesTheMark) {
  ServeWhile([&] {
    {
      recordingMark mark("Ann (Human)");
      mark.set(true);
      ASSERT_EQ(Shown(), 1u);
      mark.close();
      EXPECT_EQ(overlay::Users(), 0);
      EXPECT_FALSE(sim::WindowServer::Get().Running());
    }
    {
      recordingMark ended("Bob (AI)");
      ended.set(true);
      ASSERT_EQ(overlay::Users(), 1);
    }
    // The destructor alone, with no close, must release the overlay's user count.
    EXPECT_EQ(overlay::Users(), 0) << "destroyed while recording";
  });
}

TEST_F(RecordingMark, WithoutAGuiSessionTheNextOnTriesAgain) {
  ServeWhile([&] {
    base::LogCapture log;
    UseGui(false);
    // With no GUI session and a zero start limit, set(true) fails and logs overlay::kNoGUI, and
    // the mark stays unshown.
    sim::WindowServer::Get().SetStartLimit(0ms);
    recordingMark mark("Ann (Human)");
    mark.set(true);
    EXPECT_FALSE(mark.shown());
    EXPECT_EQ(overlay::Users(), 0);
    mark.set(false);  // nothing shown: nothing logged
    UseGui(true);
    sim::WindowServer::Get().SetStartLimit(2s);
    // This succeeds because set(true) tries again whenever no mark is held.
    mark.set(true);
    EXPECT_TRUE(mark.shown());
    mark.close();
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  std::string("[RECORD] mark for Ann (Human) not shown: ") + overlay::kNoGUI,
                  "[RECORD] Ann (Human) is recording", "[RECORD] Ann (Human) stopped recording"}));
  });
}

}  // namespace
}  // namespace kiv::agent
