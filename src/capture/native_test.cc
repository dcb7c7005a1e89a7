/*
 * Exercises the C capture interface against the process's simulated displays, windows, permissions
 * and capture service, through the SimScreens fixture, which resets that state around each test
 * and checks that the number of live capture records ends where it began. The tests cover listing
 * and describing displays, permission queries, the acquire, release and stop cycle of frames,
 * surface pooling, counting of replaced frames, stop texts, failed starts, window exclusion for
 * live and later streams, use from several threads, and the box-averaging RGBA conversion. Each
 * stream is stopped with kiv_sck_stop and each acquired buffer is released with kiv_sck_release,
 * so that TearDown finds the live count unchanged.
 */
#include "capture/native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture/test_screens.h"
#include "sim/pixel_buffer.h"

namespace kiv::capture {
namespace {

using std::chrono::steady_clock;
using testing::MakeDisplay;

// Capacity of each error buffer passed to the native calls; a longer text is cut to fit, as
// ErrorBufferIsCutAndOptional shows with a buffer of 8.
constexpr int kErr = 512;

// Adds helpers that start a stream, take one frame into a Got record, and start a stream on a
// display held still after its first frame.
class Native : public testing::SimScreens {
 protected:
  // Starts display id at its mode size and fps, expecting success.
  kiv_sck* Start(uint32_t id, int fps = 60) {
    // Dereferencing the Find result requires id to be one of the current displays; the mode size
    // becomes the requested capture size, e.g. 1280 x 800 for display 1, which is 640 x 400 points
    // at scale 2.
    const sim::Display d = *Sim().displays().Find(id);
    kiv_sck* s = nullptr;
    char err[kErr] = {};
    // The err text is streamed into the failure message so a failed start shows why; on failure s
    // stays null, which callers catch with ASSERT_NE.
    EXPECT_EQ(kiv_sck_start(id, d.ModeWidth, d.ModeHeight, fps, &s, err, kErr), 0) << err;
    return s;
  }

  // Everything one kiv_sck_acquire call reports: result 0 for a frame, 1 when none came within the
  // timeout, -1 for a stopped stream with err set, plus the age and replaced values the call
  // wrote.
  struct Got {
    int result = 0;
    kiv_pixbuf* buffer = nullptr;
    int64_t age = 0;
    uint64_t replaced = 0;
    std::string err;
  };

  // err is copied into a std::string so the Got stays valid after the local buffer goes out of
  // scope.
  static Got Acquire(kiv_sck* s, int timeoutMs) {
    Got got;
    char err[kErr] = {};
    got.result = kiv_sck_acquire(s, timeoutMs, &got.buffer, &got.age, &got.replaced, err, kErr);
    got.err = err;
    return got;
  }

