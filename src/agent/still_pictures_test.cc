/*
 * Tests the still desktop's picture side: PNG encoding, the pixel digest, the frame counter's
 * start, and macStill's shots, refreshes and input checks over a simulated Mac. Helpers decode
 * PNGs back to 8-bit RGB with libpng's simplified API and build noise pictures and frames with
 * opaque alpha, so the expected bytes can be compared exactly. The StillPictures fixture builds a
 * macStill on its own macScreens with a session context it can cancel, and counts how often the
 * overlay helper is sent away. Tests swap in stillHooks to fake frame acquisition, output listing
 * and the lock state, then check frame numbers, generation raises and ErrScreenChanged answers for
 * stale pictures.
 */
#include "agent/still_pictures.h"

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "capture/test_screens.h"
#include "sim/frame_pattern.h"
#include "sim/pixel_buffer.h"
#include "sim/state.h"

namespace kiv::agent {
namespace {

using base::Error;
using base::Result;
using capture::testing::MakeDisplay;
using std::chrono::nanoseconds;

// A decoded PNG: its rows as 8-bit RGB and whether the file itself is RGB
// without alpha.
struct decoded {
  int Width = 0;
  int Height = 0;
  // Taken from the file's own format before the next line overwrites the format to ask libpng for
  // RGB output.
  bool RGB = false;
  std::vector<uint8_t> Pix;
};

// An unreadable header gives a 0 x 0 result with no pixels, and a failed read clears Pix, so a
// broken file never equals the expected bytes.
decoded decodePNG(const proto::Bytes& png) {
  png_image image;
  // The simplified API needs a zeroed png_image with its version set before begin_read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  decoded out;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return out;
  out.RGB = image.format == PNG_FORMAT_RGB;
  image.format = PNG_FORMAT_RGB;
  out.Width = static_cast<int>(image.width);
  out.Height = static_cast<int>(image.height);
  // For the RGB format this is 3 x width x height bytes, e.g. 1683 for 33 x 17; row stride 0 in
  // finish_read means tightly packed rows.
  out.Pix.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.Pix.data(), 0, nullptr) == 0) out.Pix.clear();
  png_image_free(&image);
  return out;
}

// The RGB bytes of an RGBA picture, row padding left out.
std::vector<uint8_t> rgbOf(const capture::RGBAImage& picture) {
  // Each row starts at y x Stride, so padding is skipped: with 33 pixels and stride 144 the last
  // 12 bytes of every row are never read.
  std::vector<uint8_t> rgb;
  for (int y = 0; y < picture.Height; ++y) {
    const uint8_t* row = picture.Pix.data() + static_cast<size_t>(y) * picture.Stride;
    for (int x = 0; x < picture.Width; ++x) rgb.insert(rgb.end(), row + 4 * x, row + 4 * x + 3);
  }
  return rgb;
}

// Stride must be at least 4 x width. Every byte, padding included, starts random; only the pixels'
// alpha is then set to 255, so leaked padding would show up as wrong bytes. The fixed seed makes
// the same picture on every run.
capture::RGBAImage noisePicture(int width, int height, int stride, uint32_t seed) {
  capture::RGBAImage picture{width, height, stride, {}};
  picture.Pix.resize(static_cast<size_t>(stride) * height);
  std::mt19937 random(seed);
  for (uint8_t& b : picture.Pix) b = static_cast<uint8_t>(random());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) picture.Pix[static_cast<size_t>(y) * stride + 4 * x + 3] = 255;
  }
  return picture;
}

