#include "agent/screens.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "sim/state.h"

namespace kiv::agent {
namespace {

using capture::Output;

Output Out(std::string name, int32_t left, int32_t w, int32_t h, bool primary) {
  return Output{std::move(name), left, 0, left + w, h, primary};
}

TEST(MacScreens, SelectRaisesTheEventOnlyForAChange) {
  macScreens screens;
  EXPECT_TRUE(screens.Select("2"));
  EXPECT_EQ(screens.ScreenEvent(), (std::pair<uint64_t, uint8_t>{1, 1}));
  EXPECT_FALSE(screens.Select("2"));  // already wanted
  EXPECT_EQ(screens.ScreenEvent().first, 1u);
  EXPECT_EQ(screens.choice(), (std::pair<std::string, uint64_t>{"2", 1}));

  macScreens idle;
  ASSERT_TRUE(idle.openCurrent(0, "", "1", false).second);
  EXPECT_FALSE(idle.Select("1"));  // the shown display while nothing is wanted
  EXPECT_TRUE(idle.Select("3"));
}

TEST(MacScreens, OpenCurrentRecordsAndFallsBack) {
  base::LogCapture log;
  macScreens screens;
  ASSERT_TRUE(screens.Select("7"));
  // A stale event changes nothing.
  EXPECT_EQ(screens.openCurrent(0, "7", "1", true), (std::pair<uint64_t, bool>{1, false}));
  EXPECT_EQ(screens.Want(), "7");

  EXPECT_EQ(screens.openCurrent(1, "7", "1", true), (std::pair<uint64_t, bool>{2, true}));
  EXPECT_EQ(screens.Want(), "");
  EXPECT_EQ(screens.ScreenEvent(), (std::pair<uint64_t, uint8_t>{2, 2}));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[SCREEN] display 7 is gone; showing the main display 1"});

  // A fall-back from a display nobody wants any more raises nothing.
  EXPECT_EQ(screens.openCurrent(2, "9", "1", true), (std::pair<uint64_t, bool>{2, true}));
  EXPECT_EQ(screens.openCurrent(2, "", "1", true), (std::pair<uint64_t, bool>{2, true}));
  EXPECT_FALSE(screens.Stale("", "1"));
  ASSERT_TRUE(screens.Select("3"));
  EXPECT_TRUE(screens.Stale("", "1"));
  EXPECT_FALSE(screens.Stale("3", "1"));
  EXPECT_FALSE(screens.Stale("", "3"));
}

TEST(MacScreens, WithEventRunsOnlyForTheCurrentEvent) {
  macScreens screens;
  int runs = 0;
  EXPECT_FALSE(screens.withEvent(0, [&] {
    ++runs;
    return base::Error();
  }));
  const base::Error inner("overlay: busy");
  EXPECT_EQ(screens.withEvent(0, [&] { return inner; }), inner);
  ASSERT_TRUE(screens.Select("2"));
  const base::Error stale = screens.withEvent(0, [&] {
    ++runs;
    return base::Error();
  });
  EXPECT_TRUE(stale.Is(ErrScreenChanged()));
  EXPECT_EQ(stale.Text(), "The screen changed. Take a new shot.");
  EXPECT_EQ(runs, 1);
}

TEST(MacScreens, TheLastLeaverForgetsTheChoice) {
  macScreens screens;
  auto leaveA = screens.Join();
  auto leaveB = screens.Join();
  ASSERT_TRUE(screens.Select("2"));
  ASSERT_TRUE(screens.openCurrent(1, "2", "2", false).second);
  leaveA();
  leaveA();  // works once only
  EXPECT_EQ(screens.Want(), "2");
  leaveB();
  EXPECT_EQ(screens.Want(), "");
  EXPECT_TRUE(screens.Select("2"));            // shown was cleared too
  EXPECT_EQ(screens.ScreenEvent().first, 2u);  // the event keeps counting
}

// A switcher over a scripted list with a recording send.
class Switcher : public ::testing::Test {
 protected:
  screenSwitcher Make(bool enabled = true) {
    return screenSwitcher(
        &pool, enabled,
        [this](const proto::Message& m) {
          if (failSend) return base::Error("transport: closed");
          sent.push_back(*m.As<proto::ScreenList>());
          return base::Error();
        },
        [this]() -> base::Result<std::vector<Output>> {
          ++listings;
          if (listFails) return base::Error("capture: no active display");
          return outputs;
        },
        clock);
  }

