// A viewer presents through the real screen session, the agent's player, the
// Mac host and the picture window on the simulated Mac with a GUI session,
// while it watches the encoded picture of the same display.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/presentation_host.h"
#include "agent/test_main_queue.h"
#include "agent/test_session.h"
#include "capture/capture.h"
#include "encode/test_decoder.h"
#include "overlay/exclusion.h"
#include "overlay/service.h"
#include "player/picture.h"
#include "player/test_pictures.h"
#include "proto/presentation.h"
#include "proto/video.h"
#include "sim/power.h"
#include "sim/state.h"
#include "sim/window_server.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr uint16_t kEsc = 53;
// Well beyond what re-encoding one still picture changes.
constexpr int kDrawn = 48;
// The size of every chunk of a picture but the last.
constexpr size_t kChunk = 16384;
// A picture of noise that takes two chunks.
constexpr uint32_t kPictureW = 96;
constexpr uint32_t kPictureH = 64;

// A screen session of a viewer with a verified key on a 640 x 360 display
// held still, with a GUI session and the overlay's windows excluded from
// capture through the capture component, as the agent serves.
class PresentationSession : public testing::StreamFixture {
 protected:
  PresentationSession() {
    sim::Config mac = sim::DefaultConfig();
    mac.GuiSession = true;
    mac.Displays[0].Width = kWidth;
    mac.Displays[0].Height = kHeight;
    mac.Displays[0].ModeWidth = kWidth;
    mac.Displays[0].ModeHeight = kHeight;
    mac.Displays[0].Still = true;
    sim::State::Get().Reset(mac);
    sim::WindowServer::Get().Reset();
    sim::Power::Get().Reset();
    sim::Console::Get().Reset();
    overlay::excludeHook = capture::ExcludeWindows;
    vouch = [](transport::Session& s) { s.ViewerFingerprint = "ab12"; };
  }
  ~PresentationSession() override {
    ServeWhile([this] { Stop(); });
    overlay::excludeHook = {};
    sim::WindowServer::Get().Reset();
    sim::Power::Get().Reset();
  }

  // Reads video for a while, acknowledging every frame and asking for a
  // fresh keyframe first; the last picture decoded, waiting at most 5 s
  // more for one. A display held still sends no frame while nothing
  // changes, so the viewer pings meanwhile, as a real viewer does: a silent
  // control channel ends the session.
  std::optional<encode::testing::Picture> Picture(std::chrono::milliseconds span) {
    while (auto c = video->Next<proto::VideoConfig>(0ms)) generation_ = c->Generation;
    if (lastSeq_ != 0) (void)control->Send(proto::KeyframeReq{generation_, 0, lastSeq_, true});
    std::optional<encode::testing::Picture> last;
    const auto start = std::chrono::steady_clock::now();
    for (auto now = start; now < start + span || (!last && now < start + span + 5s);
         now = std::chrono::steady_clock::now()) {
      std::optional<proto::VideoFrame> f = video->Next<proto::VideoFrame>(200ms);
      if (!f) {
        (void)control->Send(proto::Ping{++pings_, 0});
        continue;
      }
      lastSeq_ = f->Seq;
      (void)control->Send(proto::KeyframeReq{f->Generation, 0, f->Seq, false});
      std::string error;
      auto pictures = decoder_.Decode(std::vector<uint8_t>(f->Data.begin(), f->Data.end()), &error);
      EXPECT_TRUE(error.empty()) << error;
      if (!pictures.empty()) last = pictures.back();
    }
    return last;
  }

  // Reads pictures until one differs from before by kDrawn or more inside
  // the rectangle from (x0, y0) to (x1, y1); the last one read. The minute
  // guards against a hang: a loaded machine may take a while to draw.
  std::optional<encode::testing::Picture> PictureChanged(const encode::testing::Picture& before, int x0,
                                                         int y0, int x1, int y1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::optional<encode::testing::Picture> last;
    do {
      last = Picture(std::chrono::milliseconds(500));
    } while (last && encode::testing::MaxLumaDiff(before, *last, x0, y0, x1, y1) < kDrawn &&
             std::chrono::steady_clock::now() < until);
    return last;
  }

  // The next presentation answer as "status" or "status text".
  std::string Answer() {
    std::optional<proto::AIPresentationResult> r = control->Next<proto::AIPresentationResult>(10s);
    if (!r) return "";
    return r->Status + (r->Error.empty() ? "" : " " + r->Error);
  }

