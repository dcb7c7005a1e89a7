/*
 * Tests the simulated display set: which displays it refuses for their pixel space, how allowing
 * uncapturable displays changes that, scripted resize, rotate, primary and remove changes, the
 * per-tick content counter, and the texts of its errors. Each test fills a Displays with Reset and
 * then drives its methods. Methods that report an error return something falsy on success and
 * something truthy with a Text() message on refusal, so EXPECT_TRUE marks a refused change. Make
 * gives a display of 1512x982 points at scale 2 whose mode is exactly those points times the
 * scale, 3024x1964 pixels.
 */
#include "sim/displays.h"

#include <gtest/gtest.h>

#include <cmath>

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

// Displays whose pixel space no Mac has are refused, whichever way they
// would come: the overlay and the capture work in 32-bit pixels, and a
// display that capture cannot serve would leave its viewers without a
// picture.
TEST(SimDisplays, RefusesPixelSpacesNoMacHas) {
  // Every bad display starts from Make with id 7, the id the expected refusal message names.
  auto with = [](auto change) {
    Display d = Make(7, false);
    change(d);
    return d;
  };
  const struct {
    const char* name;
    Display display;
  } bad[] = {
      {"origin near -1e9 points at scale 3", with([](Display& d) { d.X = -1e9; d.Scale = 3; })},
      {"pixels beyond the bound", with([](Display& d) { d.X = kMaxPixelCoordinate / 2.0; })},
      {"points beyond the bound", with([](Display& d) { d.Y = -kMaxPixelCoordinate - 1.0; d.Scale = 1; })},
      {"far edge beyond the bound", with([](Display& d) { d.Width = kMaxPixelCoordinate + 1.0; d.Scale = 1; })},
      {"scale above 8", with([](Display& d) { d.Scale = 8.5; })},
      {"scale 8", with([](Display& d) { d.Scale = 8; })},
      {"scale 5", with([](Display& d) { d.Scale = 5; })},
      {"scale just above 4", with([](Display& d) { d.Scale = 4.01; })},
      {"scale below 1", with([](Display& d) { d.Scale = 0.5; })},
      {"no scale", with([](Display& d) { d.Scale = 0; })},
      {"capture wider than 16384 pixels", with([](Display& d) { d.Width = 8193; })},
      {"no whole point wide once cut", with([](Display& d) { d.Width = 0.6; })},
      {"capture under 2 pixels high", with([](Display& d) { d.Height = 1; d.Scale = 1; })},
      {"no size", with([](Display& d) { d.Height = 0; })},
      {"not a number", with([](Display& d) { d.X = std::nan(""); })},
      {"mode too wide", with([](Display& d) { d.ModeWidth = kMaxMode + 1; })},
      {"negative mode", with([](Display& d) { d.ModeHeight = -1; })},
  };
  // Each bad display is checked three ways: PixelSpaceFits alone, Add into a set holding display 1
  // (which must fail with the message), and Reset with both (which drops display 7 silently and
  // keeps only display 1).
  for (const auto& c : bad) {
    EXPECT_FALSE(PixelSpaceFits(c.display)) << c.name;
    Displays displays;
    displays.Reset({Make(1, true)}, {});
    EXPECT_EQ(displays.Add(c.display).Text(), "sim: display 7 has a pixel space no Mac has") << c.name;
    displays.Reset({Make(1, true), c.display}, {});
    EXPECT_EQ(displays.List().size(), 1u) << c.name;
    EXPECT_FALSE(displays.Find(7)) << c.name;
  }
  // A refused Move, Resize or SetMode must leave the display as it was. For example, 8193 points
  // at scale 2 are 16386 pixels, past the 16384 that capture serves.
  Displays displays;
  displays.Reset({Make(1, true)}, {});
  const Display before = *displays.Find(1);
  EXPECT_TRUE(displays.Move(1, -1e9, 0));
  EXPECT_TRUE(displays.Resize(1, 1e9, 800, 2));
  EXPECT_TRUE(displays.Resize(1, 1280, 800, 9));
  EXPECT_TRUE(displays.Resize(1, 1280, 800, 0.5));
  EXPECT_TRUE(displays.Resize(1, 8193, 800, 2));
  EXPECT_TRUE(displays.SetMode(1, kMaxMode + 1, 800, 60));
  EXPECT_EQ(displays.Find(1)->X, before.X);
  EXPECT_EQ(displays.Find(1)->Width, before.Width);
  EXPECT_EQ(displays.Find(1)->ModeWidth, before.ModeWidth);
  // At the bound, and at every scale a Mac has: fine.
  EXPECT_FALSE(displays.Move(1, -kMaxPixelCoordinate / 2.0, kMaxPixelCoordinate / 2.0 - 982));
  EXPECT_FALSE(displays.Add(with([](Display& d) { d.X = -kMaxPixelCoordinate; d.Scale = 1; })));
  // A fractional scale between 1 and 4 passes.
  EXPECT_FALSE(displays.Resize(1, 1440, 900, 1.25));
  // At the sizes and scales capture serves: fine.
  ASSERT_FALSE(displays.Move(1, 0, 0));
  // 8192 points at scale 2 are 16384 pixels, the widest capture accepted.
  EXPECT_FALSE(displays.Resize(1, 8192, 8192, 2));
  EXPECT_FALSE(displays.Resize(1, 400, 300, 4));
  // 2x2 at scale 1 is the smallest capture the refusal list leaves open.
  EXPECT_FALSE(displays.Resize(1, 2, 2, 1));
}

