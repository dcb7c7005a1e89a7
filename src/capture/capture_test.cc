/*
 * Tests the capture layer in two parts. The pure functions are checked with literal values, and
 * the display-facing calls run against simulated screens through the SimScreens fixture. Its Sim()
 * lets each test add, move, resize, remove or freeze displays, deny permission, and fail or delay
 * native starts and stops. The fixture helpers open a stream, and for a still screen they wait
 * until its first frame is delivered, so later Acquire calls see only new changes.
 */
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "capture/test_screens.h"

namespace kiv::capture {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::MakeDisplay;

// Each side is rounded at the scale and then made even. 1366 at 1.25 rounds to 1708, and 1001 at
// scale 1 drops to 1000.
TEST(PhysicalSize, RoundsAndChecks) {
  const struct {
    int w, h;
    double scale;
    int wantW, wantH;
  } good[] = {
      {1512, 982, 2, 3024, 1964},
      {1001, 1001, 1, 1000, 1000},
      {1366, 768, 1.25, 1708, 960},
      {8192, 8192, 2, 16384, 16384},
      {1, 2, 2, 2, 4},
  };
  for (const auto& c : good) {
    base::Result<PixelSize> size = PhysicalSize(c.w, c.h, c.scale);
    ASSERT_TRUE(size.ok()) << c.w << "x" << c.h << "@" << c.scale;
    EXPECT_EQ(size->Width, c.wantW);
    EXPECT_EQ(size->Height, c.wantH);
  }
  // Sizes past the limit report out of range, while bad sides or scales, NaN included, report
  // invalid geometry.
  const struct {
    int w, h;
    double scale;
    const char* text;
  } bad[] = {
      {8193, 100, 2, "capture: display size out of range"},
      {1, 1, 1, "capture: display size out of range"},
      {100, 100, 0.5, "capture: invalid display geometry"},
      {100, 100, 4.5, "capture: invalid display geometry"},
      {100, 100, std::nan(""), "capture: invalid display geometry"},
      {0, 100, 1, "capture: invalid display geometry"},
      {100, -1, 1, "capture: invalid display geometry"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(PhysicalSize(c.w, c.h, c.scale).error().Text(), c.text) << c.w << "x" << c.h;
  }
}

// Builds an output from its origin and size, with Right and Bottom as origin plus size, the way
// Outputs fills them.
Output Out(std::string name, int32_t left, int32_t top, int32_t w, int32_t h, bool primary) {
  return Output{std::move(name), left, top, left + w, top + h, primary};
}

TEST(ListID, HashesNamesAndRectangles) {
  // An empty list hashes to the FNV offset basis alone.
  EXPECT_EQ(ListID({}), 2166136261u);
  EXPECT_EQ(ListID({Out("1", 0, 0, 3024, 1964, true)}), 1313770479u);
  const std::vector<Output> two = {Out("1", 0, 0, 3024, 1964, true),
                                   Out("2", -1920, 0, 1920, 1080, false)};
  std::vector<Output> moved = two;
  moved[1].Top = 1;
  std::vector<Output> unprimary = two;
  unprimary[0].Primary = false;
  EXPECT_NE(ListID(two), ListID(moved));
  EXPECT_NE(ListID(two), ListID(unprimary));
  // Swapping the two screens changes the ID, because the hash depends on order.
  EXPECT_NE(ListID(two), ListID({two[1], two[0]}));
  // A copy hashes the same, because the ID depends only on content.
  EXPECT_EQ(ListID(two), ListID(std::vector<Output>(two)));
}

TEST(ScreenList, DescribesTheList) {
  // The second screen is wider than 65535 and has height 0, so ScreenList must clamp both sides.
  const std::vector<Output> outputs = {Out("4", 0, 0, 3024, 1964, true),
                                       Out("9", -70000, -20, 70000, 0, false)};
  proto::ScreenList list = ScreenList(outputs, "9", 2);
  EXPECT_EQ(list.ListID, ListID(outputs));
  EXPECT_EQ(list.Shown, 2);
  EXPECT_EQ(list.Reason, 2);
  ASSERT_EQ(list.Screens.size(), 2u);
  EXPECT_EQ(list.Screens[0], (proto::Screen{0, 0, 3024, 1964, true}));
  EXPECT_EQ(list.Screens[1], (proto::Screen{-70000, -20, 65535, 1, false}));
  EXPECT_FALSE(list.validate());
  // A name not in the list, including the empty name, leaves Shown at 1.
  EXPECT_EQ(ScreenList(outputs, "5", 0).Shown, 1);
  EXPECT_EQ(ScreenList(outputs, "", 0).Shown, 1);
}

TEST(OrderOutputs, PrimaryThenLeftThenTop) {
  const std::vector<Output> outputs = {
      Out("a", 100, 50, 10, 10, false), Out("b", 100, 0, 10, 10, false),
      Out("c", 100, -5, 10, 10, true), Out("d", -200, 0, 10, 10, false),
      Out("e", 100, 0, 10, 10, false)};
  const std::vector<Output> ordered = OrderOutputs(outputs);
  std::string names;
  for (const Output& o : ordered) names += o.Name;
  // c is primary, so it comes first, and d has the smallest Left. Among b, e and a at Left 100, a
  // has the largest Top, and the stable sort keeps b before e.
  EXPECT_EQ(names, "cdbea");
  EXPECT_EQ(outputs[0].Name, "a");  // the argument is not changed

  std::vector<Output> many;
  for (int i = 0; i < 20; ++i) many.push_back(Out(std::to_string(i), i, 0, 10, 10, false));
  EXPECT_EQ(OrderOutputs(many).size(), 16u);
  // After sorting by Left the cut keeps outputs 0 to 15, so "15" is last.
  EXPECT_EQ(OrderOutputs(many).back().Name, "15");
}

class Capture : public testing::SimScreens {
 protected:
  // Expects the open to succeed and hands the stream back by move. Stream can be move-constructed
  // but not move-assigned.
  Stream Open(std::string_view name, int fps = 60) {
    Opened opened = OpenDisplay(fps, name);
    EXPECT_FALSE(opened.err) << opened.err.Text();
    EXPECT_TRUE(opened.stream.has_value());
    return std::move(*opened.stream);
  }

  // A stream of still display 1 whose first frame has been taken.
  Stream OpenStill() {
    // A still display gives a new frame only when touched, so after the first frame each Acquire
    // waits for a change.
    EXPECT_FALSE(Sim().displays().HoldStill(1, true));
    Stream stream = Open("1", 100);
    base::Result<Frame> first = stream.Acquire(std::chrono::seconds(2));
    EXPECT_TRUE(first.ok()) << first.error().Text();
    // Waiting for the first frame's delivery keeps it from arriving later and being taken for a
    // change.
    EXPECT_TRUE(WaitDelivered(1));
    return stream;
  }
};

TEST_F(Capture, OutputsInTheirOrder) {
  // Display 7 sits at fractional points to check origin rounding. Display 10 has scale 0.5, which
  // PhysicalSize refuses.
  std::vector<sim::Display> displays = {
      MakeDisplay(7, 1440.5, -0.5, 1920, 1080, 1, false),
      MakeDisplay(8, -1512, 0, 1512, 982, 2, false), MakeDisplay(9, 0, 0, 1440, 900, 2, true),
      MakeDisplay(10, 0, 0, 100, 100, 0.5, false),  // no usable size: skipped
  };
  // Lets the simulation keep displays whose size cannot be captured, like display 10.
  Sim().displays().AllowUncapturable(true);
  Sim().displays().Reset(displays, {});
  base::Result<std::vector<Output>> outputs = Outputs();
  ASSERT_TRUE(outputs.ok()) << outputs.error().Text();
  ASSERT_EQ(outputs->size(), 3u);
  EXPECT_EQ((*outputs)[0].Name, "9");
  EXPECT_TRUE((*outputs)[0].Primary);
  // 1440 points at scale 2 give 2880 pixels.
  EXPECT_EQ((*outputs)[0].Width(), 2880);
  EXPECT_EQ((*outputs)[1].Name, "8");
  EXPECT_EQ((*outputs)[1].Left, -1512);
  EXPECT_EQ((*outputs)[1].Right, -1512 + 3024);
  const Output& third = (*outputs)[2];
  EXPECT_EQ(third.Left, 1441);  // halves away from zero
  EXPECT_EQ(third.Top, -1);
  EXPECT_EQ(third.Bottom, -1 + 1080);

  Sim().displays().Reset({displays[3]}, {});
  EXPECT_EQ(Outputs().error().Text(), "capture: no display of a usable size");
  // An empty screen list fails before any screen is checked, with a different message from a list
  // whose every screen is unusable.
  Sim().displays().Reset({}, {});
  EXPECT_EQ(Outputs().error().Text(), "capture: no active display");
}

TEST_F(Capture, DescribeMainDisplay) {
  Display d;
  // ID 0 describes the main display, here display 1: 640 points become 1280 pixels.
  ASSERT_FALSE(describe(0, &d));
  EXPECT_EQ(d.ID, 1u);
  EXPECT_EQ(d.Name(), "1");
  EXPECT_EQ(d.PointsWidth, 640);
  EXPECT_EQ(d.Width, 1280);
  EXPECT_EQ(d.Height, 800);
  EXPECT_EQ(d.ModeWidth, 1280);
  EXPECT_EQ(d.RefreshHz, 60);

  Sim().displays().AllowUncapturable(true);
  // Scale 5 is out of range, so describe fails on the size but still fills the ID.
  ASSERT_FALSE(Sim().displays().Resize(2, 800, 600, 5));
  Display odd;
  EXPECT_EQ(describe(2, &odd).Text(), "capture: invalid display geometry");
  EXPECT_EQ(odd.ID, 2u);
  EXPECT_EQ(odd.Width, 0);
  EXPECT_EQ(odd.Height, 0);
  // An unknown display fails in the native call, whose text comes through unchanged.
  EXPECT_EQ(describe(5, &odd).Text(), "display 5 not offered by ScreenCaptureKit");
}

TEST_F(Capture, OpenChecksItsArguments) {
  for (int fps : {0, 241}) EXPECT_EQ(OpenDisplay(fps, "").err.Text(), "capture: invalid fps");
  // Letters, signs, values past uint32_t and trailing spaces are all refused.
  for (std::string_view name : {"x", "-1", "+1", "4294967296", "1 "}) {
    Opened opened = OpenDisplay(30, name);
    EXPECT_FALSE(opened.stream);
    EXPECT_EQ(opened.err.Text(), "capture: invalid display name \"" + std::string(name) + "\"");
  }
  // The name is quoted, so a line break shows as an escape inside the message.
  EXPECT_EQ(OpenDisplay(30, "a\nb").err.Text(), "capture: invalid display name \"a\\nb\"");
}

TEST_F(Capture, OpenFallsBackToTheMainDisplay) {
  Opened second = OpenDisplay(30, "2");
  ASSERT_FALSE(second.err);
  EXPECT_FALSE(second.FellBack);
  EXPECT_EQ(second.stream->ID, 2u);
  EXPECT_EQ(second.stream->Width, 800);

  // Display 77 does not exist, so the main display opens with FellBack set and no error.
  Opened gone = OpenDisplay(30, "77");
  ASSERT_FALSE(gone.err) << gone.err.Text();
  EXPECT_TRUE(gone.FellBack);
  EXPECT_EQ(gone.stream->Name(), "1");

  Opened main = OpenDisplay(30, "");
  ASSERT_FALSE(main.err);
  EXPECT_FALSE(main.FellBack);
  EXPECT_EQ(main.stream->ID, 1u);

  // A failure after the fall-back keeps the flag.
  Sim().permissions().SetScreenRecording(false);
  // The fall-back happens before describe fails on the denied permission, so the flag comes back
  // with the error.
  Opened denied = OpenDisplay(30, "77");
  EXPECT_TRUE(denied.FellBack);
  EXPECT_FALSE(denied.stream);
  EXPECT_EQ(
      denied.err.Text().rfind("ScreenCaptureKit unavailable (Screen Recording permission?)", 0),
      0u);
  Sim().permissions().SetScreenRecording(true);

  Sim().capture().FailNextStarts(1, "The display is asleep.");
  // A failed native start returns its text and no stream.
  EXPECT_EQ(OpenDisplay(30, "2").err.Text(), "start capture: The display is asleep.");
}

TEST_F(Capture, AcquireHandsOverFramesOfTheDisplay) {
  // Taken before opening, so the frame's capture time can be bounded on both sides.
  const auto before = steady_clock::now();
  Stream stream = Open("1");
  base::Result<Frame> frame = stream.Acquire(std::chrono::seconds(2));
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_TRUE(ShowsPattern(frame->Buffer(), 1, WindowsOf(1)));
  EXPECT_LE(frame->CapturedAt(), steady_clock::now());
  EXPECT_GE(frame->CapturedAt(), before);
  EXPECT_FALSE(stream.Changed());

  // Frames stay valid after the stream is closed, until released.
  ASSERT_FALSE(stream.Close());
  // The second Close answers no error because the first one already cleared the record.
  ASSERT_FALSE(stream.Close());
  EXPECT_TRUE(stream.Acquire(milliseconds(10)).error().Is(ErrRebuild()));
  EXPECT_TRUE(stream.Changed());
  // The frame still owns its buffer after the stream is closed.
  EXPECT_TRUE(ShowsPattern(frame->Buffer(), 1, WindowsOf(1)));
  frame->Release();
  frame->Release();
  EXPECT_EQ(frame->Buffer(), nullptr);
  Frame none;
  none.Release();
}

TEST_F(Capture, AcquireTimesOutOnAStillScreen) {
  Stream stream = OpenStill();
  auto before = steady_clock::now();
  // 500 microseconds round down to a 0 ms wait, so the timeout comes back at once.
  EXPECT_TRUE(stream.Acquire(std::chrono::microseconds(500)).error().Is(ErrTimeout()));
  EXPECT_LT(steady_clock::now() - before, milliseconds(100));

  before = steady_clock::now();
  base::Result<Frame> none = stream.Acquire(milliseconds(300));
  const auto waited = steady_clock::now() - before;
  EXPECT_TRUE(none.error().Is(ErrTimeout()));
  EXPECT_EQ(none.error().Text(), "capture: timeout waiting for desktop update");
  // Only the lower bound is tight; the upper one leaves room for a slow machine.
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, milliseconds(1500));

  // One change, one frame.
  ASSERT_FALSE(Sim().displays().Touch(1));
  base::Result<Frame> changed = stream.Acquire(std::chrono::seconds(2));
  ASSERT_TRUE(changed.ok());
  // One touch gives exactly one frame, and nothing was replaced before it was read.
  EXPECT_EQ(changed->Dropped(), 0u);
  EXPECT_TRUE(stream.Acquire(milliseconds(50)).error().Is(ErrTimeout()));
}

TEST_F(Capture, DroppedCountsUnreadFramesSinceTheStart) {
  Stream stream = OpenStill();
  // Three changes come before a read, so the first two frames are replaced unread and Dropped is
  // 2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TouchAndWait(1));
  base::Result<Frame> frame = stream.Acquire(milliseconds(0));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->Dropped(), 2u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(TouchAndWait(1));
  frame = stream.Acquire(milliseconds(0));
  ASSERT_TRUE(frame.ok());
  // Dropped counts from the start: two more changes replace one more frame, so 2 + 1 = 3.
  EXPECT_EQ(frame->Dropped(), 3u);
}

TEST_F(Capture, StoppedStreamAsksForARebuild) {
  Stream stream = Open("2");
  ASSERT_FALSE(Sim().displays().Remove(2));
  EXPECT_TRUE(stream.Changed());
  // Frames already queued may come out before the stop is reported, so the loop drains them first.
  base::Result<Frame> frame = stream.Acquire(std::chrono::seconds(2));
  while (frame.ok()) frame = stream.Acquire(std::chrono::seconds(2));
  EXPECT_TRUE(frame.error().Is(ErrRebuild()));
  // The wrapped text adds the capture-stopped part and the native reason after the sentinel's own
  // text.
  EXPECT_EQ(frame.error().Text(),
            "capture: pipeline rebuild required: capture stopped: The display was disconnected.");
  // Close on a stream that stopped on its own still succeeds.
  EXPECT_FALSE(stream.Close());
}

TEST_F(Capture, ChangedNoticesGeometry) {
  struct Case {
    const char* what;
    std::function<base::Error(sim::Displays&)> change;
    bool changed;
  };
  // Only touching the screen and changing the refresh rate leave the stream unchanged. A
  // quarter-point move or dropping the mode counts as a change.
  const Case cases[] = {
      {"touch", [](sim::Displays& d) { return d.Touch(1); }, false},
      {"resize", [](sim::Displays& d) { return d.Resize(1, 800, 500, 2); }, true},
      {"scale", [](sim::Displays& d) { return d.Resize(1, 640, 400, 1); }, true},
      {"rotate", [](sim::Displays& d) { return d.Rotate(1, 180); }, true},
      {"move", [](sim::Displays& d) { return d.Move(1, 0, 0.25); }, true},
      {"mode", [](sim::Displays& d) { return d.SetMode(1, 1280, 800, 30); }, false},
      {"no mode", [](sim::Displays& d) { return d.SetMode(1, 0, 0, 0); }, true},
      {"remove", [](sim::Displays& d) { return d.Remove(1); }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh simulation, so earlier changes do not carry over.
    Sim().Reset(sim::Config{Displays(), Windows(), true, true});
    Stream stream = Open("1");
    ASSERT_FALSE(c.change(Sim().displays())) << c.what;
    EXPECT_EQ(stream.Changed(), c.changed) << c.what;
  }
}

TEST_F(Capture, CloseReportsAnUnconfirmedStop) {
  // Counting live native records first lets the test wait for the late stop to free this stream's
  // record.
  const int64_t live = kiv_sck_live();
  Stream stream = Open("1");
  // The stop is delayed past the 5 s that Close waits, so Close gives up and reports
  // ErrStillStopping.
  Sim().capture().DelayStops(milliseconds(5500));
  const auto before = steady_clock::now();
  EXPECT_EQ(stream.Close(), ErrStillStopping());
  EXPECT_EQ(ErrStillStopping().Text(), "capture: stream still stopping after 5 s");
  EXPECT_GE(steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(stream.Close());
  EXPECT_TRUE(WaitLive(live));  // the late stop completes and lets the record go
}

TEST_F(Capture, PictureShrinksToFit) {
  Sim().displays().Reset({MakeDisplay(1, 0, 0, 1512, 982, 2, true)}, {});
  Stream stream = Open("");
  base::Result<Frame> frame = stream.Acquire(std::chrono::seconds(2));
  ASSERT_TRUE(frame.ok());
  const struct {
    int maxW, maxH, w, h;
  } cases[] = {{1280, 2048, 1280, 831}, {4000, 4000, 3024, 1964}, {0, 0, 1, 1}};
  for (const auto& c : cases) {
    base::Result<FramePicture> picture = frame->Picture(c.maxW, c.maxH);
    ASSERT_TRUE(picture.ok()) << picture.error().Text();
    EXPECT_EQ(picture->Image.Width, c.w);
    EXPECT_EQ(picture->Image.Height, c.h);
    EXPECT_EQ(picture->Image.Stride, 4 * c.w);
    EXPECT_EQ(picture->Image.Pix.size(), static_cast<size_t>(4 * c.w * c.h));
    EXPECT_EQ(picture->SourceWidth, 3024);
    EXPECT_EQ(picture->SourceHeight, 1964);
  }
  // At full size the picture is the frame with its bytes in R G B A order.
  base::Result<FramePicture> full = frame->Picture(4000, 4000);
  const uint8_t* bgra = kiv_pixbuf_const_bytes(frame->Buffer());
  const std::vector<uint8_t>& rgba = full->Image.Pix;
  size_t mismatches = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    // The native buffer is B G R A, so red and blue swap and alpha must be 255.
    mismatches += rgba[i] != bgra[i + 2] || rgba[i + 1] != bgra[i + 1] || rgba[i + 2] != bgra[i] ||
                  rgba[i + 3] != 255;
  }
  EXPECT_EQ(mismatches, 0u);

  frame->Release();
  EXPECT_EQ(frame->Picture(10, 10).error().Text(), "capture: no frame");
  EXPECT_EQ(Frame().Picture(10, 10).error().Text(), "capture: no frame");
}

TEST_F(Capture, ExcludedWindowsAreAbsentFromPictures) {
  Stream stream = Open("1");
  base::Result<Frame> frame = stream.Acquire(std::chrono::seconds(2));
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(ShowsPattern(frame->Buffer(), 1, WindowsOf(1)));

  ASSERT_FALSE(ExcludeWindows({10}));
  frame = stream.Acquire(std::chrono::seconds(2));  // may predate the change
  ASSERT_TRUE(frame.ok());
  frame = stream.Acquire(std::chrono::seconds(2));
  ASSERT_TRUE(frame.ok());
  EXPECT_TRUE(ShowsPattern(frame->Buffer(), 1, {}));
  // Window 12 is not listed by the simulated capture system, so the call reports one unlisted
  // window.
  EXPECT_EQ(ExcludeWindows({10, 12}).Text(),
            "1 window(s) to leave out not listed by ScreenCaptureKit");

  // Later streams leave the window out from their first frame.
  ASSERT_FALSE(ExcludeWindows({10}));
  Stream later = Open("1");
  frame = later.Acquire(std::chrono::seconds(2));
  ASSERT_TRUE(frame.ok());
  EXPECT_TRUE(ShowsPattern(frame->Buffer(), 1, {}));
  ASSERT_FALSE(ExcludeWindows({}));
}

TEST(Sentinels, TextsAndIdentity) {
  EXPECT_EQ(ErrSwitching().Text(), "capture: switching screens");
  EXPECT_EQ(ErrRebuild().Text(), "capture: pipeline rebuild required");
  // Equal text is not enough, because Is compares against the sentinel's identity.
  EXPECT_FALSE(base::Error("capture: pipeline rebuild required").Is(ErrRebuild()));
  // Wrapping keeps the identity, so Is still finds the sentinel.
  EXPECT_TRUE(base::Error::Wrap(ErrSwitching(), "x").Is(ErrSwitching()));
}

}  // namespace
}  // namespace kiv::capture