  // A still display 1 whose first frame has been taken.
  kiv_sck* StartStill(int fps = 100) {
    // The sim's setters report success as false, hence EXPECT_FALSE and ASSERT_FALSE around them;
    // holding display 1 still before the start means only the first frame arrives.
    EXPECT_FALSE(Sim().displays().HoldStill(1, true));
    kiv_sck* s = Start(1, fps);
    Got first = Acquire(s, 2000);
    EXPECT_EQ(first.result, 0);
    // The delivery count can rise just after the acquire took the frame, so waiting for it lets
    // later TouchAndWait calls start from a settled count.
    EXPECT_TRUE(WaitDelivered(1));
    kiv_sck_release(first.buffer);
    return s;
  }
};

// Display 3 is mirrored and display 4 has a 0 x 0 mode, so only 1 and 2 are listed; a capacity of
// 1 cuts the answer to one entry, and no displays at all gives -1 rather than 0.
TEST_F(Native, ListSkipsMirroredAndModelessDisplays) {
  std::vector<sim::Display> displays = Displays();
  displays.push_back(MakeDisplay(3, 0, 0, 100, 100, 1, false));
  displays.back().Mirrored = true;
  displays.push_back(MakeDisplay(4, 0, 0, 100, 100, 1, false));
  displays.back().ModeWidth = 0;
  displays.back().ModeHeight = 0;
  Sim().displays().Reset(displays, {});

  kiv_sck_screen screens[8] = {};
  // width and left are in points: display 1 is 640 points wide at scale 2, and display 2 starts at
  // left 640, directly to its right.
  ASSERT_EQ(kiv_sck_list(screens, 8), 2);
  EXPECT_EQ(screens[0].display_id, 1u);
  EXPECT_EQ(screens[0].width, 640);
  EXPECT_EQ(screens[0].scale, 2);
  EXPECT_EQ(screens[0].primary, 1);
  EXPECT_EQ(screens[1].display_id, 2u);
  EXPECT_EQ(screens[1].left, 640);
  EXPECT_EQ(screens[1].primary, 0);
  EXPECT_EQ(kiv_sck_list(screens, 1), 1);

  Sim().displays().Reset({}, {});
  EXPECT_EQ(kiv_sck_list(screens, 8), -1);
}

// Of 33 offered displays only 32 come back, in id order, so screens[31] is display 32 and display
// 33 is dropped although 40 slots are free.
TEST_F(Native, ListConsidersTheFirst32Displays) {
  std::vector<sim::Display> displays;
  for (uint32_t id = 1; id <= 33; ++id) displays.push_back(MakeDisplay(id, 0, 0, 10, 10, 1, false));
  Sim().displays().Reset(displays, {});
  kiv_sck_screen screens[40] = {};
  ASSERT_EQ(kiv_sck_list(screens, 40), 32);
  EXPECT_EQ(screens[31].display_id, 32u);
}

// Asking describe for id 0 gives display 1, the primary; after a 90 degree rotation, display 2
// (800 x 600 points) reports 600 points wide.
TEST_F(Native, DescribeAndGeometry) {
  ASSERT_FALSE(Sim().displays().Rotate(2, 90));
  kiv_sck_display d = {};
  char err[kErr] = {};
  ASSERT_EQ(kiv_sck_describe(0, &d, err, kErr), 0) << err;
  EXPECT_EQ(d.display_id, 1u);
  EXPECT_EQ(d.points_width, 640);
  EXPECT_EQ(d.scale, 2);
  EXPECT_EQ(d.mode_width, 1280);
  EXPECT_EQ(d.refresh_hz, 60);

  ASSERT_EQ(kiv_sck_describe(2, &d, err, kErr), 0) << err;
  EXPECT_EQ(d.left, 640);
  EXPECT_EQ(d.points_width, 600);
  EXPECT_EQ(d.rotation, 90);

  // With a 0 x 0 mode at 0 Hz, describe still succeeds and reports zeros, while geometry refuses
  // display 2 with -1, the same answer as for the unknown display 9.
  ASSERT_FALSE(Sim().displays().SetMode(2, 0, 0, 0));
  ASSERT_EQ(kiv_sck_describe(2, &d, err, kErr), 0) << err;
  EXPECT_EQ(d.mode_width, 0);
  EXPECT_EQ(d.refresh_hz, 0);

  int32_t mw = 0, mh = 0, rot = 0;
  double x = 0, y = 0, w = 0, h = 0;
  // Display 1 gives its 1280-pixel mode width while h is 400, the height in points.
  ASSERT_EQ(kiv_sck_geometry(1, &mw, &mh, &x, &y, &w, &h, &rot), 0);
  EXPECT_EQ(mw, 1280);
  EXPECT_EQ(h, 400);
  EXPECT_EQ(kiv_sck_geometry(2, &mw, &mh, &x, &y, &w, &h, &rot), -1);  // no mode
  EXPECT_EQ(kiv_sck_geometry(9, &mw, &mh, &x, &y, &w, &h, &rot), -1);
}

// An unknown and a mirrored display get the same "not offered" text, and a missing permission
// gives a text naming the permission for both describe and start.
TEST_F(Native, LookupTexts) {
  kiv_sck_display d = {};
  char err[kErr] = {};
  EXPECT_EQ(kiv_sck_describe(9, &d, err, kErr), -1);
  EXPECT_STREQ(err, "display 9 not offered by ScreenCaptureKit");

  std::vector<sim::Display> displays = Displays();
  displays[1].Mirrored = true;
  Sim().displays().Reset(displays, {});
  EXPECT_EQ(kiv_sck_describe(2, &d, err, kErr), -1);
  EXPECT_STREQ(err, "display 2 not offered by ScreenCaptureKit");

  Sim().permissions().SetScreenRecording(false);
  EXPECT_EQ(kiv_sck_describe(1, &d, err, kErr), -1);
  EXPECT_STREQ(err,
               "ScreenCaptureKit unavailable (Screen Recording permission?): Screen Recording "
               "permission is not granted.");
  kiv_sck* s = nullptr;
  EXPECT_EQ(kiv_sck_start(1, 1280, 800, 30, &s, err, kErr), -1);
  EXPECT_EQ(std::string(err).rfind("ScreenCaptureKit unavailable", 0), 0u);
}

// The error text is cut to the buffer with a terminating zero, so 8 bytes hold the first 7
// characters; a size of 0 leaves the buffer untouched, and a null buffer is accepted.
TEST_F(Native, ErrorBufferIsCutAndOptional) {
  kiv_sck_display d = {};
  char err[8];
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(kiv_sck_describe(9, &d, err, 8), -1);
  EXPECT_STREQ(err, "display");
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(kiv_sck_describe(9, &d, err, 0), -1);
  EXPECT_EQ(err[0], 'x');
  EXPECT_EQ(kiv_sck_describe(9, &d, nullptr, 512), -1);
}

// request grants only once the sim is set to grant on request; both request calls count, the
// refused one included, which gives 2.
TEST_F(Native, PermissionFollowsTheSim) {
  EXPECT_EQ(kiv_sck_preflight(), 1);
  Sim().permissions().SetScreenRecording(false);
  EXPECT_EQ(kiv_sck_preflight(), 0);
  EXPECT_EQ(kiv_sck_request(), 0);
  Sim().permissions().SetGrantOnRequest(true);
  EXPECT_EQ(kiv_sck_request(), 1);
  EXPECT_EQ(kiv_sck_preflight(), 1);
  EXPECT_EQ(Sim().permissions().ScreenRecordingRequests(), 2);
}

// The stream is configured at the display's mode size and the requested fps, and each frame must
// match the display pattern with window 10 drawn in.
TEST_F(Native, FramesShowTheDisplayAndKeepComing) {
  kiv_sck* s = Start(1);
  ASSERT_NE(s, nullptr);
  std::vector<sim::StreamInfo> streams = Sim().capture().Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].QueueLabel, "net.zav.kivremote.capture");
  EXPECT_EQ(streams[0].Config.Width, 1280);
  EXPECT_EQ(streams[0].Config.Fps, 60);