  // Sends a "show" of picture, which is larger than one chunk and no larger
  // than two, in two chunks.
  void ShowInTwoChunks(uint64_t id, const proto::Bytes& picture) {
    ASSERT_GT(picture.size(), kChunk);
    ASSERT_LE(picture.size(), 2 * kChunk);
    const size_t half = kChunk;
    proto::AIPresentation first;
    first.Operation = "show";
    first.ID = id;
    first.Name = "photo.png";
    first.More = true;
    first.Data = proto::Bytes::Copy(std::span<const uint8_t>(picture.data(), half));
    proto::AIPresentation second = first;
    second.More = false;
    second.Data = proto::Bytes::Copy(std::span<const uint8_t>(picture.data() + half, picture.size() - half));
    ASSERT_FALSE(control->Send(first));
    ASSERT_FALSE(control->Send(second));
  }

  static std::vector<sim::WindowServer::Panel> Panels() { return sim::WindowServer::Get().Panels(); }

  encode::testing::Decoder decoder_{"h264"};
  uint64_t generation_ = 0;
  uint64_t lastSeq_ = 0;
  uint64_t pings_ = 0;
};

TEST_F(PresentationSession, ThePictureShowsOnTheMacNotInTheVideoAndEscEndsIt) {
  ServeWhile([&] {
    Start();
    Connect();
    auto before = Picture(1s);
    ASSERT_TRUE(before);
    ASSERT_TRUE(decoder_.ok());

    const proto::Bytes png = player::testing::MakeNoisyPng(kPictureW, kPictureH);
    ShowInTwoChunks(5, png);
    EXPECT_EQ(Answer(), "ready");
    EXPECT_EQ(Answer(), "ready");
    EXPECT_EQ(Answer(), "shown") << "no remark while the window stays out of the picture";

    std::vector<sim::WindowServer::Panel> panels = Panels();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_TRUE(panels[0].OnScreen);
    EXPECT_EQ(panels[0].Alpha, 1);
    ASSERT_TRUE(panels[0].Picture);
    ASSERT_EQ(panels[0].Picture->W, static_cast<int>(kPictureW));
    ASSERT_EQ(panels[0].Picture->H, static_cast<int>(kPictureH));
    auto sent = player::DecodePicture(png);
    ASSERT_TRUE(sent.ok());
    size_t different = 0;
    for (size_t i = 0; i < size_t{kPictureW} * kPictureH; ++i) {
      const uint8_t* shown = panels[0].Picture->RGBX.get() + i * 4;
      different += !std::equal(shown, shown + 3, sent->RGBA.data() + i * 4);
    }
    EXPECT_EQ(different, 0u) << "the panel shows the viewer's pixels";
    EXPECT_EQ(sim::Power::Get().Held().size(), 2u);

    auto after = Picture(1500ms);
    ASSERT_TRUE(after);
    EXPECT_LT(encode::testing::MaxLumaDiff(*before, *after, 280, 140, 360, 220), kDrawn)
        << "the player is in the video";

    sim::WindowServer::Get().PressKey(kEsc, true);
    sim::WindowServer::Get().PressKey(kEsc, false);
    EXPECT_EQ(Answer(), "esc");
    EXPECT_TRUE(Panels().empty());
    EXPECT_TRUE(sim::Power::Get().Held().empty());
  });
}

TEST_F(PresentationSession, UnlistedOverlayWindowsLeaveThePlayerInThePictureAndSaySo) {
  sim::WindowServer::Get().SetUnlistedFor(std::nullopt);
  ServeWhile([&] {
    Start();
    Connect();
    auto before = Picture(1s);
    ASSERT_TRUE(before);

    ShowInTwoChunks(6, player::testing::MakeNoisyPng(kPictureW, kPictureH));
    EXPECT_EQ(Answer(), "ready");
    EXPECT_EQ(Answer(), "ready");
    EXPECT_EQ(Answer(), std::string("shown ") + kInPictureRemark);

    auto after = PictureChanged(*before, 280, 140, 360, 220);
    ASSERT_TRUE(after);
    EXPECT_GE(encode::testing::MaxLumaDiff(*before, *after, 280, 140, 360, 220), kDrawn)
        << "the player is not in the video";

    proto::AIPresentation stop;
    stop.Operation = "stop";
    stop.ID = 6;
    ASSERT_FALSE(control->Send(stop));
    EXPECT_EQ(Answer(), "stopped");
    EXPECT_TRUE(Panels().empty());
  });
}

}  // namespace
}  // namespace kiv::agent
