// The built agent with a GUI session on the simulated Mac and a viewer over
// TLS: the viewer's pointer and recording mark on the Mac's overlay, which
// stays out of the streamed picture unless the capture service cannot see
// the overlay's windows.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "encode/test_decoder.h"
#include "proto/assist.h"
#include "proto/hello.h"
#include "proto/input.h"
#include "proto/video.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
// Well beyond what re-encoding one still picture changes.
constexpr int kDrawn = 48;

class AssistAgent : public testing::Test {
 protected:
  // Starts the agent on a display held still, with the overlay's windows
  // unlisted by capture for good when unlisted is set, and connects.
  void Start(bool unlisted) {
    WriteSettings(home_.path(), false);
    std::string sim = R"({"gui_session": true, "displays": [{"id": 1, "width": 640, "height": 360, )"
                      R"("refresh_hz": 60, "still": true}])";
    if (unlisted) sim += R"(, "window_server": {"unlisted_ms": -1})";
    WriteFile(home_.path() + "/sim.json", sim + "}");
    const int port = FreePort();
    agent_ = std::make_unique<AgentProcess>(
        KIV_AGENT_BINARY, std::vector<std::string>{"-port=" + std::to_string(port), "-codec=h264"},
        std::map<std::string, std::string>{{"HOME", home_.path()},
                                           {"KIV_SIM", home_.path() + "/sim.json"}},
        home_.path());
    ASSERT_TRUE(agent_->WaitForStderr("[LISTEN] ")) << agent_->Stderr();
    for (auto [channel, role] :
         {std::pair{&video_, ChannelRole::Video}, {&control_, ChannelRole::Control}}) {
      auto dialed = Viewer::Dial("127.0.0.1:" + std::to_string(port));
      ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
      *channel = std::move(*dialed);
      ASSERT_FALSE((*channel)->Send(ScreenHello(IDOf(3), role)));
      ASSERT_TRUE((*channel)->ReadAnswer().ok());
    }
    auto verdict = control_->ReadStatus();
    ASSERT_TRUE(verdict.ok()) << verdict.error().Text();
    ASSERT_EQ(verdict->Code, 0);
  }

  // The first AssistState on the control channel.
  std::optional<proto::AssistState> State() {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = control_->Read(1s);
      if (!m.ok()) continue;
      if (const auto* s = m->As<proto::AssistState>()) return *s;
    }
    return std::nullopt;
  }

  // Reads video for a while, acknowledging every frame and asking for a
  // fresh keyframe first; the last picture decoded, or none when no frame
  // decodes within a minute (the guard against a hang).
  std::optional<encode::testing::Picture> Picture(std::chrono::milliseconds span) {
    if (generation_) (void)control_->Send(proto::KeyframeReq{*generation_, 0, lastSeq_, true});
    std::optional<encode::testing::Picture> last;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + span;
    const auto guard = start + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until ||
           (!last && std::chrono::steady_clock::now() < guard)) {
      auto m = video_->Read(5s);
      if (!m.ok()) break;
      if (const auto* c = m->As<proto::VideoConfig>()) {
        generation_ = c->Generation;
        continue;
      }
      const auto* f = m->As<proto::VideoFrame>();
      if (!f) continue;
      lastSeq_ = f->Seq;
      (void)control_->Send(proto::KeyframeReq{f->Generation, 0, f->Seq, false});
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

  void Point(int x, int y) {
    proto::Point p;
    p.Action = 1;
    p.Generation = generation_.value_or(0);
    p.X = x;
    p.Y = y;
    ASSERT_FALSE(control_->Send(p));
  }

  TempDir home_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<Viewer> video_, control_;
  encode::testing::Decoder decoder_{"h264"};
  std::optional<uint64_t> generation_;
  uint64_t lastSeq_ = 0;
};

TEST_F(AssistAgent, ThePointerStaysOutOfTheStream) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::optional<proto::AssistState> state = State();
  ASSERT_TRUE(state) << agent_->Stderr();
  EXPECT_TRUE(state->Available) << state->Text;
  EXPECT_TRUE(state->Excluded);
  auto before = Picture(1s);
  ASSERT_TRUE(before) << agent_->Stderr();
  Point(320, 180);
  auto after = Picture(1500ms);
  ASSERT_TRUE(after);
  EXPECT_LT(encode::testing::MaxLumaDiff(*before, *after, 280, 140, 360, 220), kDrawn);
}

TEST_F(AssistAgent, UnlistedOverlayWindowsShowThePointerAndTheMark) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  std::optional<proto::AssistState> state = State();
  ASSERT_TRUE(state) << agent_->Stderr();
  EXPECT_TRUE(state->Available) << state->Text;
  auto before = Picture(1s);
  ASSERT_TRUE(before) << agent_->Stderr();
  auto again = Picture(500ms);
  ASSERT_TRUE(again);
  ASSERT_LT(encode::testing::MaxLumaDiff(*before, *again, 0, 0, kWidth, kHeight), kDrawn)
      << "the picture is not still";

  Point(320, 180);
  auto pointed = PictureChanged(*before, 290, 150, 350, 210);
  ASSERT_TRUE(pointed);
  EXPECT_GE(encode::testing::MaxLumaDiff(*before, *pointed, 290, 150, 350, 210), kDrawn)
      << "no pointer ring";

  ASSERT_FALSE(control_->Send(proto::Recording{true}));
  ASSERT_TRUE(agent_->WaitForStderr(" is recording")) << agent_->Stderr();
  auto marked = PictureChanged(*before, 8, 32, 80, 56);
  ASSERT_TRUE(marked);
  EXPECT_GE(encode::testing::MaxLumaDiff(*before, *marked, 8, 32, 80, 56), kDrawn) << "no REC mark";

  ASSERT_FALSE(video_->Close());
  ASSERT_FALSE(control_->Close());
  EXPECT_TRUE(agent_->WaitForStderr(" left; overlay wiped")) << agent_->Stderr();
}

}  // namespace
}  // namespace kiv::testagent