  Got a = Acquire(s, 2000);
  ASSERT_EQ(a.result, 0) << a.err;
  EXPECT_EQ(kiv_pixbuf_width(a.buffer), 1280);
  EXPECT_EQ(kiv_pixbuf_height(a.buffer), 800);
  EXPECT_TRUE(ShowsPattern(a.buffer, 1, WindowsOf(1)));
  EXPECT_GE(a.age, 0);
  EXPECT_LT(a.age, 2'000'000'000);
  Got b = Acquire(s, 2000);
  ASSERT_EQ(b.result, 0) << b.err;
  // FrameContent reads the content counter stamped into a frame, so a strictly larger value shows
  // b was drawn after a.
  EXPECT_GT(*sim::FrameContent(b.buffer), *sim::FrameContent(a.buffer));
  EXPECT_TRUE(ShowsPattern(b.buffer, 1, WindowsOf(1)));
  // Stopping while frames are still held is allowed: a keeps its picture after the stop, releasing
  // null is accepted, and afterwards no stream remains in the sim.
  EXPECT_EQ(kiv_sck_stop(s), 0);
  // Frames outlive their stream.
  EXPECT_TRUE(ShowsPattern(a.buffer, 1, WindowsOf(1)));
  kiv_sck_release(a.buffer);
  kiv_sck_release(b.buffer);
  kiv_sck_release(nullptr);
  EXPECT_TRUE(Sim().capture().Streams().empty());
}

// With display 1 held still, acquire answers 1: at once for timeout 0 (under 50 ms), and after at
// least 200 ms but under 1 s for timeout 200.
TEST_F(Native, StillContentGivesNoFramesAndTheSamePicture) {
  kiv_sck* s = StartStill();
  const auto before = steady_clock::now();
  EXPECT_EQ(Acquire(s, 0).result, 1);
  EXPECT_LT(steady_clock::now() - before, std::chrono::milliseconds(50));
  EXPECT_EQ(Acquire(s, 200).result, 1);
  const auto waited = steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(kiv_sck_stop(s), 0);

  // A new stream of the unchanged display shows the very same picture.
  kiv_sck* again = Start(1);
  // Two fresh streams of the unchanged still display give byte-identical first frames.
  Got a = Acquire(again, 2000);
  ASSERT_EQ(a.result, 0);
  kiv_sck* third = Start(1);
  Got b = Acquire(third, 2000);
  ASSERT_EQ(b.result, 0);
  // Stride times height covers the whole plane, row padding included.
  const size_t size = kiv_pixbuf_stride(a.buffer) * kiv_pixbuf_height(a.buffer);
  EXPECT_EQ(std::memcmp(kiv_pixbuf_const_bytes(a.buffer), kiv_pixbuf_const_bytes(b.buffer), size),
            0);
  kiv_sck_release(a.buffer);
  kiv_sck_release(b.buffer);
  EXPECT_EQ(kiv_sck_stop(again), 0);
  EXPECT_EQ(kiv_sck_stop(third), 0);
}

// A stream draws into a few surfaces it takes back when a frame is released,
// as a real capture does, instead of a new buffer for every frame; the
// recycled pictures are whole and current.
TEST_F(Native, FramesComeFromASmallPoolOfSurfaces) {
  kiv_sck* s = Start(1);
  ASSERT_NE(s, nullptr);
  const uint64_t before = sim::PixelBuffersMade();
  for (int frame = 0; frame < 40; frame++) {
    Got got = Acquire(s, 2000);
    ASSERT_EQ(got.result, 0) << got.err;
    kiv_sck_release(got.buffer);
  }
  // Forty acquire and release rounds may create at most 4 new buffers, where one buffer per frame
  // would create 40.
  EXPECT_LE(sim::PixelBuffersMade() - before, 4u);
  Got last = Acquire(s, 2000);
  ASSERT_EQ(last.result, 0) << last.err;
  EXPECT_TRUE(ShowsPattern(last.buffer, 1, WindowsOf(1)));
  kiv_sck_release(last.buffer);
  EXPECT_EQ(kiv_sck_stop(s), 0);
}

// A stopped stream keeps none of its surfaces, although the capture service
// holds the stream until the next one is made: an ended session's surfaces
// (8 MB each at 1080p) would otherwise stay until the next session.
TEST_F(Native, AStoppedStreamGivesItsSurfacesUp) {
  // Sampling PixelBuffersLive before the start makes the count exclude buffers held elsewhere; it
  // must rise while frames flow and return to exactly this value once the stream stops.
  const uint64_t before = sim::PixelBuffersLive();
  kiv_sck* s = Start(1);
  ASSERT_NE(s, nullptr);
  for (int frame = 0; frame < 10; frame++) {
    Got got = Acquire(s, 2000);
    ASSERT_EQ(got.result, 0) << got.err;
    kiv_sck_release(got.buffer);
  }
  EXPECT_GT(sim::PixelBuffersLive(), before);
  EXPECT_EQ(kiv_sck_stop(s), 0);
  EXPECT_EQ(sim::PixelBuffersLive(), before);
}

// The picture moves once per display tick (60 Hz here) however many streams
// watch it, so what a viewer sees and what it costs do not depend on the
// number of viewers.
TEST_F(Native, SeveralStreamsMoveThePictureOncePerTick) {
  std::vector<kiv_sck*> streams;
  // Each of the four streams takes and releases one frame first, so all of them are delivering
  // before the measurement starts.
  for (int i = 0; i < 4; i++) streams.push_back(Start(1));
  for (kiv_sck* s : streams) {
    Got got = Acquire(s, 2000);
    ASSERT_EQ(got.result, 0) << got.err;
    kiv_sck_release(got.buffer);
  }
  const auto start = steady_clock::now();
  const uint64_t first = Sim().displays().Find(1)->Content;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t last = Sim().displays().Find(1)->Content;
  // Elapsed seconds times 60 gives the ticks a 60 Hz display can have had: 0.5 s allows about 30,
  // and with 2 ticks of slack the counter may rise by at most about 32, fewer than four streams
  // each moving the picture would produce.
  const double ticks = std::chrono::duration<double>(steady_clock::now() - start).count() * 60;
  EXPECT_GT(last, first);
  EXPECT_LE(static_cast<double>(last - first), ticks + 2);
  for (kiv_sck* s : streams) EXPECT_EQ(kiv_sck_stop(s), 0);
}

// Two touches with no acquire between them put two frames into the one slot; the second replaces
// the first, so replaced is 1 and the frame's counter equals the display's current content.
TEST_F(Native, UnreadFramesAreReplacedAndCounted) {
  kiv_sck* s = StartStill();
  ASSERT_TRUE(TouchAndWait(1));
  ASSERT_TRUE(TouchAndWait(1));
  Got got = Acquire(s, 0);
  ASSERT_EQ(got.result, 0);
  EXPECT_EQ(got.replaced, 1u);
  EXPECT_EQ(sim::FrameContent(got.buffer), Sim().displays().Find(1)->Content);
  kiv_sck_release(got.buffer);

  // The count is the stream's running total.
  ASSERT_FALSE(Sim().displays().HoldStill(1, false));
  // Releasing the hold and waiting for 4 deliveries beyond the current count, with nothing
  // acquired in between, lets the slot be overwritten several times before the next acquire reads
  // the total.
  ASSERT_TRUE(WaitDelivered(Delivered() + 4));
  got = Acquire(s, 0);
  ASSERT_EQ(got.result, 0);
  EXPECT_GE(got.replaced, 3u);
  kiv_sck_release(got.buffer);
  EXPECT_EQ(kiv_sck_stop(s), 0);
}

// Even with a frame waiting in the slot, each acquire after the stop answers -1 with the service's
// text behind "capture stopped: ", on every call; kiv_sck_stop still returns 0 afterwards.
TEST_F(Native, StoppedStreamAnswersItsStopText) {
  kiv_sck* s = StartStill();
  ASSERT_TRUE(TouchAndWait(1));  // a frame waits in the slot
  Sim().capture().StopStreams(1, "The stream was interrupted.");
  ASSERT_TRUE(WaitStopped());
  for (int i = 0; i < 2; ++i) {
    Got got = Acquire(s, 100);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.err, "capture stopped: The stream was interrupted.");
  }
  EXPECT_EQ(kiv_sck_stop(s), 0);
}

