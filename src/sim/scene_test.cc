/*
 * Tests that drive the Scene as the person would. Scene changes are posted to MainQueue, person
 * acts are queued, and Drain runs them all before the scene's state, events and snapshot are
 * checked. The fixture sets up two displays and resets State and Scene before each test.
 * Afterwards it drains and restores the default configuration, so no test sees another's windows
 * or events.
 */
#include "sim/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/main_queue.h"
#include "sim/person.h"
#include "sim/state.h"

namespace kiv::sim {
namespace {

class SceneTest : public ::testing::Test {
 protected:
  // The main display is 1440 by 900. Display 2 sits to its right at x 1440, is 1920 by 1080 and is
  // not primary.
  SceneTest() {
    Config config = DefaultConfig();
    config.GuiSession = true;
    config.Displays[0].Width = 1440;
    config.Displays[0].Height = 900;
    Display right = config.Displays[0];
    right.ID = 2;
    right.Primary = false;
    right.X = 1440;
    right.Width = 1920;
    right.Height = 1080;
    config.Displays.push_back(right);
    State::Get().Reset(config);
    Scene::Get().Reset();
  }
  ~SceneTest() override {
    // Any work still queued runs against this test's state before the configuration is reset under
    // it.
    MainQueue::Get().Drain();
    State::Get().Reset(DefaultConfig());
  }
};

TEST_F(SceneTest, ScreensInAppKitCoordinatesWithTheMenuBarOnTheMainOne) {
  std::vector<Screen> screens = Scene::Get().Screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].Frame, (Rect{0, 0, 1440, 900}));
  // The menu bar takes 24 points from the main screen's visible frame: 900 - 24 = 876.
  EXPECT_EQ(screens[0].VisibleFrame, (Rect{0, 0, 1440, 876}));
  // Top edges aligned: the taller screen reaches below the main one.
  EXPECT_EQ(screens[1].Frame, (Rect{1440, -180, 1920, 1080}));
  // Only the first screen holds the menu bar, so the second one's visible frame is all of it.
  EXPECT_EQ(screens[1].VisibleFrame, screens[1].Frame);
  EXPECT_EQ(Scene::Get().FocusedScreen().DisplayID, 1u);
  // The focus moves on the main queue, so it only shows after the Drain.
  person::FocusScreen(2);
  MainQueue::Get().Drain();
  EXPECT_EQ(Scene::Get().FocusedScreen().DisplayID, 2u);
}

TEST_F(SceneTest, ThePersonActsOnlyOnShownEnabledControls) {
  int clicks = 0, keys = 0;
  MainQueue::Get().Post([&] {
    AppWindow w;
    w.ID = "w";
    w.Style = {"titled", "closable"};
    w.ReleasedWhenClosed = false;
    Control ok;
    ok.ID = "w.ok";
    ok.Kind = "button";
    ok.KeyEquivalent = "\r";
    ok.Action = [&](Trigger how) { how == Trigger::Key ? ++keys : ++clicks; };
    Control off = ok;
    off.ID = "w.off";
    off.KeyEquivalent.clear();
    // A disabled control without a key equivalent: neither a click nor Return may reach it.
    off.Enabled = false;
    w.Controls = {ok, off};
    Scene::Get().PutWindow(w);
  });
  MainQueue::Get().Drain();
  person::Click("w.ok");  // not shown yet
  MainQueue::Get().Drain();
  EXPECT_EQ(clicks, 0);

  // This is not drained before the acts below. The counts expect the window to be front and key by
  // the time the click and Return are handled.
  MainQueue::Get().Post([] {
    Scene::Get().OrderFront("w", false);
    Scene::Get().MakeKey("w");
  });
  person::Click("w.ok");
  person::Click("w.off");
  // Return reaches w.ok as a key trigger, so keys becomes 1. No control has Escape as its key
  // equivalent, so Escape counts nothing.
  person::PressReturn();
  person::PressEscape();
  MainQueue::Get().Drain();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(keys, 1);

  // The window is not released when closed, so it stays in the scene, hidden and no longer key.
  // The click after the close counts nothing.
  person::Close("w");
  person::Click("w.ok");
  MainQueue::Get().Drain();
  EXPECT_EQ(clicks, 1);
  std::optional<AppWindow> closed = Scene::Get().FindWindow("w");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->Visible);
  EXPECT_EQ(Scene::Get().KeyWindow(), "");
  // There is no "activate" event, because OrderFront was asked not to activate.
  EXPECT_EQ(Scene::Get().Events(), (std::vector<std::string>{"front w", "key w", "out w"}));
  nlohmann::json snapshot = Scene::Get().Snapshot();
  EXPECT_EQ(snapshot["windows"][0]["controls"][0]["id"], "w.ok");
  EXPECT_EQ(snapshot["windows"][0]["visible"], false);
}

