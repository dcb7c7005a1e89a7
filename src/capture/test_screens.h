#ifndef KIV_CAPTURE_TEST_SCREENS_H_
#define KIV_CAPTURE_TEST_SCREENS_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/native.h"
#include "sim/frame_pattern.h"
#include "sim/state.h"

namespace kiv::capture::testing {

// A display of the simulated Mac with its mode at size times scale.
inline sim::Display MakeDisplay(uint32_t id, double x, double y, double width, double height,
                                double scale, bool primary) {
  sim::Display d;
  d.ID = id;
  d.X = x;
  d.Y = y;
  d.Width = width;
  d.Height = height;
  d.Scale = scale;
  d.ModeWidth = static_cast<int>(width * scale);
  d.ModeHeight = static_cast<int>(height * scale);
  d.Primary = primary;
  return d;
}

// Fixture over the process's simulated Mac: each test starts from the given
// displays and windows with no windows excluded, and must give back every
// capture record it made.
class SimScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Config config;
    config.Displays = Displays();
    config.Windows = Windows();
    Sim().Reset(config);
    ASSERT_EQ(kiv_sck_exclude(nullptr, 0, nullptr, 0), 0);
    live_ = kiv_sck_live();
  }

  void TearDown() override {
    EXPECT_EQ(kiv_sck_live(), live_) << "a capture record was not given back";
    Sim().Reset();
  }

  // The displays a test starts with: a primary display 1 of 640 x 400 points
  // at scale 2 and display 2 of 800 x 600 at scale 1 to its right.
  virtual std::vector<sim::Display> Displays() const {
    return {MakeDisplay(1, 0, 0, 640, 400, 2, true), MakeDisplay(2, 640, 0, 800, 600, 1, false)};
  }

  // Window 10 on display 1; window 11, not on screen, on display 2.
  virtual std::vector<sim::Window> Windows() const {
    sim::Window a;
    a.ID = 10;
    a.DisplayID = 1;
    a.X = 20;
    a.Y = 20;
    a.Width = 100;
    a.Height = 50;
    a.Color = 0x00FF00;
    sim::Window b = a;
    b.ID = 11;
    b.DisplayID = 2;
    b.OnScreen = false;
    return {a, b};
  }

  static sim::State& Sim() { return sim::State::Get(); }

  // True when frame holds exactly the picture the display shows for the
  // content counter stamped into it, with these windows.
  static bool ShowsPattern(const kiv_pixbuf* frame, uint32_t displayID,
                           const std::vector<sim::Window>& windows) {
    const std::optional<uint64_t> content = sim::FrameContent(frame);
    const std::optional<sim::Display> display = Sim().displays().Find(displayID);
    if (!content || !display) return false;
    kiv_pixbuf* expected = sim::RenderFrame(*display, *content, windows, kiv_pixbuf_width(frame),
                                            kiv_pixbuf_height(frame));
    const size_t size = kiv_pixbuf_stride(frame) * static_cast<size_t>(kiv_pixbuf_height(frame));
    const bool same =
        std::memcmp(kiv_pixbuf_const_bytes(frame), kiv_pixbuf_const_bytes(expected), size) == 0;
    kiv_pixbuf_release(expected);
    return same;
  }

  // The windows of display 1 that every capture shows unless excluded.
  std::vector<sim::Window> WindowsOf(uint32_t displayID) const {
    std::vector<sim::Window> shown;
    for (const sim::Window& w : Windows()) {
      if (w.DisplayID == displayID && w.OnScreen) shown.push_back(w);
    }
    return shown;
  }

  // Complete frames the only running stream has delivered so far. The count
  // rises once the frame is in the receiver's hands, which may be just after
  // an acquire took it.
  static uint64_t Delivered() {
    const std::vector<sim::StreamInfo> streams = Sim().capture().Streams();
    return streams.size() == 1 ? streams[0].CompleteFrames : 0;
  }

  // Waits up to 5 s until the only running stream has delivered n complete
  // frames; false when it did not.
  static bool WaitDelivered(uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Delivered() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pause(2);
    }
    return true;
  }

  // Changes still display id once and waits for the frame showing it.
  static bool TouchAndWait(uint32_t id) {
    const uint64_t before = Delivered();
    return !Sim().displays().Touch(id) && WaitDelivered(before + 1);
  }

  // Waits up to 5 s until no stream runs.
  static bool WaitStopped() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Sim().capture().Streams().empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pause(2);
    }
    return true;
  }

  // Waits up to 5 s until n capture records are alive.
  static bool WaitLive(int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kiv_sck_live() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pause(2);
    }
    return true;
  }

  static void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  int64_t live_ = 0;
};

}  // namespace kiv::capture::testing

#endif  // KIV_CAPTURE_TEST_SCREENS_H_