TEST_F(Native, RemovedDisplayStopsItsStream) {
  kiv_sck* s = Start(2);
  kiv_sck* other = Start(1);
  ASSERT_FALSE(Sim().displays().Remove(2));
  Got got = Acquire(s, 2000);
  // Frames delivered before the removal may still be taken, so the loop releases them until the
  // stop shows as -1.
  while (got.result == 0) {
    kiv_sck_release(got.buffer);
    got = Acquire(s, 2000);
  }
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.err, "capture stopped: The display was disconnected.");
  // Removing display 2 leaves the stream on display 1 running.
  got = Acquire(other, 2000);
  EXPECT_EQ(got.result, 0);
  kiv_sck_release(got.buffer);
  EXPECT_EQ(kiv_sck_stop(s), 0);
  EXPECT_EQ(kiv_sck_stop(other), 0);
}

// Two failed starts and one failed output addition each return -1 with a prefixed text, leave s
// null, leave no stream in the sim and leave the live count unchanged; a successful start then
// adds exactly one record, and stopping null returns 0.
TEST_F(Native, FailedStartsLeaveNothingBehind) {
  const int64_t live = kiv_sck_live();
  Sim().capture().FailNextStarts(2, "The stream could not be started.");
  char err[kErr] = {};
  kiv_sck* s = nullptr;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(kiv_sck_start(1, 1280, 800, 30, &s, err, kErr), -1);
    EXPECT_STREQ(err, "start capture: The stream could not be started.");
    EXPECT_EQ(s, nullptr);
  }
  Sim().capture().FailNextAddOutputs(1, "The output could not be added.");
  EXPECT_EQ(kiv_sck_start(1, 1280, 800, 30, &s, err, kErr), -1);
  EXPECT_STREQ(err, "add stream output: The output could not be added.");
  EXPECT_TRUE(Sim().capture().Streams().empty());
  EXPECT_EQ(kiv_sck_live(), live);

  s = Start(1, 30);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(kiv_sck_live(), live + 1);
  EXPECT_EQ(kiv_sck_stop(s), 0);
  EXPECT_EQ(kiv_sck_stop(nullptr), 0);
}