// A frame of noise, as a capture stream of a width x height display hands
// one out.
capture::Frame noiseFrame(int width, int height, uint32_t seed) {
  // The whole buffer, row padding included, is filled; alpha lands on every fourth byte of each
  // row as long as the stride is a multiple of 4. The same seed rebuilds an identical frame, as
  // the noise test relies on.
  kiv_pixbuf* buffer = kiv_pixbuf_create(width, height);
  std::mt19937 random(seed);
  uint8_t* bytes = kiv_pixbuf_bytes(buffer);
  const size_t size = kiv_pixbuf_stride(buffer) * static_cast<size_t>(height);
  for (size_t i = 0; i < size; ++i) bytes[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(random());
  return capture::Frame(buffer, std::chrono::steady_clock::now(), 0);
}

using acquireFunc = std::function<Result<capture::Frame>(capture::Stream&, nanoseconds)>;

// The other hooks stay empty, so the desktop uses the platform's own for them.
stillHooks withAcquire(acquireFunc acquire) {
  stillHooks hooks;
  hooks.acquire = std::move(acquire);
  return hooks;
}

stillHooks withUnlocked(std::function<bool()> unlocked) {
  stillHooks hooks;
  hooks.unlocked = std::move(unlocked);
  return hooks;
}

// Frame 0 and generation 0 name no picture; screen 0 means the registry's current choice.
proto::AIRequest shot(uint64_t frame = 0, uint64_t generation = 0, uint8_t screen = 0) {
  proto::AIRequest request;
  request.Operation = "shot";
  request.Frame = frame;
  request.Generation = generation;
  request.Screen = screen;
  return request;
}

// The stride of 33 x 4 + 12 = 144 leaves 12 bytes of random padding per row.
TEST(StillPNG, EncodesRGBThatDecodesToThePicture) {
  // Row padding must not reach the file.
  const capture::RGBAImage picture = noisePicture(33, 17, 33 * 4 + 12, 7);
  Result<proto::Bytes> png = encodeStillPNG(picture);
  ASSERT_TRUE(png.ok()) << png.error().Text();
  const decoded image = decodePNG(*png);
  EXPECT_TRUE(image.RGB);
  EXPECT_EQ(image.Width, 33);
  EXPECT_EQ(image.Height, 17);
  EXPECT_EQ(image.Pix, rgbOf(picture));
}

// Four cases: no picture at all, zero width with height 4, a stride of 16 below the 32 bytes eight
// pixels need, and pixels one byte short of 8 x 32.
TEST(StillPNG, RefusesPicturesWhosePixelsDoNotMatchTheirSize) {
  capture::RGBAImage shortRows = noisePicture(8, 8, 32, 1);
  shortRows.Stride = 16;
  capture::RGBAImage missing = noisePicture(8, 8, 32, 1);
  missing.Pix.resize(missing.Pix.size() - 1);
  for (const capture::RGBAImage& bad :
       {capture::RGBAImage{}, capture::RGBAImage{0, 4, 0, {}}, shortRows, missing}) {
    EXPECT_FALSE(encodeStillPNG(bad).ok()) << bad.Width << "x" << bad.Height;
  }
}

// The tight picture has stride 20 (5 x 4); the padded one has stride 28, with 8 padding bytes per
// row set to y + 1, and must digest the same.
TEST(StillDigest, CoversEveryPixelButNotTheRowPadding) {
  const capture::RGBAImage tight = noisePicture(5, 3, 20, 3);
  capture::RGBAImage padded{5, 3, 28, {}};
  for (int y = 0; y < 3; ++y) {
    const auto row = tight.Pix.begin() + y * 20;
    padded.Pix.insert(padded.Pix.end(), row, row + 20);
    padded.Pix.insert(padded.Pix.end(), 8, static_cast<uint8_t>(y + 1));
  }
  EXPECT_EQ(pictureDigest(tight), pictureDigest(padded));
  capture::RGBAImage changed = tight;
  changed.Pix[4 * 14 + 1] ^= 1;  // the last pixel's green
  EXPECT_NE(pictureDigest(tight), pictureDigest(changed));
}

// Sixteen starts must all be below 2^51 and all distinct; sorting brings duplicates together so
// unique finds them.
TEST(StillFrameStart, IsRandomWithin51Bits) {
  std::vector<uint64_t> starts;
  for (int i = 0; i < 16; ++i) starts.push_back(stillFrameStart());
  for (uint64_t n : starts) EXPECT_LT(n, uint64_t{1} << 51);
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(std::unique(starts.begin(), starts.end()), starts.end());
}

// The still desktop over the simulated Mac's two displays (1280 x 800 and
// 800 x 600 pixels), with a counting overlay helper.
class StillPictures : public capture::testing::SimScreens {
 protected:
  // With this start the first picture is frame 1001.
  static constexpr uint64_t kStart = 1000;

  // Emplacing destroys any earlier desktop, whose destructor closes its capture; the counting
  // leaveHelper always replaces whatever the hooks carried.
  macStill& desktop(stillHooks hooks = {}) {
    hooks.leaveHelper = [this] { ++helperLeft; };
    still.emplace(ctx, screens, kStart, std::move(hooks));
    return *still;
  }

  // Back to the fixture's displays and windows.
  void resetSim() {
    sim::Config config;
    config.Displays = Displays();
    config.Windows = Windows();
    Sim().Reset(config);
  }

  // The desktop goes first so its stream is closed while the simulated screens still exist.
  void TearDown() override {
    still.reset();
    SimScreens::TearDown();
  }

  // The shot's result, failing the test on an error.
  proto::AIResult take(const proto::AIRequest& request) {
    // An error records a test failure and yields an empty result, so the test can go on.
    Result<proto::AIResult> result = still->picture(request, "ok");
    EXPECT_TRUE(result.ok()) << result.error().Text();
    return result.ok() ? *result : proto::AIResult();
  }

  // Success reads "no error", so a comparison with an error text fails with a readable message.
  std::string failure(const proto::AIRequest& request) {
    Result<proto::AIResult> result = still->picture(request, "ok");
    return result.ok() ? "no error" : result.error().Text();
  }

  // Calling session.second cancels ctx, which ends the session for the desktop.
  std::pair<base::Context, base::CancelFunc> session = base::WithCancel(base::Context());
  base::Context& ctx = session.first;
  macScreens screens;
  std::optional<macStill> still;
  int helperLeft = 0;
};

TEST_F(StillPictures, UnchangedScreenKeepsItsFrameAndSendsNoPicture) {
  // Holding display 1 still keeps its content, and so the digest, from changing between shots.
  ASSERT_FALSE(Sim().displays().HoldStill(1, true));
  desktop();
  const proto::AIResult first = take(shot());
  EXPECT_EQ(first.Status, "ok");
  EXPECT_EQ(first.Frame, kStart + 1);
  EXPECT_EQ(first.Generation, 1u);
  EXPECT_EQ(first.Screen, 1);
  EXPECT_FALSE(first.Unchanged);
  ASSERT_FALSE(first.PNG.empty());

  // Naming frame 1001 and generation 1 matches the current picture, so no PNG is sent.
  const proto::AIResult again = take(shot(first.Frame, first.Generation));
  EXPECT_EQ(again.Frame, first.Frame);
  EXPECT_EQ(again.Generation, first.Generation);
  EXPECT_TRUE(again.Unchanged);
  EXPECT_TRUE(again.PNG.empty());

  // Frame 0 names no picture, so the same picture comes again in full.
  const proto::AIResult fresh = take(shot());
  EXPECT_EQ(fresh.Frame, first.Frame);
  EXPECT_FALSE(fresh.Unchanged);
  EXPECT_EQ(fresh.PNG, first.PNG);
}

TEST_F(StillPictures, ChangedScreenGetsTheNextFrameNumber) {
  ASSERT_FALSE(Sim().displays().HoldStill(1, true));
  desktop();
  const proto::AIResult first = take(shot());
  // Changing display 1's content changes the digest, so the frame number moves on to 1002 while
  // the generation stays.
  ASSERT_TRUE(TouchAndWait(1));
  const proto::AIResult second = take(shot(first.Frame, first.Generation));
  EXPECT_EQ(second.Frame, first.Frame + 1);
  EXPECT_EQ(second.Generation, first.Generation);
  EXPECT_FALSE(second.Unchanged);
  EXPECT_FALSE(second.PNG.empty());
  EXPECT_NE(second.PNG, first.PNG);
}

// Choosing screen 2 makes it the agent-wide wanted display; its 800 x 600 picture is within the
// limits and so not scaled.
TEST_F(StillPictures, PictureIsTheDisplaysPictureForItsStampedCounter) {
  desktop();
  const proto::AIResult result = take(shot(0, 0, 2));
  EXPECT_EQ(result.Screen, 2);
  EXPECT_EQ(screens.Want(), "2");
  const decoded image = decodePNG(result.PNG);
  ASSERT_EQ(image.Width, 800);
  ASSERT_EQ(image.Height, 600);
  // Back into a frame buffer (B G R A) to read the stamp and compare.
  kiv_pixbuf* frame = kiv_pixbuf_create(800, 600);
  for (int y = 0; y < 600; ++y) {
    uint8_t* row = kiv_pixbuf_bytes(frame) + kiv_pixbuf_stride(frame) * y;
    const uint8_t* rgb = image.Pix.data() + static_cast<size_t>(y) * 800 * 3;
    for (int x = 0; x < 800; ++x) {
      // RGB back to B G R A: blue from the third RGB byte, red from the first.
      row[4 * x] = rgb[3 * x + 2];
      row[4 * x + 1] = rgb[3 * x + 1];
      row[4 * x + 2] = rgb[3 * x];
      row[4 * x + 3] = 255;
    }
  }
  EXPECT_TRUE(sim::FrameContent(frame).has_value());
  EXPECT_TRUE(ShowsPattern(frame, 2, WindowsOf(2)));
  kiv_pixbuf_release(frame);
}

// Native size is points x scale. Example: 2560 x 1440 at 2 is 5120 x 2880; fitting width 1280
// scales by 0.25, giving 720 high. 800 x 1280 at 2 is 1600 x 2560, and 1280/1600 and 2048/2560 are
// both 0.8.
TEST_F(StillPictures, PictureFitsTheLimitsAndKeepsTheNativeSize) {
  struct sizeCase {
    double width, height, scale;
    uint16_t pictureWidth, pictureHeight, nativeWidth, nativeHeight;
  };
  const sizeCase cases[] = {
      {2560, 1440, 2, 1280, 720, 5120, 2880},   // shrunk to the width
      {1080, 1920, 1, 1080, 1920, 1080, 1920},  // portrait within the limits: kept
      {800, 1280, 2, 1280, 2048, 1600, 2560},   // shrunk to both limits
      {640, 400, 1, 640, 400, 640, 400},        // never enlarged
  };
  for (const sizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.scale);
    sim::Config config;
    config.Displays = {MakeDisplay(1, 0, 0, c.width, c.height, c.scale, true)};
    Sim().Reset(config);
    desktop();
    // The simulated Mac can take longer than the first shot's wait to draw a
    // 5120 x 2880 frame on a loaded machine; its answer is then to shoot again.
    Result<proto::AIResult> first = still->picture(shot(), "ok");
    // Up to four more shots, and only while the answer is ErrScreenChanged; any other error ends
    // the retries.
    for (int tries = 1; tries < 5 && !first.ok() && first.error().Is(ErrScreenChanged()); ++tries) {
      first = still->picture(shot(), "ok");
    }
    ASSERT_TRUE(first.ok()) << first.error().Text();
    const proto::AIResult result = *first;
    EXPECT_EQ(result.Width, c.pictureWidth);
    EXPECT_EQ(result.Height, c.pictureHeight);
    EXPECT_EQ(result.NativeWidth, c.nativeWidth);
    EXPECT_EQ(result.NativeHeight, c.nativeHeight);
    const decoded image = decodePNG(result.PNG);
    EXPECT_EQ(image.Width, c.pictureWidth);
    EXPECT_EQ(image.Height, c.pictureHeight);
    // The desktop goes before the next case resets the simulation.
    still.reset();
  }
}

