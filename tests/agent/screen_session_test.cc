// A whole screen session of the built agent: the test viewer over loopback
// TLS receives the simulated display as H.264, decodes every frame with
// libavcodec, acknowledges each one, types a key and clicks, and the agent
// stops cleanly on SIGTERM.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host.h"
#include "agent_process.h"
#include "base/files.h"
#include "encode/test_decoder.h"
#include "proto/hello.h"
#include "proto/input.h"
#include "proto/video.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using testing::HasSubstr;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

const std::string kAgent = KIV_AGENT_BINARY;
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr size_t kFrames = 60;
// Key down and up, button press and release.
constexpr uint64_t kInputEdges = 4;

// Everything the agent sends on the control channel, read on a thread of its
// own so that the main thread can read video and write on control.
class ControlLog {
 public:
  explicit ControlLog(Viewer& control) : control_(control), reader_([this] { Run(); }) {}
  ~ControlLog() {
    stop_ = true;
    reader_.join();
  }
  ControlLog(const ControlLog&) = delete;
  ControlLog& operator=(const ControlLog&) = delete;

  // The first message for which pred holds, waiting up to timeout.
  template <class Pred>
  std::optional<proto::Message> WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<proto::Message> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const proto::Message& m : messages_) {
        if (pred(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<proto::Message> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  void Run() {
    while (!stop_) {
      base::Result<proto::Message> m = control_.Read(200ms);
      if (!m.ok()) {
        if (m.error().Text().find("timeout") == std::string::npos) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(*m);
      cv_.notify_all();
    }
  }

  Viewer& control_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<proto::Message> messages_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class ScreenSession : public testing::Test {
 protected:
  void SetUp() override {
    WriteSettings(home_.path(), false);
    WriteFile(home_.path() + "/sim.json",
              "{\"displays\": [{\"id\": 1, \"width\": " + std::to_string(kWidth) +
                  ", \"height\": " + std::to_string(kHeight) + ", \"refresh_hz\": 60}], " +
                  "\"input\": {\"journal\": \"" + InputJournal() + "\"}}");
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    agent_ = std::make_unique<AgentProcess>(
        kAgent, std::vector<std::string>{"-port=" + std::to_string(port_), "-fps=60"},
        std::map<std::string, std::string>{{"HOME", home_.path()},
                                           {"KIV_SIM", home_.path() + "/sim.json"}},
        home_.path());
    ASSERT_TRUE(agent_->WaitForStderr("[LISTEN] ")) << agent_->Stderr();
  }

  // Where the simulated Mac writes down every event the agent posts.
  std::string InputJournal() const { return home_.path() + "/input.log"; }

  // The journal's lines that hold every one of parts.
  std::vector<std::string> Posted(std::initializer_list<std::string> parts) const {
    std::vector<std::string> found;
    std::istringstream in(base::ReadFileLimited(InputJournal(), 1 << 20).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != line.npos; })) {
        found.push_back(line);
      }
    }
    return found;
  }

  std::unique_ptr<Viewer> Open(ChannelRole role) {
    base::Result<std::unique_ptr<Viewer>> viewer = Viewer::Dial("127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(viewer.ok()) << viewer.error().Text();
    if (!viewer.ok()) return nullptr;
    EXPECT_FALSE((*viewer)->Send(ScreenHello(IDOf(9), role)));
    base::Result<proto::Status> answer = (*viewer)->ReadAnswer();
    EXPECT_TRUE(answer.ok()) << answer.error().Text();
    return std::move(*viewer);
  }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

bool IsInputStatus(const proto::Message& m) { return m.As<proto::InputStatus>() != nullptr; }

TEST_F(ScreenSession, SixtyDecodedFramesInputAndCleanStop) {
  std::unique_ptr<Viewer> video = Open(ChannelRole::Video);
  std::unique_ptr<Viewer> control = Open(ChannelRole::Control);
  ASSERT_TRUE(video && control);
  base::Result<proto::Status> accepted = control->ReadStatus();
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  ASSERT_EQ(*accepted, (proto::Status{0, "Accepted"}));
  ControlLog controlLog(*control);

  base::Result<proto::Message> first = video->Read(10s);
  ASSERT_TRUE(first.ok()) << first.error().Text() << "\n" << agent_->Stderr();
  const proto::VideoConfig* config = first->As<proto::VideoConfig>();
  ASSERT_NE(config, nullptr) << "first video message is type " << static_cast<int>(first->Type());
  EXPECT_EQ(config->Generation, 0u);
  EXPECT_EQ(config->ModeRequestID, 0u);
  EXPECT_EQ(config->Codec, proto::Codec::H264);
  EXPECT_EQ(config->VisibleWidth, kWidth);
  EXPECT_EQ(config->VisibleHeight, kHeight);
  EXPECT_EQ(config->FPS, 60);
  EXPECT_EQ(config->Pipeline.OS.rfind("macOS ", 0), 0u) << config->Pipeline.OS;
  EXPECT_THAT(config->Pipeline.EncoderDevice, testing::EndsWith(" media engine (VideoToolbox)"));
  EXPECT_EQ(config->Pipeline.RefreshNum, 60000u);
  const uint64_t generation = config->Generation;

  encode::testing::Decoder decoder("h264");
  ASSERT_TRUE(decoder.ok());
  std::vector<proto::VideoFrame> frames;
  std::vector<proto::VideoTelemetry> telemetry;
  uint64_t seqBeforeInput = 0;
  bool inputSent = false;
  std::optional<proto::VideoTelemetry> inputSample;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Frames keep coming after the sixtieth, acknowledged like the rest, until
  // a telemetry record has reported all of the input.
  while ((frames.size() < kFrames || !inputSample) && std::chrono::steady_clock::now() < deadline) {
    base::Result<proto::Message> m = video->Read(5s);
    ASSERT_TRUE(m.ok()) << m.error().Text() << " after " << frames.size() << " frames\n"
                        << agent_->Stderr();
    if (const proto::VideoTelemetry* t = m->As<proto::VideoTelemetry>()) {
      telemetry.push_back(*t);
      if (inputSent && t->InputEdges == kInputEdges) inputSample = *t;
      continue;
    }
    ASSERT_EQ(m->As<proto::VideoConfig>(), nullptr) << "the pipeline was rebuilt\n" << agent_->Stderr();
    const proto::VideoFrame* frame = m->As<proto::VideoFrame>();
    ASSERT_NE(frame, nullptr) << "unexpected video message type " << static_cast<int>(m->Type());
    ASSERT_EQ(frame->Generation, generation);
    if (frames.empty()) {
      EXPECT_TRUE(frame->Keyframe) << "the first frame must be decodable on its own";
    } else {
      EXPECT_GT(frame->Seq, frames.back().Seq);
    }
    std::string error;
    std::vector<encode::testing::Picture> pictures =
        decoder.Decode(std::vector<uint8_t>(frame->Data.begin(), frame->Data.end()), &error);
    ASSERT_TRUE(error.empty()) << "frame " << frames.size() << ": " << error;
    ASSERT_EQ(pictures.size(), 1u) << "frame " << frames.size();
    EXPECT_EQ(pictures[0].width, kWidth);
    EXPECT_EQ(pictures[0].height, kHeight);
    auto [lo, hi] = std::minmax_element(pictures[0].y.begin(), pictures[0].y.end());
    EXPECT_GT(*hi - *lo, 64) << "a flat picture: the pattern's stripes are missing";
    frames.push_back(*frame);
    ASSERT_FALSE(control->Send(proto::KeyframeReq{generation, 0, frame->Seq, false}));

    if (frames.size() == kFrames / 2) {
      seqBeforeInput = frame->Seq;
      ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1E, true, false}));
      ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1E, false, false}));
      ASSERT_FALSE(control->Send(proto::Pointer{proto::PointerAction::Press, proto::PointerButton::Left,
                                                kWidth / 2, kHeight / 2, 1, generation}));
      ASSERT_FALSE(control->Send(proto::Pointer{proto::PointerAction::Release, proto::PointerButton::Left,
                                                kWidth / 2, kHeight / 2, 0, generation}));
      ASSERT_FALSE(control->Send(proto::Ping{77, 123456}));
      inputSent = true;
    }
  }
  ASSERT_GE(frames.size(), kFrames);

  // The agent's own account of the input: all four edges reached the input
  // front, and the first frame captured after the last one carries them.
  ASSERT_TRUE(inputSample) << "no telemetry reported the key and the click";
  EXPECT_GT(inputSample->InputFrameSeq, seqBeforeInput);
  EXPECT_GT(inputSample->InputToSendUs, 0u);
  EXPECT_EQ(inputSample->Generation, generation);
  // Injection answers only when it fails; with the area set by the
  // VideoConfig, silence means the events were posted.
  for (const proto::Message& m : controlLog.Messages()) {
    EXPECT_FALSE(IsInputStatus(m)) << "input notice: " << m.As<proto::InputStatus>()->Text;
  }
  std::optional<proto::Message> pong = controlLog.WaitFor(
      [](const proto::Message& m) { return m.As<proto::Pong>() != nullptr; }, 5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong->As<proto::Pong>(), (proto::Pong{77, 123456}));

  ASSERT_FALSE(telemetry.empty());
  const proto::VideoTelemetry& last = telemetry.back();
  EXPECT_TRUE(last.CPUValid);
  EXPECT_GT(last.WorkingSet, 0u);
  EXPECT_GE(last.MainKeyframes, 1u);
  EXPECT_GT(last.MainFrames, 0u);
  EXPECT_GT(last.MainBytes, 0u);
  EXPECT_GT(last.SourceChanges, 0u);
  EXPECT_GT(last.ElapsedUS, 0u);
  EXPECT_THAT(agent_->Stderr(), HasSubstr("[GENERATION] 0 codec="));
  EXPECT_THAT(agent_->Stderr(), HasSubstr("[NETWORK] frames="));

  agent_->Signal(SIGTERM);
  const proto::Status told{4, "Kiv Remote was stopped on " + agent::agentHostname() + "."};
  std::optional<proto::Status> stopped;
  while (!stopped) {
    base::Result<proto::Message> m = video->Read(10s);
    ASSERT_TRUE(m.ok()) << m.error().Text() << "\n" << agent_->Stderr();
    if (const proto::Status* s = m->As<proto::Status>()) stopped = *s;
  }
  EXPECT_EQ(*stopped, told);
  std::optional<proto::Message> controlTold = controlLog.WaitFor(
      [](const proto::Message& m) { return m.As<proto::Status>() != nullptr; }, 10s);
  ASSERT_TRUE(controlTold);
  EXPECT_EQ(*controlTold->As<proto::Status>(), told);
  EXPECT_EQ(agent_->Wait(15s), 0) << agent_->Stderr();
  EXPECT_TRUE(video->ClosedWithin(5s));
  const std::string log = agent_->Stderr();
  EXPECT_THAT(log, HasSubstr("[STOP] told 1 viewer(s): "));
  EXPECT_THAT(log, HasSubstr("[AGENT] stopped cleanly\n"));
  EXPECT_THAT(log, testing::Not(HasSubstr("[RECOVERY]")));

  // The key and the click reached the Mac, tagged as the agent's own events.
  const std::string tag = "tag=" + std::to_string(0x4B524D54);
  EXPECT_EQ(Posted({"key type=10 ", "down=1", tag}).size(), 1u);
  EXPECT_EQ(Posted({"key type=11 ", "down=0", tag}).size(), 1u);
  EXPECT_EQ(Posted({"mouse type=1 ", "button=0", tag}).size(), 1u);
  EXPECT_EQ(Posted({"mouse type=2 ", "button=0", tag}).size(), 1u);
}