TEST_F(Native, AStreamDoesNotVouchForAnExcludedWindowItsFilterCouldNotMatch) {
  char err[kErr] = {};
  const uint32_t overlay = 10;
  ASSERT_EQ(kiv_sck_exclude(&overlay, 1, err, kErr), 0) << err;  // no stream: only stored
  ASSERT_FALSE(Sim().displays().SetListed(overlay, false));     // made a moment ago
  kiv_sck* s = Start(1);
  // Window 10 is unlisted, so the new stream's filter cannot match it and excluding reports 0
  // although the id is stored.
  EXPECT_EQ(kiv_sck_excluding(s), 0);
  EXPECT_EQ(kiv_sck_exclude(&overlay, 1, err, kErr), -1);
  EXPECT_EQ(kiv_sck_excluding(s), 0) << "a failed change leaves the stream as it was";
  ASSERT_FALSE(Sim().displays().SetListed(overlay, true));
  ASSERT_EQ(kiv_sck_exclude(&overlay, 1, err, kErr), 0) << err;
  // Once window 10 is listed again, excluding it succeeds and both the live stream and a later one
  // report 1.
  EXPECT_EQ(kiv_sck_excluding(s), 1);
  kiv_sck* later = Start(1);
  EXPECT_EQ(kiv_sck_excluding(later), 1);
  EXPECT_EQ(kiv_sck_stop(s), 0);
  EXPECT_EQ(kiv_sck_stop(later), 0);
  // Clearing the list keeps the exclusion from reaching the next test.
  ASSERT_EQ(kiv_sck_exclude(nullptr, 0, err, kErr), 0) << err;
}