TEST_F(StillPictures, ScreenBeyondTheListIsRefused) {
  desktop();
  // Only two displays exist, so screen 3 is refused before a stream opens or the wanted display
  // changes.
  EXPECT_EQ(failure(shot(0, 0, 3)), kNoSuchScreen);
  EXPECT_FALSE(still->hasStream());
  EXPECT_EQ(screens.Want(), "");
}

TEST_F(StillPictures, AnotherSessionsChoiceMakesThePictureStale) {
  desktop(withUnlocked([] { return true; }));
  const proto::AIResult first = take(shot());
  ASSERT_EQ(still->validFrame(shot(first.Frame, first.Generation)), Error());

  // A choice made through the registry, not this desktop, moves the registry's event; validFrame
  // notices it, invalidates the picture and sends the helper away once.
  EXPECT_TRUE(screens.Select("2"));
  EXPECT_EQ(still->validFrame(shot(first.Frame, first.Generation)), ErrScreenChanged());
  EXPECT_EQ(helperLeft, 1);

  // The next shot follows the agent-wide choice.
  const proto::AIResult next = take(shot(first.Frame, first.Generation));
  EXPECT_EQ(next.Generation, first.Generation + 1);
  EXPECT_EQ(next.Screen, 2);
  EXPECT_EQ(next.NativeWidth, 800);
  EXPECT_FALSE(next.Unchanged);
  EXPECT_EQ(still->validFrame(shot(next.Frame, next.Generation)), Error());
  // The old frame with the new generation is still refused; both numbers must match.
  EXPECT_EQ(still->validFrame(shot(first.Frame, next.Generation)), ErrScreenChanged());
}

