#include "sim/displays.h"

#include <gtest/gtest.h>

namespace kiv::sim {
namespace {

Display Make(uint32_t id, bool primary) {
  Display d;
  d.ID = id;
  d.Width = 1512;
  d.Height = 982;
  d.Scale = 2;
  d.ModeWidth = 3024;
  d.ModeHeight = 1964;
  d.Primary = primary;
  return d;
}

TEST(SimDisplays, ScriptedChanges) {
  Displays displays;
  displays.Reset({Make(1, false), Make(2, true)}, {});
  EXPECT_EQ(displays.MainID(), 2u);

  ASSERT_FALSE(displays.Resize(1, 1280, 800, 1.5));
  Display d = *displays.Find(1);
  EXPECT_EQ(d.Width, 1280);
  EXPECT_EQ(d.ModeWidth, 1920);
  EXPECT_EQ(d.ModeHeight, 1200);

  ASSERT_FALSE(displays.Rotate(1, 90));
  d = *displays.Find(1);
  EXPECT_EQ(d.Rotation, 90);
  EXPECT_EQ(d.Width, 800);
  EXPECT_EQ(d.ModeWidth, 1200);
  ASSERT_FALSE(displays.Rotate(1, 270));  // a half turn keeps the shape
  EXPECT_EQ(displays.Find(1)->Width, 800);

  ASSERT_FALSE(displays.SetPrimary(1));
  EXPECT_EQ(displays.MainID(), 1u);
  EXPECT_FALSE(displays.Find(2)->Primary);

  ASSERT_FALSE(displays.Remove(1));
  EXPECT_FALSE(displays.Find(1));
  EXPECT_EQ(displays.MainID(), 2u);  // the first display when none is primary
}

TEST(SimDisplays, ContentMovesOncePerTickUnlessHeldStill) {
  using std::chrono::milliseconds;
  Displays displays;
  Display d = Make(1, true);
  d.RefreshHz = 50;  // ticks of 20 ms
  displays.Reset({d}, {});
  const std::chrono::steady_clock::time_point tick0(milliseconds(20 * 1000));
  const uint64_t start = *displays.Advance(1, tick0);
  // Four streams asking within one tick see one picture.
  for (int stream = 0; stream < 4; stream++) {
    EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(stream * 4)), start);
  }
  EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(20)), start + 1);
  EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(39)), start + 1);
  EXPECT_EQ(displays.NextTick(1, tick0 + milliseconds(39)), tick0 + milliseconds(40));
  ASSERT_FALSE(displays.HoldStill(1, true));
  EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(40)), start + 1);
  ASSERT_FALSE(displays.Touch(1));
  EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(40)), start + 2);
  EXPECT_FALSE(displays.Advance(7, tick0));
  EXPECT_FALSE(displays.NextTick(7, tick0));
}

TEST(SimDisplays, ErrorsNameTheMissingThing) {
  Displays displays;
  displays.Reset({Make(1, true)}, {});
  EXPECT_EQ(displays.Add(Make(1, false)).Text(), "sim: display 1 exists");
  EXPECT_EQ(displays.Remove(9).Text(), "sim: no display 9");
  EXPECT_EQ(displays.Rotate(9, 90).Text(), "sim: no display 9");
  EXPECT_EQ(displays.HoldStill(9, true).Text(), "sim: no display 9");
  Window w;
  w.ID = 4;
  ASSERT_FALSE(displays.AddWindow(w));
  EXPECT_EQ(displays.AddWindow(w).Text(), "sim: window 4 exists");
  EXPECT_EQ(displays.RemoveWindow(5).Text(), "sim: no window 5");
  const uint64_t before = displays.Version();
  ASSERT_FALSE(displays.RemoveWindow(4));
  EXPECT_GT(displays.Version(), before);
}

}  // namespace
}  // namespace kiv::sim