// Tests of what capture refuses make such displays on purpose; the bounds
// that keep pixels 32-bit still hold for them.
TEST(SimDisplays, UncapturableDisplaysOnlyWhenAllowed) {
  Display odd = Make(7, false);
  odd.Scale = 5;
  Display far = Make(8, false);
  far.Y = -kMaxPixelCoordinate - 1.0;  // points beyond the bound, pixels within it
  far.Scale = 0.5;
  Displays displays;
  displays.AllowUncapturable(true);
  displays.Reset({Make(1, true), odd, far}, {});
  EXPECT_TRUE(displays.Find(7));
  // Display 8 is still refused while uncapturable displays are allowed, because its origin is past
  // the bound in points.
  EXPECT_FALSE(displays.Find(8));
  // With the allowance on, a scale below 1 and a width over the capture limit are accepted.
  EXPECT_FALSE(displays.Resize(1, 800, 600, 0.5));
  Display wide = Make(9, false);
  wide.Width = 8193;
  EXPECT_FALSE(displays.Add(wide));
  EXPECT_TRUE(displays.Add(far));
  displays.AllowUncapturable(false);
  // Once the allowance is off, a change to the scale-5 display already held is refused again,
  // while a change to scale 2 is accepted.
  EXPECT_TRUE(displays.Resize(7, 800, 600, 5));
  EXPECT_FALSE(displays.Resize(7, 800, 600, 2));
}

TEST(SimDisplays, ScriptedChanges) {
  Displays displays;
  // MainID follows the Primary flag, not the order in the list.
  displays.Reset({Make(1, false), Make(2, true)}, {});
  EXPECT_EQ(displays.MainID(), 2u);

  // At scale 1.5 the mode becomes 1280*1.5 by 800*1.5, that is 1920x1200.
  ASSERT_FALSE(displays.Resize(1, 1280, 800, 1.5));
  Display d = *displays.Find(1);
  EXPECT_EQ(d.Width, 1280);
  EXPECT_EQ(d.ModeWidth, 1920);
  EXPECT_EQ(d.ModeHeight, 1200);

  // A quarter turn swaps the sizes in both points and mode: 1280x800 becomes 800 wide, and the
  // mode becomes 1200 wide.
  ASSERT_FALSE(displays.Rotate(1, 90));
  d = *displays.Find(1);
  EXPECT_EQ(d.Rotation, 90);
  EXPECT_EQ(d.Width, 800);
  EXPECT_EQ(d.ModeWidth, 1200);
  ASSERT_FALSE(displays.Rotate(1, 270));  // a half turn keeps the shape
  EXPECT_EQ(displays.Find(1)->Width, 800);

  // Making display 1 primary clears the flag on display 2.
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
  // With tick0 at a multiple of 20 ms, ticks fall at tick0 plus multiples of 20 ms, as NextTick at
  // 39 ms returning 40 ms shows.
  const std::chrono::steady_clock::time_point tick0(milliseconds(20 * 1000));
  const uint64_t start = *displays.Advance(1, tick0);
  // Four streams asking within one tick see one picture.
  for (int stream = 0; stream < 4; stream++) {
    EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(stream * 4)), start);
  }
  EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(20)), start + 1);
  EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(39)), start + 1);
  EXPECT_EQ(displays.NextTick(1, tick0 + milliseconds(39)), tick0 + milliseconds(40));
  // Held still, the counter does not move at the 40 ms tick.
  ASSERT_FALSE(displays.HoldStill(1, true));
  EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(40)), start + 1);
  // Touch moves a held display's counter by one, so the repeated Advance at 40 ms now gives start
  // + 2.
  ASSERT_FALSE(displays.Touch(1));
  EXPECT_EQ(*displays.Advance(1, tick0 + milliseconds(40)), start + 2);
  // An unknown display gives empty results rather than an error text.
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
  // The first AddWindow succeeds, and the same id then collides with it.
  ASSERT_FALSE(displays.AddWindow(w));
  EXPECT_EQ(displays.AddWindow(w).Text(), "sim: window 4 exists");
  EXPECT_EQ(displays.RemoveWindow(5).Text(), "sim: no window 5");
  // Removing a window raises Version.
  const uint64_t before = displays.Version();
  ASSERT_FALSE(displays.RemoveWindow(4));
  EXPECT_GT(displays.Version(), before);
}

}  // namespace
}  // namespace kiv::sim