TEST_F(StillPictures, ScreenChangesInvalidateThePicture) {
  struct changeCase {
    const char* name;
    std::function<base::Error()> change;
  };
  const changeCase cases[] = {
      {"resized", [] { return Sim().displays().Resize(1, 800, 500, 2); }},
      {"moved", [] { return Sim().displays().Move(2, 1280, 0); }},
      {"removed", [] { return Sim().displays().Remove(2); }},
      {"rotated", [] { return Sim().displays().Rotate(1, 90); }},
  };
  // Each case starts from the fixture's displays and a new desktop, so one change does not leak
  // into the next.
  for (const changeCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetSim();
    desktop(withUnlocked([] { return true; }));
    const proto::AIResult first = take(shot());
    ASSERT_NE(first.Frame, 0u);
    ASSERT_FALSE(c.change());
    // A changed layout is no error for refresh; it only invalidates, raising the generation to 2
    // and clearing the current frame to 0.
    EXPECT_EQ(still->refresh(), Error());
    EXPECT_TRUE(still->invalid());
    EXPECT_EQ(still->batchState().first, first.Generation + 1);
    EXPECT_EQ(still->batchState().second.Frame, 0u);
    EXPECT_EQ(still->validFrame(shot(first.Frame, first.Generation)), ErrScreenChanged());
    const proto::AIResult next = take(shot());
    EXPECT_EQ(next.Generation, first.Generation + 1);
    EXPECT_FALSE(still->invalid());
    still.reset();
  }
}