TEST_F(Native, ExclusionReachesLiveAndLaterStreams) {
  char err[kErr] = {};
  const uint32_t unknown = 99;
  EXPECT_EQ(kiv_sck_exclude(&unknown, 1, err, kErr), 0);  // no stream: only stored

  kiv_sck* s = Start(1);
  EXPECT_TRUE(Sim().capture().Streams()[0].Filter.ExcludedWindows.empty());
  // With a live stream, ids are checked against the windows the capture service lists: 99 is
  // unknown, and of {10, 11} only 11, which is off screen, is missing, so both texts count 1.
  EXPECT_EQ(kiv_sck_exclude(&unknown, 1, err, kErr), -1);
  EXPECT_STREQ(err, "1 window(s) to leave out not listed by ScreenCaptureKit");
  const uint32_t offScreen[] = {10, 11};  // 11 is not on screen
  EXPECT_EQ(kiv_sck_exclude(offScreen, 2, err, kErr), -1);
  EXPECT_STREQ(err, "1 window(s) to leave out not listed by ScreenCaptureKit");

  const uint32_t overlay = 10;
  ASSERT_EQ(kiv_sck_exclude(&overlay, 1, err, kErr), 0) << err;
  EXPECT_EQ(Sim().capture().Streams()[0].Filter.ExcludedWindows, std::vector<uint32_t>{10});
  // Frames after the change no longer show the window.
  Got got = Acquire(s, 2000);
  // Up to four frames are taken so that one drawn after the filter change arrives; the last must
  // match the pattern with no windows.
  for (int i = 0; i < 3 && got.result == 0; ++i) {
    kiv_sck_release(got.buffer);
    got = Acquire(s, 2000);
  }
  ASSERT_EQ(got.result, 0);
  EXPECT_TRUE(ShowsPattern(got.buffer, 1, {}));
  kiv_sck_release(got.buffer);

  // A failed update still changes the list that later streams use.
  Sim().capture().FailNextFilterUpdates(1, "The filter is not valid.");
  // exclude(nullptr, 0) asks for an empty list; the forced failure leaves the live stream's filter
  // at {10}, while the later stream starts with the now empty stored list.
  EXPECT_EQ(kiv_sck_exclude(nullptr, 0, err, kErr), -1);
  EXPECT_STREQ(err, "filter change: The filter is not valid.");
  EXPECT_EQ(Sim().capture().Streams()[0].Filter.ExcludedWindows, std::vector<uint32_t>{10});
  kiv_sck* later = Start(1);
  std::vector<sim::StreamInfo> streams = Sim().capture().Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[1].Filter.ExcludedWindows.empty());
  EXPECT_EQ(kiv_sck_stop(s), 0);
  EXPECT_EQ(kiv_sck_stop(later), 0);
}

