/*
 * Checks drawMark's size and pixels using FakeText masks. Then, through the simulated window
 * server of OverlayTest, it checks where record marks are placed, how they stack and close up as
 * marks open and close, how they follow screen changes, and that nothing starts without a GUI
 * session.
 */
#include "overlay/mark.h"

#include <gtest/gtest.h>

#include <map>

#include "overlay/fake_text.h"
#include "overlay/service.h"
#include "overlay/test_overlay.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> pixel(Frame& f, int x, int y) {
  const uint8_t* p = f.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(DrawMark, PlateDotAndTextAtScaleTwo) {
  FakeText text;
  // 28 code points in bold at 26 px: a 452 x 32 mask.
  Frame f = drawMark(text, "REC Ann (Human) is recording", 2);
  EXPECT_EQ(f.Origin, (Point{0, 0}));
  EXPECT_EQ(f.W, 452 + 62);
  EXPECT_EQ(f.H, 48);
  // Pixels are stored with red third, so the dot's colour reads back as 88, 85, 255. The plate's
  // 0.96 alpha gives 245.
  EXPECT_EQ(pixel(f, 24, 24), (std::vector<uint8_t>{88, 85, 255, 255}));  // the dot's centre
  // The text starts at x = 44 and y = (48 − 32) / 2 = 8, so (45, 9) lies inside it and (44, 7)
  // lies just above it.
  EXPECT_EQ(pixel(f, 45, 9), (std::vector<uint8_t>{255, 255, 255, 255}));  // the text's corner
  EXPECT_EQ(pixel(f, 4, 24), (std::vector<uint8_t>{29, 26, 26, 245}));     // the plate
  EXPECT_EQ(pixel(f, 0, 0)[3], 0);                                          // a rounded corner
  EXPECT_EQ(pixel(f, 44, 7)[3], 245);  // just above the text: plate only
}

TEST(DrawMark, ShortTextKeepsTheMinimumHeight) {
  FakeText text;
  // 3 × 13 × 0.62 = 24.18 rounds up to 25 wide; the text is 16 high, and 16 + 8 = 24 equals the
  // floor.
  Frame f = drawMark(text, "REC", 1);
  EXPECT_EQ(f.H, 24);
  EXPECT_EQ(f.W, 25 + 31);
}

using Marks = OverlayTest;

// The shown marks by layer id, oldest first.
std::map<uint64_t, sim::WindowServer::LayerInfo> marks() {
  // Marks are the top-level layers; board layers sit in a container. Ascending ids give oldest
  // first.
  std::map<uint64_t, sim::WindowServer::LayerInfo> out;
  for (const auto& [id, info] : sim::WindowServer::Get().Layers()) {
    if (!info.Hidden && info.Container == 0) out[id] = info;
  }
  return out;
}

TEST_F(Marks, StackBelowTheMenuBarAndCloseTheGap) {
  // Scale 2 with a 24 pt menu bar: 48 px of menu bar and a 16 px margin.
  SetScreen(1, Rect{{0, 0}, {2560, 1600}}, 2);
  auto first = ShowRecordMark("Ann (Human)");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  Sync();
  auto shown = marks();
  ASSERT_EQ(shown.size(), 1u);
  const auto [firstID, one] = *shown.begin();
  // Layer positions are in points, so doubling gives pixels: an 8 pt margin and a 32 pt top (24 pt
  // menu bar + 8).
  EXPECT_EQ(one.X * 2, 16);
  EXPECT_EQ(one.Y * 2, 64);
  EXPECT_EQ(one.Scale, 2);
  EXPECT_EQ(one.H, 48);

  auto second = ShowRecordMark("Bob (AI)");
  ASSERT_TRUE(second.ok());
  Sync();
  shown = marks();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown.begin()->second.Y * 2, 64) << "the earlier mark stays on top";
  // Below the first mark's 48 px height, plus an 8 px gap.
  EXPECT_EQ(shown.rbegin()->second.Y * 2, 64 + 48 + 8);
  EXPECT_EQ(shown.rbegin()->second.X * 2, 16);
  EXPECT_EQ(Users(), 2);

  (*first)->Close();
  Sync();
  shown = marks();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown.begin()->first, firstID);
  EXPECT_EQ(shown.begin()->second.Y * 2, 64) << "the later mark moves up";
  EXPECT_TRUE(Server().Running());

  (*second)->Close();
  (*second)->Close();
  EXPECT_EQ(Users(), 0);
  EXPECT_FALSE(Server().Running());
}

TEST_F(Marks, FollowTheShownScreenAndWaitForOneToBeKnown) {
  auto mark = ShowRecordMark("Ann (Human)");
  ASSERT_TRUE(mark.ok());
  Sync();
  EXPECT_TRUE(marks().empty()) << "no screen known yet";
  SetScreen(1, Rect{{0, 0}, {1280, 800}}, 1);
  Sync();
  ASSERT_EQ(marks().size(), 1u);
  // At scale 1 the mark sits at the same 32 pt as at scale 2, with a 24 px plate.
  EXPECT_EQ(marks().begin()->second.Y, 24 + 8);
  EXPECT_EQ(marks().begin()->second.H, 24);
  SetScreen(1, Rect{{0, 0}, {2560, 1600}}, 2);
  Sync();
  ASSERT_EQ(marks().size(), 1u);
  EXPECT_EQ(marks().begin()->second.Y * 2, 64);
  EXPECT_EQ(marks().begin()->second.H, 48) << "drawn again for the new scale";
  (*mark)->Close();
}

TEST_F(Marks, WithoutAGuiSessionNothingStarts) {
  sim::Config config = sim::DefaultConfig();
  config.GuiSession = false;
  sim::State::Get().Reset(config);
  Server().SetStartLimit(0ms);
  auto mark = ShowRecordMark("Ann (Human)");
  ASSERT_FALSE(mark.ok());
  EXPECT_EQ(mark.error().Text(), kNoGUI);
  EXPECT_EQ(Users(), 0);
}

}  // namespace
}  // namespace kiv::overlay
