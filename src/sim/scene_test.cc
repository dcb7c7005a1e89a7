#include "sim/scene.h"

#include <gtest/gtest.h>

#include "sim/main_queue.h"
#include "sim/person.h"
#include "sim/state.h"

namespace kiv::sim {
namespace {

class SceneTest : public ::testing::Test {
 protected:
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
    MainQueue::Get().Drain();
    State::Get().Reset(DefaultConfig());
  }
};

TEST_F(SceneTest, ScreensInAppKitCoordinatesWithTheMenuBarOnTheMainOne) {
  std::vector<Screen> screens = Scene::Get().Screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].Frame, (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(screens[0].VisibleFrame, (Rect{0, 0, 1440, 876}));
  // Top edges aligned: the taller screen reaches below the main one.
  EXPECT_EQ(screens[1].Frame, (Rect{1440, -180, 1920, 1080}));
  EXPECT_EQ(screens[1].VisibleFrame, screens[1].Frame);
  EXPECT_EQ(Scene::Get().FocusedScreen().DisplayID, 1u);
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
    off.Enabled = false;
    w.Controls = {ok, off};
    Scene::Get().PutWindow(w);
  });
  MainQueue::Get().Drain();
  person::Click("w.ok");  // not shown yet
  MainQueue::Get().Drain();
  EXPECT_EQ(clicks, 0);

  MainQueue::Get().Post([] {
    Scene::Get().OrderFront("w", false);
    Scene::Get().MakeKey("w");
  });
  person::Click("w.ok");
  person::Click("w.off");
  person::PressReturn();
  person::PressEscape();
  MainQueue::Get().Drain();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(keys, 1);

  person::Close("w");
  person::Click("w.ok");
  MainQueue::Get().Drain();
  EXPECT_EQ(clicks, 1);
  std::optional<AppWindow> closed = Scene::Get().FindWindow("w");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->Visible);
  EXPECT_EQ(Scene::Get().KeyWindow(), "");
  EXPECT_EQ(Scene::Get().Events(), (std::vector<std::string>{"front w", "key w", "out w"}));
  nlohmann::json snapshot = Scene::Get().Snapshot();
  EXPECT_EQ(snapshot["windows"][0]["controls"][0]["id"], "w.ok");
  EXPECT_EQ(snapshot["windows"][0]["visible"], false);
}

}  // namespace
}  // namespace kiv::sim