  macScreens pool;
  base::FakeClock clock;
  std::vector<Output> outputs = {Out("1", 0, 2880, 1800, true), Out("2", 2880, 1920, 1080, false)};
  std::vector<proto::ScreenList> sent;
  bool failSend = false;
  bool listFails = false;
  int listings = 0;
};

TEST_F(Switcher, ReportsOnlyChanges) {
  screenSwitcher s = Make();
  ASSERT_FALSE(s.report("1", true));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Shown, 1);
  EXPECT_EQ(sent[0].Reason, 0);
  EXPECT_EQ(sent[0].ListID, capture::ListID(outputs));

  ASSERT_FALSE(s.report("1", false));
  EXPECT_EQ(sent.size(), 1u);  // nothing changed
  EXPECT_EQ(listings, 1);      // and the list is re-read only after 2 s
  ASSERT_FALSE(s.report("2", false));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Shown, 2);
  EXPECT_EQ(sent[1].Reason, 0);

  outputs.pop_back();
  clock.Advance(std::chrono::milliseconds(1999));
  ASSERT_FALSE(s.report("2", false));
  EXPECT_EQ(sent.size(), 2u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_FALSE(s.report("2", false));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].Screens.size(), 1u);
  EXPECT_EQ(sent[2].Shown, 1);  // the shown display is no longer listed
}

TEST_F(Switcher, ReasonFollowsTheEvent) {
  screenSwitcher a = Make();
  screenSwitcher b = Make();
  ASSERT_FALSE(a.report("1", true));
  ASSERT_FALSE(b.report("1", true));

  // A's viewer chooses display 2: both viewers' next lists say why.
  proto::SelectScreen pick{capture::ListID(outputs), 2};
  base::LogCapture log;
  auto [changed, err] = a.choose(pick, "1");
  EXPECT_TRUE(changed);
  EXPECT_FALSE(err);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[SCREEN] viewer chose screen 2 of 2: 2 1920x1080"});
  ASSERT_TRUE(pool.openCurrent(1, "2", "2", false).second);
  ASSERT_FALSE(a.report("2", true));
  ASSERT_FALSE(b.report("2", true));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].Reason, 1);
  EXPECT_EQ(sent[3].Reason, 1);
  EXPECT_EQ(sent[3].Shown, 2);

  // Display 2 goes: the fall-back gives reason 2 to everyone.
  ASSERT_TRUE(pool.openCurrent(1, "2", "1", true).second);
  ASSERT_FALSE(a.report("1", true));
  ASSERT_FALSE(b.report("1", true));
  EXPECT_EQ(sent[4].Reason, 2);
  EXPECT_EQ(sent[5].Reason, 2);

  // Without an event change the reason is 0 again.
  outputs.push_back(Out("3", -100, 100, 100, false));
  ASSERT_FALSE(a.report("1", true));
  EXPECT_EQ(sent.back().Reason, 0);
}

TEST_F(Switcher, AFirstListAlwaysHasReasonZero) {
  ASSERT_TRUE(pool.Select("2"));
  screenSwitcher s = Make();
  ASSERT_FALSE(s.report("2", true));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Reason, 0);
}