TEST_F(SceneTest, MiniaturiseDockClickAndQuitAskTheDelegates) {
  int closes = 0, reopens = 0;
  std::string reply = "later";
  MainQueue::Get().Post([&] {
    AppWindow w;
    w.ID = "w";
    w.Style = {"titled", "closable", "miniaturizable"};
    w.ReleasedWhenClosed = false;
    w.WillClose = [&] { ++closes; };
    AppWindow fixed;
    fixed.ID = "fixed";
    fixed.Style = {"titled"};
    Scene::Get().PutWindow(w);
    Scene::Get().PutWindow(fixed);
    Scene::Get().OrderFront("w", false);
    Scene::Get().OrderFront("fixed", false);
  });
  MainQueue::Get().Drain();
  person::Miniaturize("w");
  // "fixed" lacks the "miniaturizable" style, so it stays where it is.
  person::Miniaturize("fixed");  // not miniaturisable
  MainQueue::Get().Drain();
  EXPECT_TRUE(Scene::Get().FindWindow("w")->Miniaturized);
  EXPECT_FALSE(Scene::Get().FindWindow("w")->Visible);
  EXPECT_FALSE(Scene::Get().FindWindow("fixed")->Miniaturized);

  // No application set up: a menu-bar agent has no Dock icon.
  person::ClickDockIcon();
  person::Quit();
  MainQueue::Get().Drain();
  // Without an application, neither the Dock click nor the quit brings w back.
  EXPECT_TRUE(Scene::Get().FindWindow("w")->Miniaturized);

  MainQueue::Get().Post([&] {
    Application app;
    app.Regular = true;
    // The first answer is false (reopens 1) and leaves w in the Dock. The second is true (reopens
    // 2), and the scene restores w.
    app.ShouldHandleReopen = [&] { return ++reopens > 1; };
    app.ShouldTerminate = [&] { return reply; };
    Scene::Get().SetApplication(app);
  });
  person::ClickDockIcon();  // the delegate says no
  MainQueue::Get().Drain();
  EXPECT_TRUE(Scene::Get().FindWindow("w")->Miniaturized);
  person::ClickDockIcon();
  MainQueue::Get().Drain();
  EXPECT_FALSE(Scene::Get().FindWindow("w")->Miniaturized);
  EXPECT_TRUE(Scene::Get().FindWindow("w")->Visible);
  EXPECT_EQ(reopens, 2);

  // The delegate answers "later" once, then "now", which the scene records as "terminate later"
  // and "terminate".
  person::Quit();
  MainQueue::Get().Drain();
  reply = "now";
  person::Quit();
  MainQueue::Get().Drain();
  person::Close("w");
  MainQueue::Get().Drain();
  // windowWillClose runs once for the close, even after the quit that was answered "now".
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(Scene::Get().FindWindow("w")->Visible);
  std::vector<std::string> events = Scene::Get().Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "terminate later"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "terminate"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "deminiaturize w"), 1);
}

}  // namespace
}  // namespace kiv::sim