// Three threads each start, acquire from and stop 5 streams on displays 1 and 2 while a fourth
// switches the exclusion between none and window 10 twenty times, since i % 2 alternates the count
// between 0 and 1; any nonzero result counts as a failure, and no stream may remain.
TEST_F(Native, StartsStopsAndExclusionsFromManyThreads) {
  std::atomic<int> failures{0};
  auto opener = [&failures](uint32_t id) {
    for (int i = 0; i < 5; ++i) {
      kiv_sck* s = nullptr;
      char err[kErr] = {};
      if (kiv_sck_start(id, 320, 200, 120, &s, err, kErr) != 0) {
        ++failures;
        continue;
      }
      Got got = Acquire(s, 2000);
      if (got.result != 0) ++failures;
      kiv_sck_release(got.buffer);
      if (kiv_sck_stop(s) != 0) ++failures;
    }
  };
  auto excluder = [&failures] {
    const uint32_t ids[] = {10};
    for (int i = 0; i < 20; ++i) {
      char err[kErr] = {};
      if (kiv_sck_exclude(ids, i % 2, err, kErr) != 0) ++failures;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(opener, 1);
  threads.emplace_back(opener, 2);
  threads.emplace_back(opener, 1);
  threads.emplace_back(excluder);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Sim().capture().Streams().empty());
}

TEST_F(Native, RgbaAveragesBoxes) {
  kiv_pixbuf* frame = kiv_pixbuf_create(4, 2);
  uint8_t* px = kiv_pixbuf_bytes(frame);
  // Left 2 x 2 block: B G R values 0/100/200 and 2/102/202 per row; right
  // block all white.
  const uint8_t rows[2][16] = {
      {0, 100, 200, 255, 0, 100, 200, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {2, 102, 202, 255, 3, 103, 203, 255, 255, 255, 255, 255, 255, 255, 255, 255}};
  std::memcpy(px, rows[0], 16);
  std::memcpy(px + kiv_pixbuf_stride(frame), rows[1], 16);
  uint8_t out[8] = {};
  int32_t sw = 0, sh = 0;
  char err[kErr] = {};
  // A 4 x 2 frame reduced to 2 x 1 averages each 2 x 2 box, and sw and sh report the source size.
  ASSERT_EQ(kiv_sck_rgba(frame, out, 2, 1, &sw, &sh, err, kErr), 0) << err;
  EXPECT_EQ(sw, 4);
  EXPECT_EQ(sh, 2);
  // Worked numbers: for the left box, B values 0, 0, 2, 3 average 1.25, G values 100, 100, 102,
  // 103 average 101.25 and R values 200, 200, 202, 203 average 201.25; the output is in R G B A
  // order, so it reads 201, 101, 1, 255, and the white box stays white.
  const uint8_t want[8] = {201, 101, 1,   255,
                           255, 255, 255, 255};  // 1.25 rounds to 1, 201.25 to 201
  EXPECT_EQ(std::memcmp(out, want, 8), 0);

  int32_t w = 0, h = 0;
  EXPECT_EQ(kiv_sck_size(frame, &w, &h), 0);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(kiv_sck_size(nullptr, &w, &h), -1);
  // Targets wider (5 x 1) or taller (2 x 3) than the frame, or zero-sized, are refused with the
  // same text, as is a null frame.
  for (auto [tw, th] : {std::pair{5, 1}, std::pair{2, 3}, std::pair{0, 1}}) {
    EXPECT_EQ(kiv_sck_rgba(frame, out, tw, th, &sw, &sh, err, kErr), -1);
    EXPECT_STREQ(err, "capture: not an NV12 frame of the expected size");
  }
  EXPECT_EQ(kiv_sck_rgba(nullptr, out, 1, 1, &sw, &sh, err, kErr), -1);
  kiv_pixbuf_release(frame);
}

}  // namespace
}  // namespace kiv::capture