// The listing hook fails only while fail is set; otherwise it returns the platform's outputs.
TEST_F(StillPictures, FailedListingIsTheAnswerAndMakesThePictureStale) {
  bool fail = false;
  stillHooks hooks;
  hooks.outputs = [&fail]() -> Result<std::vector<capture::Output>> {
    if (fail) return Error("capture: no active display");
    return capture::Outputs();
  };
  desktop(std::move(hooks));
  const proto::AIResult first = take(shot());
  fail = true;
  // The listing's own error is the answer, and the picture becomes stale.
  EXPECT_EQ(failure(shot(first.Frame, first.Generation)), "capture: no active display");
  EXPECT_TRUE(still->invalid());
  fail = false;
  const proto::AIResult next = take(shot(first.Frame, first.Generation));
  EXPECT_EQ(next.Generation, first.Generation + 1);
  EXPECT_FALSE(next.PNG.empty());
}

// Acquire always times out: one wait of 2 s, then ErrScreenChanged and generation 2.
TEST_F(StillPictures, FirstShotWaitsTwoSecondsForAFrame) {
  std::vector<nanoseconds> waits;
  desktop(withAcquire([&waits](capture::Stream&, nanoseconds wait) -> Result<capture::Frame> {
    waits.push_back(wait);
    return capture::ErrTimeout();
  }));
  EXPECT_EQ(failure(shot()), ErrScreenChanged().Text());
  EXPECT_EQ(waits, std::vector<nanoseconds>{kFirstFrameWait});
  EXPECT_TRUE(still->invalid());
  EXPECT_EQ(still->batchState().first, 2u);
}

// Only the first acquire reaches the stream; later ones wait 300 ms and time out, so the latest
// picture stands for the screen.
TEST_F(StillPictures, LaterShotsKeepTheLatestPictureWhenNoFrameComes) {
  std::vector<nanoseconds> waits;
  desktop(
      withAcquire([&waits](capture::Stream& stream, nanoseconds wait) -> Result<capture::Frame> {
        waits.push_back(wait);
        if (waits.size() == 1) return stream.Acquire(wait);
        return capture::ErrTimeout();
      }));
  const proto::AIResult first = take(shot());
  const proto::AIResult again = take(shot(first.Frame, first.Generation));
  EXPECT_EQ(again.Frame, first.Frame);
  EXPECT_TRUE(again.Unchanged);
  EXPECT_EQ(waits, (std::vector<nanoseconds>{kFirstFrameWait, kShotWait}));
}