// Both channels of one session, or none with the reason in *why; the
// control channel has heard the agent's verdict, which is in *code.
struct Pair {
  std::unique_ptr<Viewer> video, control;
};
Pair OpenPair(int port, const proto::SessionID& id, int* code, std::string* why) {
  Pair pair;
  for (auto [channel, role] : {std::pair{&pair.video, ChannelRole::Video}, {&pair.control, ChannelRole::Control}}) {
    auto dialed = Viewer::Dial("127.0.0.1:" + std::to_string(port));
    if (!dialed.ok()) {
      *why = dialed.error().Text();
      return {};
    }
    *channel = std::move(*dialed);
    if (base::Error err = (*channel)->Send(ScreenHello(id, role))) {
      *why = err.Text();
      return {};
    }
  }
  // Whichever channel the agent pairs second is told to wait (3) before its
  // verdict; the two dials race, so that may be either.
  base::Result<proto::Status> first = pair.video->ReadAnswer();
  if (first.ok() && first->Code == 3) first = pair.video->ReadStatus();
  base::Result<proto::Status> verdict = pair.control->ReadAnswer();
  if (verdict.ok() && verdict->Code == 3) verdict = pair.control->ReadStatus();
  if (!first.ok() || !verdict.ok()) {
    *why = !first.ok() ? first.error().Text() : verdict.error().Text();
    return {};
  }
  *code = first->Code != 0 ? first->Code : verdict->Code;
  return pair;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Whether the agent logs the end of n sessions in all within 20 s.
bool EndedSessions(const AgentProcess& agent, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (Occurrences(agent.Stderr(), "[SESSION] ended") < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(ScreenSession, FourHeadlessViewersAtOnceGetPicturesAndFreeTheirSlots) {
  // No GUI session here: the overlay cannot start, and must not hold anyone up.
  std::vector<std::thread> viewers;
  std::vector<std::string> outcome(4);
  for (int i = 0; i < 4; i++) {
    viewers.emplace_back([&, i] {
      int code = -1;
      Pair pair = OpenPair(port_, IDOf(static_cast<uint8_t>(20 + i)), &code, &outcome[i]);
      if (!pair.video) return;
      if (code != 0) {
        outcome[i] = "refused with " + std::to_string(code);
        return;
      }
      for (;;) {
        base::Result<proto::Message> m = pair.video->Read(5s);
        if (!m.ok()) {
          outcome[i] = "no frame: " + m.error().Text();
          return;
        }
        if (m->As<proto::VideoFrame>()) break;
      }
      outcome[i] = "framed";
      (void)pair.video->Close();
      (void)pair.control->Close();
    });
  }
  for (std::thread& t : viewers) t.join();
  for (int i = 0; i < 4; i++) EXPECT_EQ(outcome[i], "framed") << "viewer " << i;
  ASSERT_TRUE(EndedSessions(*agent_, 4)) << agent_->Stderr();

  // Four more hang up at once, before any picture.
  for (int i = 0; i < 4; i++) {
    int code = -1;
    std::string why;
    Pair pair = OpenPair(port_, IDOf(static_cast<uint8_t>(30 + i)), &code, &why);
    ASSERT_TRUE(pair.video) << why;
    EXPECT_EQ(code, 0);
  }
  // A viewer that hangs up as soon as it reads its acceptance can close the
  // session before the agent has finished that send; the session then ends
  // without reaching its handler, so it logs nothing and frees its slot at
  // once. The freed slots therefore show only in the next viewer's answer:
  // busy at most while the agent ends the sessions that did reach their
  // handler (how fast it does is the session benchmark's figure), never for
  // good.
  int code = -1;
  std::string why;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (uint8_t id = 40; code != 0; id++) {
    Pair fifth = OpenPair(port_, IDOf(id), &code, &why);
    ASSERT_TRUE(fifth.video) << why;
    ASSERT_TRUE(code == 0 || code == 1) << "answered " << code;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the agent stayed busy\n" << agent_->Stderr();
  }
}

}  // namespace
}  // namespace kiv::testagent