TEST_F(Switcher, PicksThatDoNotFitGetTheListAgain) {
  screenSwitcher s = Make();
  ASSERT_TRUE(pool.openCurrent(0, "", "1", false).second);
  ASSERT_FALSE(s.report("1", true));
  const uint32_t id = capture::ListID(outputs);
  const proto::SelectScreen picks[] = {
      {id + 1, 1},  // another list
      {id, 3},      // past the end
      {id, 1},      // the display already shown
  };
  for (const proto::SelectScreen& pick : picks) {
    const size_t before = sent.size();
    auto [changed, err] = s.choose(pick, "1");
    EXPECT_FALSE(changed);
    EXPECT_FALSE(err);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().Reason, 0);
    EXPECT_EQ(sent.back().Shown, 1);
  }
  EXPECT_EQ(pool.ScreenEvent().first, 0u);

  failSend = true;
  auto [changed, err] = s.choose(picks[0], "1");
  EXPECT_FALSE(changed);
  EXPECT_EQ(err.Text(), "transport: closed");
}

TEST_F(Switcher, ListingFailuresAreLoggedOnce) {
  base::LogCapture log;
  screenSwitcher s = Make();
  listFails = true;
  ASSERT_FALSE(s.report("1", true));
  ASSERT_FALSE(s.report("1", true));
  EXPECT_TRUE(sent.empty());  // no list at all: nothing to send
  auto [changed, err] = s.choose(proto::SelectScreen{0, 1}, "1");
  EXPECT_FALSE(changed);
  EXPECT_TRUE(sent.empty());  // and picks are ignored
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[SCREEN] list unavailable: capture: no active display"});

  listFails = false;
  ASSERT_FALSE(s.report("1", true));
  ASSERT_EQ(sent.size(), 1u);
  listFails = true;
  ASSERT_FALSE(s.report("2", true));  // the previous list stays in use
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Screens.size(), 2u);
  EXPECT_EQ(log.Lines().size(), 2u);  // logged again after a success
}

TEST_F(Switcher, DisabledSwitcherDoesNothing) {
  screenSwitcher off = Make(false);
  EXPECT_FALSE(off.report("1", true));
  EXPECT_FALSE(off.choose(proto::SelectScreen{capture::ListID(outputs), 2}, "1").first);
  screenSwitcher noPool(nullptr, true, [](const proto::Message&) { return base::Error(); });
  EXPECT_FALSE(noPool.report("1", true));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(listings, 0);
}

TEST_F(Switcher, FailedSendIsNotRemembered) {
  screenSwitcher s = Make();
  failSend = true;
  EXPECT_EQ(s.report("1", true).Text(), "transport: closed");
  failSend = false;
  ASSERT_FALSE(s.report("1", true));
  EXPECT_EQ(sent.size(), 1u);
}

TEST(SwitcherOverCapture, ListsTheSimulatedDisplays) {
  sim::Config config = sim::DefaultConfig();
  sim::Display second = config.Displays[0];
  second.ID = 5;
  second.X = -1280;
  second.Primary = false;
  config.Displays.push_back(second);
  sim::State::Get().Reset(config);
  macScreens pool;
  std::vector<proto::ScreenList> sent;
  screenSwitcher s = newScreenSwitcher(&pool, true, [&](const proto::Message& m) {
    sent.push_back(*m.As<proto::ScreenList>());
    return base::Error();
  });
  ASSERT_FALSE(s.report("5", true));
  sim::State::Get().Reset();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Screens.size(), 2u);
  EXPECT_EQ(sent[0].Screens[0], (proto::Screen{0, 0, 1280, 800, true}));
  EXPECT_EQ(sent[0].Screens[1], (proto::Screen{-1280, 0, 1280, 800, false}));
  EXPECT_EQ(sent[0].Shown, 2);
}

TEST(DisplayText, DescribesTheDisplay) {
  capture::Display d;
  d.ID = 69733382;
  d.PointsWidth = 1512;
  d.PointsHeight = 982;
  d.Scale = 2;
  d.ModeWidth = 3024;
  d.ModeHeight = 1964;
  EXPECT_EQ(displayText(d), "display 69733382: 1512x982 points, scale 2, mode 3024x1964 px");
  d.Scale = 1.25;
  d.Rotation = 90;
  EXPECT_EQ(displayText(d),
            "display 69733382: 1512x982 points, scale 1.2, mode 3024x1964 px, rotated 90°");
}

}  // namespace
}  // namespace kiv::agent
