/*
 * Checks the headless notice panel. A second, non-primary display gets the focus, yet the notice
 * is placed by the first screen's visible frame, at its top right. The test checks the panel's
 * level, that it is not closable, never becomes key and causes no activation, and that each notice
 * is removed exactly 8 s after it was shown.
 */
#include "agentui/notice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "agentui/headless_test_util.h"
#include "sim/person.h"

namespace kiv::agentui {
namespace {

using namespace std::chrono_literals;
using sim::MainQueue;
using sim::Scene;

class NoticeTest : public HeadlessTest {};

// Notice windows are recognised by their "notice." ID prefix.
std::vector<sim::AppWindow> Notices() {
  std::vector<sim::AppWindow> out;
  for (const sim::AppWindow& w : Scene::Get().Windows()) {
    if (w.ID.rfind("notice.", 0) == 0) out.push_back(w);
  }
  return out;
}

TEST_F(NoticeTest, TopRightOfTheMenuBarScreenForEightSecondsNeverKey) {
  sim::Display second = sim::State::Get().displays().List().front();
  second.ID = 2;
  second.Primary = false;
  second.X = 1440;
  ASSERT_FALSE(sim::State::Get().displays().Add(second));
  sim::person::FocusScreen(2);
  MainQueue::Get().Drain();
  // The first screen stays the 1440 x 875 one after focusing screen 2.
  ASSERT_EQ(Scene::Get().Screens().front().VisibleFrame, (sim::Rect{0, 0, 1440, 875}));

  Notice("Kiv Remote", "Session ended by relay admin.");
  MainQueue::Get().Drain();
  std::vector<sim::AppWindow> shown = Notices();
  ASSERT_EQ(shown.size(), 1u);
  const sim::AppWindow& n = shown.front();
  // The x is 1440 - 360 = 1080 and the y is 875 - 96 = 779.
  EXPECT_EQ(n.Frame, (sim::Rect{1080, 779, 340, 76}));
  EXPECT_EQ(n.Title, "Kiv Remote");
  EXPECT_TRUE(n.Visible);
  EXPECT_EQ(n.Level, 25);
  EXPECT_FALSE(n.Closable());
  EXPECT_FALSE(n.CanBecomeKey);
  ASSERT_EQ(n.Controls.size(), 1u);
  EXPECT_EQ(n.Controls[0].Text, "Session ended by relay admin.");
  // The label is inset by 14 and 10 within 340 x 76, so it is 312 x 56.
  EXPECT_EQ(n.Controls[0].Frame, (sim::Rect{14, 10, 312, 56}));
  EXPECT_EQ(n.Controls[0].Font, "system 14");
  std::vector<std::string> events = Scene::Get().Events();
  EXPECT_EQ(events, (std::vector<std::string>{"front " + n.ID}));
  EXPECT_EQ(Scene::Get().KeyWindow(), "");

  // The second notice is shown at 4 s, so it is due at 12 s and the first at 8 s.
  clock.Advance(4s);
  Notice("Kiv Remote", "A second one.");
  MainQueue::Get().Drain();
  ASSERT_EQ(Notices().size(), 2u);
  EXPECT_EQ(Notices()[0].Frame, Notices()[1].Frame) << "stacked at the same place";

  // At 8 s minus 1 ns both notices remain; the next nanosecond reaches the first one's removal.
  clock.Advance(4s - 1ns);
  MainQueue::Get().Drain();
  EXPECT_EQ(Notices().size(), 2u);
  clock.Advance(1ns);
  MainQueue::Get().Drain();
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].Controls[0].Text, "A second one.");
  clock.Advance(4s);
  MainQueue::Get().Drain();
  EXPECT_TRUE(Notices().empty());
  events = Scene::Get().Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "activate"), 0);
}

}  // namespace
}  // namespace kiv::agentui