TEST_F(StillPictures, StoppedCaptureMakesThePictureStale) {
  // Held still, no new frame can come before the stop does.
  ASSERT_FALSE(Sim().displays().HoldStill(1, true));
  desktop();
  const proto::AIResult first = take(shot());
  // Stopping the display's streams makes the next acquire fail on the stopped stream.
  Sim().capture().StopStreams(1, "display went away");
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(failure(shot(first.Frame, first.Generation)), ErrScreenChanged().Text());
  EXPECT_EQ(still->batchState().second.Frame, 0u);
  // The next shot opens a new stream.
  EXPECT_EQ(take(shot()).Generation, first.Generation + 1);
}

TEST_F(StillPictures, FrameOfAnotherSizeThanTheStreamIsStale) {
  // The stream is of the 1280 x 800 display, so a 640 x 400 frame does not match its size.
  desktop(withAcquire([](capture::Stream&, nanoseconds) -> Result<capture::Frame> {
    return noiseFrame(640, 400, 1);
  }));
  EXPECT_EQ(failure(shot()), ErrScreenChanged().Text());
  EXPECT_TRUE(still->invalid());
}

// A portrait display of noise is the largest picture there is; it must still
// fit one result.
class StillNoise : public StillPictures {
 protected:
  // 800 x 1280 points at scale 2 give 1600 x 2560 pixels, shrunk by 0.8 to 1280 x 2048.
  std::vector<sim::Display> Displays() const override {
    return {MakeDisplay(1, 0, 0, 800, 1280, 2, true)};
  }
};

TEST_F(StillNoise, FullSizeNoisePictureFitsAResultAndDecodesToTheFrame) {
  desktop(withAcquire([](capture::Stream&, nanoseconds) -> Result<capture::Frame> {
    return noiseFrame(1600, 2560, 42);
  }));
  const proto::AIResult result = take(shot());
  EXPECT_EQ(result.Width, 1280);
  EXPECT_EQ(result.Height, 2048);
  // 8 << 20 is 8388608 bytes.
  EXPECT_LT(result.PNG.size(), size_t{8} << 20);
  const capture::Frame frame = noiseFrame(1600, 2560, 42);
  // The expected picture comes from an identical frame scaled to the same limits as the desktop's.
  Result<capture::FramePicture> expected = frame.Picture(kStillMaxWidth, kStillMaxHeight);
  ASSERT_TRUE(expected.ok());
  const decoded image = decodePNG(result.PNG);
  EXPECT_TRUE(image.RGB);
  EXPECT_TRUE(image.Pix == rgbOf(expected->Image)) << "the decoded picture differs";
}

TEST_F(StillPictures, InputNeedsAnUnlockedDesktopAndTheCurrentPicture) {
  bool unlocked = true;
  desktop(withUnlocked([&unlocked] { return unlocked; }));
  // With no picture yet, no frame is current.
  EXPECT_EQ(still->validFrame(shot()), ErrScreenChanged());  // no picture yet
  const proto::AIResult first = take(shot());
  EXPECT_EQ(still->validFrame(shot(first.Frame, first.Generation)), Error());
  EXPECT_EQ(still->validFrame(shot(first.Frame + 1, first.Generation)), ErrScreenChanged());
  EXPECT_EQ(still->validFrame(shot(first.Frame, first.Generation + 1)), ErrScreenChanged());
  // Locked: the current frame and generation no longer suffice.
  unlocked = false;
  EXPECT_EQ(still->validFrame(shot(first.Frame, first.Generation)).Text(), kDesktopLocked);
  EXPECT_EQ(still->desktopReady().Text(), kDesktopLocked);
}

// Once the session's context is cancelled, every step answers "Connection ended." and no stream
// opens.
TEST_F(StillPictures, EndedSessionEndsEveryStep) {
  desktop(withUnlocked([] { return true; }));
  session.second();
  EXPECT_EQ(still->refresh().Text(), kConnectionEnded);
  EXPECT_EQ(still->desktopReady().Text(), kConnectionEnded);
  EXPECT_EQ(failure(shot()), kConnectionEnded);
  EXPECT_FALSE(still->hasStream());
}

TEST_F(StillPictures, ClosedCaptureStopsTheStream) {
  desktop();
  take(shot());
  ASSERT_TRUE(still->hasStream());
  still->closeCapture();
  EXPECT_FALSE(still->hasStream());
  // Closing must stop the simulated stream as well, not only drop it from the desktop.
  EXPECT_TRUE(WaitStopped());
}

}  // namespace
}  // namespace kiv::agent
