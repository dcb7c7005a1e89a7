/*
 * Exercises streamSession end to end on a simulated Mac, through StreamFixture: Start runs the
 * session, Connect attaches a viewer, and the viewer then reads VideoConfig, VideoFrame,
 * VideoTelemetry and Status from the video channel and sends acknowledgements and control messages
 * on the control channel. Faults are set on shared global state before or during a run: encoder
 * fault plans, capture start failures, display changes and permissions. Tests that check back-off
 * pass a fake clock to Start and advance it by hand. OverlaySession adds a GUI session whose main
 * queue and overlay share a second fake clock, so the tests decide when overlay retries and
 * timeouts fire.
 */
#include "agent/stream_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/control_reader.h"
#include "agent/session_services.h"
#include "agent/test_main_queue.h"
#include "agent/test_session.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "capture/capture.h"
#include "encode/test_decoder.h"
#include "overlay/exclusion.h"
#include "overlay/service.h"
#include "proto/assist.h"
#include "proto/clipboard.h"
#include "proto/hello.h"
#include "proto/input.h"
#include "player/test_pictures.h"
#include "postit/book.h"
#include "proto/postit.h"
#include "proto/presentation.h"
#include "proto/sync.h"
#include "proto/video.h"
#include "sim/input_events.h"
#include "sim/pasteboard.h"
#include "sim/main_queue.h"
#include "sim/state.h"
#include "sim/window_server.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;
using testing::StreamFixture;

// What a session ended by its control reader returns: the loop's error,
// then the reader's.
const std::string kLoopEnded = "context canceled\n";

// Adds the viewer-side helpers. Each reader pulls the next message of one type and, on timeout,
// records a failure and returns a default value, so a test keeps going and reports every mismatch
// instead of crashing.
class StreamSession : public StreamFixture {
 public:
  // Acknowledges frame seq of generation.
  void Ack(uint64_t seq, uint64_t generation = 0, bool force = false, uint8_t stream = 0) {
    // One KeyframeReq both acknowledges AckSeq and, with ForceKeyframe, asks for a keyframe.
    // Stream and Generation must match the running stream, or the session ignores the message (see
    // AcknowledgementsOfAnotherStreamOrGenerationAreIgnored). A failed ASSERT here returns only
    // from Ack, not from the calling test.
    proto::KeyframeReq ack;
    ack.Generation = generation;
    ack.Stream = stream;
    ack.AckSeq = seq;
    ack.ForceKeyframe = force;
    ASSERT_FALSE(control->Send(ack));
  }

  // On timeout this returns an empty frame with Seq 0, so the caller's later checks fail visibly
  // instead of dereferencing an empty optional.
  proto::VideoFrame Frame(std::chrono::milliseconds timeout = 5s) {
    std::optional<proto::VideoFrame> frame = video->Next<proto::VideoFrame>(timeout);
    EXPECT_TRUE(frame) << "no video frame";
    return frame.value_or(proto::VideoFrame{});
  }

  proto::VideoConfig Config() {
    std::optional<proto::VideoConfig> got = video->Next<proto::VideoConfig>();
    EXPECT_TRUE(got) << "no video config";
    return got.value_or(proto::VideoConfig{});
  }

  // The text the session ended with.
  std::string EndText(std::chrono::milliseconds timeout = 10s) {
    // Returns an empty string when nothing ended in time. Tests compare the full text, so an empty
    // result always fails them.
    std::optional<base::Error> err = Ended(timeout);
    EXPECT_TRUE(err) << "the session did not end";
    return err ? err->Text() : "";
  }

  // Both reach the process-wide simulated Mac, so changes made here are seen by the running
  // session at once.
  static sim::Displays& Displays() { return sim::State::Get().displays(); }
  static sim::Permissions& Permissions() { return sim::State::Get().permissions(); }
};

// Walks the normal session in its required order: the configuration first, then the screen list
// and assist state on control, then the first keyframe, flow control, input and telemetry, and the
// log lines.
TEST_F(StreamSession, HappyPath) {
  base::LogCapture log;
  Start();
  Connect();
  proto::VideoConfig first0 = Config();
  EXPECT_EQ(first0.Generation, 0u);
  EXPECT_EQ(first0.ModeRequestID, 0u);
  EXPECT_EQ(first0.Stream, 0u);
  EXPECT_EQ(first0.Codec, proto::Codec::H264);
  // The visible size follows the simulated display's 160x96 points at scale 1, the same figures
  // the Pipeline.Output line reports.
  EXPECT_EQ(first0.VisibleWidth, 160);
  EXPECT_EQ(first0.VisibleHeight, 96);
  EXPECT_EQ(first0.FPS, 30);
  // 7000 kbps is the default bitrate, which is also the High level in VideoModeLevels.
  EXPECT_EQ(first0.BitrateKbps, 7000u);
  EXPECT_EQ(first0.HQReason, "HQ is not available on macOS yet.");
  EXPECT_EQ(first0.ExactReason, "A Mac does not refine a still picture to its exact pixels yet.");
  EXPECT_EQ(first0.Conversion, "gpu");
  EXPECT_EQ(first0.Pipeline.Build, buildinfo::Summary());
  // rfind with position 0 matches only at the start, so this is a starts-with check on the OS
  // string.
  EXPECT_EQ(first0.Pipeline.OS.rfind("macOS ", 0), 0u);
  EXPECT_EQ(first0.Pipeline.Output, "display 1: 160x96 points, scale 1, mode 160x96 px");
  // The refresh rate is sent as a fraction: 60000/1000 gives 60 Hz.
  EXPECT_EQ(first0.Pipeline.RefreshNum, 60000u);
  EXPECT_EQ(first0.Pipeline.RefreshDen, 1000u);
  EXPECT_EQ(first0.Pipeline.CaptureColour, "ScreenCaptureKit, converted to sRGB");
  EXPECT_EQ(first0.Pipeline.RequestedColour, "BT.709 limited (Y 16–235, UV 16–240), 8 bit");
  EXPECT_EQ(first0.Pipeline.ChromaSiting, "ScreenCaptureKit GPU conversion");
  const std::string suffix = " (ScreenCaptureKit)";
  // Guards the substr below, because size() - suffix.size() would wrap around for a string shorter
  // than the suffix.
  ASSERT_GT(first0.Pipeline.CaptureAdapter.size(), suffix.size());
  EXPECT_EQ(first0.Pipeline.CaptureAdapter.substr(first0.Pipeline.CaptureAdapter.size() - suffix.size()),
            suffix);

  // Shown holds the streamed display's ID, 1. Reason is 0 here, and it becomes 1 after the
  // viewer's own pick in ViewerPicksAnotherScreen.
  std::optional<proto::ScreenList> list = control->Next<proto::ScreenList>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Screens.size(), 1u);
  EXPECT_EQ(list->Shown, 1);
  EXPECT_EQ(list->Reason, 0);
  std::optional<proto::AssistState> assist = control->Next<proto::AssistState>();
  ASSERT_TRUE(assist);
  EXPECT_FALSE(assist->Available);
  EXPECT_EQ(assist->Text, "Pointing is not available on this computer.");

  // The first frame is a keyframe a fresh decoder plays back.
  encode::testing::Decoder decoder("h264");
  // Fails when no h264 decoder can be opened, before any frame is judged.
  ASSERT_TRUE(decoder.ok());
  proto::VideoFrame first = Frame();
  EXPECT_TRUE(first.Keyframe);
  EXPECT_EQ(first.Generation, 0u);
  // Sequence numbers start at 1, so Ack(1) below acknowledges exactly this frame.
  EXPECT_EQ(first.Seq, 1u);
  EXPECT_EQ(first.SourceSeq, 1u);
  std::string error;
  std::vector<encode::testing::Picture> pictures =
      decoder.Decode(std::vector<uint8_t>(first.Data.begin(), first.Data.end()), &error);
  ASSERT_EQ(pictures.size(), 1u) << error;
  EXPECT_EQ(pictures[0].width, 160);
  EXPECT_EQ(pictures[0].height, 96);
  // The overlay follows the streamed display.
  EXPECT_EQ(CurrentScreen(), (overlayScreen{1, rect{0, 0, 160, 96}, 1}));

  // Nothing more until the viewer acknowledges.
  EXPECT_FALSE(video->Next<proto::VideoFrame>(300ms));
  // The gate has held frame 2 back for 300 ms. It admits the frame only once seq 1 is
  // acknowledged.
  Ack(1);
  proto::VideoFrame second = Frame();
  EXPECT_EQ(second.Seq, 2u);
  EXPECT_FALSE(second.Keyframe);
  EXPECT_EQ(decoder.Decode(std::vector<uint8_t>(second.Data.begin(), second.Data.end()), &error).size(), 1u)
      << error;

  // A key and a click reach the Mac's event system.
  ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1e, true}));
  ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1e, false}));
  ASSERT_FALSE(control->Send(proto::Pointer{proto::PointerAction::Press, proto::PointerButton::Left, 10, 20}));
  ASSERT_FALSE(control->Send(proto::Pointer{proto::PointerAction::Release, proto::PointerButton::Left, 10, 20}));

  // Streaming on, acknowledging every frame: telemetry about once a second,
  // and the input edges in it.
  uint64_t last = second.Seq;
  // Each round acknowledges the newest frame so the gate stays open, and drains any waiting
  // telemetry without blocking (0 ms).
  std::vector<proto::VideoTelemetry> telemetry;
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    Ack(last);
    if (std::optional<proto::VideoFrame> f = video->Next<proto::VideoFrame>(200ms)) last = f->Seq;
    while (std::optional<proto::VideoTelemetry> t = video->Next<proto::VideoTelemetry>(0ms)) {
      telemetry.push_back(*t);
    }
  }
  // Consecutive reports must be 1.0 to 1.6 s apart by their own ElapsedUS, and their frame counts
  // must never go down.
  ASSERT_GE(telemetry.size(), 3u);
  for (size_t i = 1; i < telemetry.size(); i++) {
    const uint64_t gap = telemetry[i].ElapsedUS - telemetry[i - 1].ElapsedUS;
    EXPECT_GE(gap, 1'000'000u);
    EXPECT_LT(gap, 1'600'000u);
    EXPECT_GE(telemetry[i].MainFrames, telemetry[i - 1].MainFrames);
  }
  // The first report carries no CPU figure, while the last one must.
  EXPECT_FALSE(telemetry[0].CPUValid);
  EXPECT_TRUE(telemetry.back().CPUValid);
  EXPECT_EQ(telemetry.back().AppliedKbps, 7000u);
  EXPECT_GE(telemetry.back().MainKeyframes, 1u);
  EXPECT_GT(telemetry.back().SourceChanges, 2u);
  EXPECT_EQ(telemetry.back().InputEdges, 4u);
  EXPECT_GT(telemetry.back().InputFrameSeq, 2u);

  // Every posted event must carry the same SourceUserData value. The key gives exactly one
  // key-down, and the click gives at least two mouse events.
  std::vector<sim::InputEvent> events = sim::PostedInputEvents();
  int keysDown = 0;
  int mouse = 0;
  for (const sim::InputEvent& e : events) {
    if (e.Kind == sim::InputEventKind::kKeyboard && e.Down) keysDown++;
    if (e.Kind == sim::InputEventKind::kMouse) mouse++;
    EXPECT_EQ(e.SourceUserData, 0x4B524D54);
  }
  EXPECT_EQ(keysDown, 1);
  EXPECT_GE(mouse, 2);

  // The generation line is logged once per build. Only its prefix up to the rate is fixed, because
  // the rate text varies.
  EXPECT_TRUE(log.WaitFor(
      "[GENERATION] 0 codec=h264 encoder=\"libx264\" hardware=true size=160x96 display=1 at 0,0 "
      "points=160x96 scale=1 rotation=0 rate=\"",
      20s));
  EXPECT_TRUE(log.WaitFor("[NETWORK] frames=", 20s));
  Stop();
  EXPECT_TRUE(Ended(20s));
}

// A display held still must cost no frames, and telemetry must report it as still.
TEST_F(StreamSession, StillScreenCostsNoFramesAndTelemetrySaysStill) {
  Start();
  Connect();
  (void)Config();
  // After HoldStill the simulated display stops changing, so capture has nothing new to send.
  ASSERT_FALSE(Displays().HoldStill(1, true));
  uint64_t last = Frame().Seq;
  // Frames already captured before the hold may still come; then none.
  for (;;) {
    Ack(last);
    std::optional<proto::VideoFrame> f = video->Next<proto::VideoFrame>(300ms);
    if (!f) break;
    last = f->Seq;
  }
  std::optional<proto::VideoTelemetry> t;
  // Waits up to 20 s for a report marked Still. Its MainFrames equals the last seq received, so no
  // frame was sent or held back during the stillness.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    t = video->Next<proto::VideoTelemetry>(1500ms);
    if (t && t->Still) break;
  }
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Still);
  EXPECT_EQ(t->MainFrames, last);
  EXPECT_EQ(video->Waiting<proto::VideoFrame>(), 0u);
  // One change of the picture is sent at once.
  ASSERT_FALSE(Displays().Touch(1));
  EXPECT_EQ(Frame().Seq, last + 1);
}

// Each VideoMode request starts a new generation whose number equals the request ID. Medium gives
// 3500 kbps, half of 7000, and Low gives 1000.
TEST_F(StreamSession, VideoModeLevels) {
  Start();
  Connect();
  EXPECT_EQ(Config().BitrateKbps, 7000u);
  (void)Frame();
  struct Step {
    proto::BitrateLevel level;
    uint32_t kbps;
  };
  uint64_t id = 0;
  proto::VideoConfig current;
  for (Step step : {Step{proto::BitrateLevel::Medium, 3500}, Step{proto::BitrateLevel::Low, 1000},
                    Step{proto::BitrateLevel::High, 7000}}) {
    // No Ack is sent between steps, yet each new generation's keyframe still arrives, so a rebuild
    // does not wait on the previous generation's acknowledgement.
    ASSERT_FALSE(control->Send(proto::VideoMode{++id, false, step.level, false}));
    current = Config();
    EXPECT_EQ(current.Generation, id);
    EXPECT_EQ(current.ModeRequestID, id);
    EXPECT_EQ(current.BitrateKbps, step.kbps);
    proto::VideoFrame keyframe = Frame();
    EXPECT_TRUE(keyframe.Keyframe);
    EXPECT_EQ(keyframe.Generation, id);
    // Seq 1 went to generation 0, so each later generation's keyframe is id + 1. For example,
    // request 2 yields generation 2, seq 3.
    EXPECT_EQ(keyframe.Seq, id + 1);  // sequence numbers run on across builds
  }
  // The current level again: the same configuration with the new request ID,
  // then a keyframe of the same generation.
  ASSERT_FALSE(control->Send(proto::VideoMode{++id, false, proto::BitrateLevel::High, false}));
  proto::VideoConfig resent = Config();
  proto::VideoConfig expected = current;
  expected.ModeRequestID = id;
  EXPECT_EQ(resent, expected);
  Ack(id, current.Generation);
  proto::VideoFrame keyframe = Frame();
  EXPECT_TRUE(keyframe.Keyframe);
  EXPECT_EQ(keyframe.Generation, current.Generation);
}

// With a 1 kbps base, Medium would give 0.5 and Low even less. Both are held at the floor of 1
// kbps.
TEST_F(StreamSession, VideoModeLevelsNeverGoBelowOneKbps) {
  config.bitrate = 1;
  Start();
  Connect();
  EXPECT_EQ(Config().BitrateKbps, 1u);
  ASSERT_FALSE(control->Send(proto::VideoMode{1, false, proto::BitrateLevel::Medium, false}));
  EXPECT_EQ(Config().BitrateKbps, 1u);
  ASSERT_FALSE(control->Send(proto::VideoMode{2, false, proto::BitrateLevel::Low, false}));
  EXPECT_EQ(Config().BitrateKbps, 1u);
}

// After a fault the viewer sees the recovery's log line and then the next
// generation, starting with a keyframe; the sequence runs on.
void ExpectNextGeneration(StreamSession& t, const base::LogCapture& log, const std::string& line,
                          uint64_t seq) {
  // The generation is fixed at 1, so this helper fits only the first fault of a session.
  EXPECT_TRUE(log.WaitFor(line, 5s)) << line;
  proto::VideoConfig next = t.Config();
  EXPECT_EQ(next.Generation, 1u);
  proto::VideoFrame frame = t.Frame();
  EXPECT_EQ(frame.Generation, 1u);
  EXPECT_EQ(frame.Seq, seq);
  EXPECT_TRUE(frame.Keyframe);
}

// Every encode call fails with the plan's error code, and the first rebuild waits the initial 100
// ms back-off.
TEST_F(StreamSession, EncoderErrorRecovers) {
  base::LogCapture log;
  encode::FaultPlan plan;
  plan.failEncode = encode::EncodeFault{encode::EncodeFaultKind::kEncodeCall, -12902};
  encode::SetFaultPlan(plan);
  Start();
  Connect();
  EXPECT_EQ(Config().Generation, 0u);
  // The failed encode consumed sequence number 1.
  ExpectNextGeneration(*this, log, "[RECOVERY] generation=0 capture+encoder rebuild in 100ms: ", 2);
  // The frame whose encode failed is logged as aborted under its seq 1, which is why the next
  // generation's keyframe is 2.
  EXPECT_TRUE(log.WaitFor("[ABORTED_INPUT] seq=1 frame not delivered: ", 20s));
}

// A forced keyframe that the encoder ignores must trigger a rebuild instead of leaving the viewer
// without a keyframe.
TEST_F(StreamSession, MissingKeyframeRecovers) {
  base::LogCapture log;
  Start();
  Connect();
  EXPECT_EQ(Config().Generation, 0u);
  EXPECT_TRUE(Frame().Keyframe);
  encode::FaultPlan plan;
  plan.ignoreForcedKeyframe = true;
  encode::SetFaultPlan(plan);
  std::this_thread::sleep_for(300ms);  // past the keyframe throttle
  // Acknowledges 1 and forces a keyframe. Frame 2 then comes without one, the loop rebuilds, and
  // the new generation's keyframe is 3.
  Ack(1, 0, true);
  ExpectNextGeneration(*this, log,
                       "[RECOVERY] generation=0 capture+encoder rebuild in 100ms: requested keyframe "
                       "missing seq=2; frame not delivered",
                       3);
}

TEST_F(StreamSession, DisplayChangeRecovers) {
  base::LogCapture log;
  Start();
  Connect();
  EXPECT_EQ(Config().Generation, 0u);
  EXPECT_EQ(Frame().Seq, 1u);
  // Resizing display 1 counts as a mode change. The next generation reports the new 200x120 size.
  ASSERT_FALSE(Displays().Resize(1, 200, 120, 1));
  EXPECT_TRUE(log.WaitFor("[RECOVERY] generation=0 capture+encoder rebuild in 100ms: display removed, "
                          "moved, or its mode or rotation changed",
                          5s));
  proto::VideoConfig next = Config();
  EXPECT_EQ(next.Generation, 1u);
  EXPECT_EQ(next.VisibleWidth, 200);
  EXPECT_EQ(next.VisibleHeight, 120);
}

TEST_F(StreamSession, StoppedCaptureRecovers) {
  base::LogCapture log;
  Start();
  Connect();
  EXPECT_EQ(Config().Generation, 0u);
  EXPECT_EQ(Frame().Seq, 1u);
  // Stopping display 1's capture streams reaches the session as a capture error, and the recovery
  // log line starts with "capture: ".
  sim::State::Get().capture().StopStreams(1, "The stream stopped.");
  ExpectNextGeneration(*this, log, "[RECOVERY] generation=0 capture+encoder rebuild in 100ms: capture: ",
                       2);
}

// An encoder that drops every frame produces nothing. After about 2 s of that the loop rebuilds.
TEST_F(StreamSession, RateControlDroppingEveryFrameFor2sRecovers) {
  base::LogCapture log;
  encode::FaultPlan plan;
  // A million drops lasts far longer than the 2 s threshold. The plan is cleared once the drop is
  // logged, so the next generation can deliver.
  plan.dropFrames = 1'000'000;
  encode::SetFaultPlan(plan);
  Start();
  Connect();
  EXPECT_EQ(Config().Generation, 0u);
  ASSERT_TRUE(log.WaitFor("rate control dropped every frame for ", 5s));
  encode::ClearFaultPlan();
  std::string line;
  // Keeps the last matching line, in case more than one drop line was logged.
  for (const std::string& l : log.Lines()) {
    if (l.find("rate control dropped") != std::string::npos) line = l;
  }
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[RECOVERY\] generation=0 capture\+encoder rebuild in 100ms: rate control )"
                       R"(dropped every frame for 2(\.\d{1,3})?s)")))
      << line;
  // Generation 0 never delivered a frame, so the first frame seen must be generation 1's keyframe.
  EXPECT_FALSE(video->Waiting<proto::VideoFrame>());
  EXPECT_EQ(Config().Generation, 1u);
  EXPECT_TRUE(Frame().Keyframe);
}

// The back-off after failed opens, on a fake clock: 100 ms doubling to 2 s,
// and back to 100 ms after an open worked.
TEST_F(StreamSession, BackoffDoublesToTwoSecondsAndResetsAfterAnOpen) {
  base::LogCapture log;
  // Seven failed capture starts make generations 0 to 6 fail. Their waits double from 100 ms (100,
  // 200, 400, 800, 1600) and then stay at the 2 s cap twice.
  sim::State::Get().capture().FailNextStarts(7, "The stream could not start.");
  Start(clock);
  Connect();
  const std::vector<std::pair<base::Duration, std::string>> waits = {
      {100ms, "100ms"}, {200ms, "200ms"}, {400ms, "400ms"}, {800ms, "800ms"},
      {1600ms, "1.6s"}, {2s, "2s"},       {2s, "2s"}};
  // For each failure: wait for its log line, wait until the back-off timer is armed, check that no
  // configuration came early, then advance exactly that wait.
  for (size_t i = 0; i < waits.size(); i++) {
    const std::string line =
        "[RECOVERY] generation=" + std::to_string(i) + " capture+encoder rebuild in " + waits[i].second + ": ";
    ASSERT_TRUE(log.WaitFor(line, 5s)) << line;
    ASSERT_TRUE(clock.WaitForTimers(1, 1min)) << "no back-off after " << line;
    EXPECT_FALSE(video->Next<proto::VideoConfig>(0ms));
    clock.Advance(waits[i].first);
  }
  EXPECT_EQ(Config().Generation, 7u);
  EXPECT_EQ(Frame().Generation, 7u);
  ASSERT_FALSE(Displays().Resize(1, 200, 120, 1));
  // No Ack was sent, so the loop sits on a timer waiting for its next frame when the clock moves
  // on.
  ASSERT_TRUE(clock.WaitForTimers(1, 1min)) << "the loop never waited for its next frame";
  clock.Advance(1s);  // the display is checked once a second
  // After a working open, back-off starts again at 100 ms instead of continuing from 2 s.
  EXPECT_TRUE(log.WaitFor("[RECOVERY] generation=7 capture+encoder rebuild in 100ms: display removed", 5s));
}

// The fifth encoder start failure in a row ends the session; failed capture
// opens between them neither count nor clear the count.
TEST_F(StreamSession, FifthEncoderFailureEndsTheSession) {
  base::LogCapture log;
  encode::FaultPlan plan;
  for (int i = 0; i < 5; i++) {
    // Ten encoder creation failures are queued in pairs of plan entries, more than the session can
    // use before it ends.
    plan.failCreate.push_back({3, true, encode::CreateStep::kSessionCreate, -12903});
    plan.failCreate.push_back({3, false, encode::CreateStep::kSessionCreate, -12903});
  }
  encode::SetFaultPlan(plan);
  Start(clock);
  Connect();
  const std::vector<std::pair<base::Duration, std::string>> waits = {
      {100ms, "100ms"}, {200ms, "200ms"}, {400ms, "400ms"}, {800ms, "800ms"}, {1600ms, "1.6s"}, {2s, "2s"}};
  for (size_t i = 0; i < waits.size(); i++) {
    const std::string line =
        "[RECOVERY] generation=" + std::to_string(i) + " capture+encoder rebuild in " + waits[i].second + ": ";
    ASSERT_TRUE(log.WaitFor(line, 5s)) << line;
    ASSERT_TRUE(clock.WaitForTimers(1, 1min)) << "no back-off after " << line;
    // After generation 1's failure, two capture starts also fail. Expected trace: encoder failures
    // in generations 0 and 1 (counts 1 and 2), capture failures in 2 and 3 (not counted), encoder
    // failures in 4 and 5 (counts 3 and 4). Generation 6's fifth failure then ends the session
    // without a seventh recovery line.
    if (i == 1) sim::State::Get().capture().FailNextStarts(2, "The stream could not start.");
    clock.Advance(waits[i].first);
  }
  std::optional<proto::Status> status = video->Next<proto::Status>();
  ASSERT_TRUE(status);
  // The viewer gets a Status with code 2 and a plain sentence, while the end text keeps the
  // technical cause.
  EXPECT_EQ(*status, (proto::Status{2, "This Mac could not start a video encoder."}));
  EXPECT_EQ(EndText().rfind("no usable video encoder: encode: no hardware encoder: ", 0), 0u);
  // No configuration was sent, because no generation ever opened an encoder.
  EXPECT_FALSE(video->Next<proto::VideoConfig>(0ms));
}

// Without screen recording permission, the session stops before any configuration and before the
// control reader starts.
TEST_F(StreamSession, ScreenRecordingMissingAtTheStart) {
  Permissions().SetScreenRecording(false);
  Start();
  Connect();
  std::optional<proto::Status> status = video->Next<proto::Status>();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (proto::Status{2, config.screenPermissionText()}));
  // Only the loop's error is in the text, with no kLoopEnded prefix, because the reader never ran
  // to add one.
  EXPECT_EQ(EndText(), "screen recording permission missing");
  EXPECT_TRUE(video->EndedWithin(20s));
  EXPECT_EQ(video->Waiting<proto::Status>(), 0u);
  EXPECT_EQ(video->Waiting<proto::VideoConfig>(), 0u);
  // The control reader never ran.
  EXPECT_TRUE(control->EndedWithin(20s));
  EXPECT_EQ(control->Waiting<proto::InputStatus>() + control->Waiting<proto::AssistState>() +
                control->Waiting<proto::ScreenList>(),
            0u);
}

// The permission is lost while streaming. The resize forces a rebuild, which finds the permission
// gone and ends the session instead of sending a new configuration.
TEST_F(StreamSession, ScreenRecordingLostMidSession) {
  Start();
  Connect();
  EXPECT_EQ(Config().Generation, 0u);
  (void)Frame();
  Permissions().SetScreenRecording(false);
  ASSERT_FALSE(Displays().Resize(1, 200, 120, 1));
  std::optional<proto::Status> status = video->Next<proto::Status>();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (proto::Status{2, config.screenPermissionText()}));
  EXPECT_FALSE(EndText().empty());
  EXPECT_EQ(video->Waiting<proto::VideoConfig>(), 0u);
}

// A forced keyframe asked for within 250 ms of the last one is dropped. The same request after 300
// ms is honoured in the same generation.
TEST_F(StreamSession, KeyframeRequestsWithin250msAreDropped) {
  Start();
  Connect();
  (void)Config();
  EXPECT_TRUE(Frame().Keyframe);
  Ack(1, 0, true);
  proto::VideoFrame second = Frame();
  EXPECT_FALSE(second.Keyframe);
  std::this_thread::sleep_for(300ms);
  Ack(second.Seq, 0, true);
  proto::VideoFrame third = Frame();
  EXPECT_TRUE(third.Keyframe);
  EXPECT_EQ(third.Generation, 0u);
}

// A wrong stream (1) or wrong generation (5) does not count, so frame 2 stays held until the
// matching Ack(1).
TEST_F(StreamSession, AcknowledgementsOfAnotherStreamOrGenerationAreIgnored) {
  Start();
  Connect();
  (void)Config();
  EXPECT_EQ(Frame().Seq, 1u);
  Ack(1, 0, false, 1);
  Ack(1, 5);
  EXPECT_FALSE(video->Next<proto::VideoFrame>(300ms));
  Ack(1);
  EXPECT_EQ(Frame().Seq, 2u);
}

// Acknowledging seq 99 when only seq 1 was sent is a protocol error and ends the session, naming
// both numbers.
TEST_F(StreamSession, FutureAcknowledgementEndsTheSession) {
  Start();
  Connect();
  (void)Config();
  (void)Frame();
  Ack(99);
  EXPECT_NE(EndText().find("future acknowledgement 99 exceeds sent 1"), std::string::npos);
  EXPECT_TRUE(video->EndedWithin(20s));
}

TEST_F(StreamSession, SilentViewerEndsTheSessionAfter5s) {
  Start();
  // The silence is counted from before the viewer connects: the agent's
  // reader may start waiting well before the test sees the first
  // VideoConfig on a loaded machine.
  const auto started = std::chrono::steady_clock::now();
  Connect();
  (void)Config();
  // The remaining time up to 4.5 s after the start must pass without an end. Then within 3 s more
  // it must end with a timeout, at least 4.9 s after the start.
  EXPECT_FALSE(Ended(std::chrono::duration_cast<std::chrono::milliseconds>(started + 4500ms -
                                                                           std::chrono::steady_clock::now())));
  EXPECT_NE(EndText(3s).find("timeout"), std::string::npos);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
}

// Each control request gets its own reply type. A Ping sent after a message that gets no reply
// acts as a barrier: its Pong shows the reader handled everything sent before it.
TEST_F(StreamSession, ControlMessagesAreAnswered) {
  base::LogCapture log;
  std::atomic<int> recording{-1};
  // Records the last value the session passed to config.recording: -1 means never called, 1 means
  // on, 0 means off.
  config.recording = [&recording](bool on) { recording = on ? 1 : 0; };
  Start();
  Connect();
  (void)Config();
  ASSERT_FALSE(control->Send(proto::Ping{5, 123456}));
  EXPECT_EQ(control->Next<proto::Pong>(), (proto::Pong{5, 123456}));
  ASSERT_FALSE(control->Send(proto::AdminRights{}));
  EXPECT_EQ(control->Next<proto::InputStatus>(),
            (proto::InputStatus{false, "Only Drophelp can be started with admin rights."}));
  ASSERT_FALSE(control->Send(proto::SecureAttention{}));
  EXPECT_EQ(control->Next<proto::InputStatus>(),
            (proto::InputStatus{false, "Ctrl+Alt+Del is not available on macOS."}));
  ASSERT_FALSE(control->Send(proto::SyncOpen{}));
  EXPECT_EQ(control->Next<proto::SyncState>(),
            (proto::SyncState{4, "Kiv Sync is not available on this computer."}));
  proto::HeldClick click;
  click.ID = 9;
  ASSERT_FALSE(control->Send(click));
  EXPECT_EQ(control->Next<proto::BubbleAnswer>(), (proto::BubbleAnswer{9, 2}));
  ASSERT_FALSE(control->Send(proto::Recording{true}));
  ASSERT_FALSE(control->Send(proto::Ping{6, 1}));
  EXPECT_TRUE(control->Next<proto::Pong>());
  EXPECT_EQ(recording.load(), 1);
  // The record mark is logged as not shown, a different outcome from the recording callback
  // checked above.
  EXPECT_TRUE(log.WaitFor("[RECORD] mark for viewer (Human) not shown: ", 5s));

  proto::Hello hello = testviewer::ScreenHello(testviewer::IDOf(7), proto::ChannelRole::Control);
  ASSERT_FALSE(control->Send(hello));
  // A Hello after the session is under way is refused. The reader's error ends the session, and
  // the loop's cancellation comes first in the text.
  EXPECT_EQ(EndText(), kLoopEnded + "unexpected control message Hello");
}

// While view-only, the first two InputStatus replies carry the view-only notice, the
// secure-attention request still gets its own answer, and no input event reaches the Mac.
TEST_F(StreamSession, ViewOnlyNotices) {
  config.adminRights = [] { return std::string("Not available on this Mac."); };
  Start();
  Connect();
  (void)Config();
  (void)Frame();
  std::shared_ptr<transport::Session> s = Session();
  ASSERT_TRUE(s);
  s->SetViewOnly(true);
  ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1e, true}));
  ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1e, false}));
  ASSERT_FALSE(control->Send(proto::Text{"x"}));
  ASSERT_FALSE(control->Send(proto::InputReset{}));
  ASSERT_FALSE(control->Send(proto::AdminRights{}));
  ASSERT_FALSE(control->Send(proto::SecureAttention{}));
  EXPECT_EQ(control->Next<proto::InputStatus>(), (proto::InputStatus{true, std::string(kViewOnlyText)}));
  EXPECT_EQ(control->Next<proto::InputStatus>(), (proto::InputStatus{true, std::string(kViewOnlyText)}));
  EXPECT_EQ(control->Next<proto::InputStatus>(),
            (proto::InputStatus{false, "Ctrl+Alt+Del is not available on macOS."}));
  EXPECT_TRUE(sim::PostedInputEvents().empty());

  // Once view-only is cleared, a key goes through: the first status says control is allowed, and
  // the admin request gets the text from config.adminRights.
  s->SetViewOnly(false);
  ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1e, true}));
  ASSERT_FALSE(control->Send(proto::AdminRights{}));
  EXPECT_EQ(control->Next<proto::InputStatus>(),
            (proto::InputStatus{false, "Control allowed by the person at this computer."}));
  EXPECT_EQ(control->Next<proto::InputStatus>(), (proto::InputStatus{false, "Not available on this Mac."}));
  std::vector<sim::InputEvent> events = sim::PostedInputEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, sim::InputEventKind::kKeyboard);
  EXPECT_TRUE(events[0].Down);
}

// Before the configuration, the viewer is told that input is blocked. Keys then vanish without a
// fresh notice each time, and they resume once the permission returns.
TEST_F(StreamSession, AccessibilityMissingThenResumed) {
  Permissions().SetAccessibility(false);
  Start();
  Connect();
  EXPECT_EQ(control->Next<proto::InputStatus>(), (proto::InputStatus{true, config.accessibilityText()}));
  (void)Config();
  (void)Frame();
  ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1e, true}));
  ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1e, false}));
  ASSERT_FALSE(control->Send(proto::Ping{1, 1}));
  EXPECT_TRUE(control->Next<proto::Pong>());
  // The Pong before this shows both keys were handled, so a zero count means no notice came for
  // them.
  EXPECT_EQ(control->Waiting<proto::InputStatus>(), 0u);
  EXPECT_TRUE(sim::PostedInputEvents().empty());

  Permissions().SetAccessibility(true);
  std::this_thread::sleep_for(1100ms);  // the gate answers from a check at most 1 s old
  ASSERT_FALSE(control->Send(proto::Key{0x41, 0x1e, true}));
  EXPECT_EQ(control->Next<proto::InputStatus>(), (proto::InputStatus{false, "Remote input resumed."}));
  EXPECT_FALSE(sim::PostedInputEvents().empty());
}

// With the clipboard refused, any clipboard chunk is a protocol error and ends the session.
TEST_F(StreamSession, ClipboardRefusedThenTextEndsTheSession) {
  Start();
  Connect();
  ASSERT_FALSE(control->Send(proto::ClipboardState{false}));
  EXPECT_EQ(control->Next<proto::ClipboardState>(), (proto::ClipboardState{false}));
  proto::ClipboardChunk chunk;
  chunk.TransferID = 1;
  chunk.Total = 1;
  chunk.Data = proto::Bytes::Copy(std::string_view("a"));
  ASSERT_FALSE(control->Send(chunk));
  EXPECT_EQ(EndText(), kLoopEnded + "clipboard text received while disabled");
}

// The five-byte chunk, complete in one piece with Total 5, lands on the pasteboard. A second
// enabling request ends the session as a duplicate, and the text already placed stays.
TEST_F(StreamSession, ClipboardTextReachesThePasteboard) {
  Start();
  Connect();
  ASSERT_FALSE(control->Send(proto::ClipboardState{true}));
  EXPECT_EQ(control->Next<proto::ClipboardState>(), (proto::ClipboardState{true}));
  proto::ClipboardChunk chunk;
  chunk.TransferID = 1;
  chunk.Total = 5;
  chunk.Data = proto::Bytes::Copy(std::string_view("hello"));
  ASSERT_FALSE(control->Send(chunk));
  ASSERT_FALSE(control->Send(proto::ClipboardState{true}));
  EXPECT_EQ(EndText(), kLoopEnded + "duplicate clipboard request");
  EXPECT_EQ(sim::Pasteboard::General().String(), "hello");
}

// A mode request ID of 0 is refused even as the first request, so IDs must start above 0 and rise
// from there.
TEST_F(StreamSession, ModeRequestIDsMustRise) {
  Start();
  Connect();
  ASSERT_FALSE(control->Send(proto::VideoMode{0, false, proto::BitrateLevel::High, false}));
  EXPECT_EQ(EndText(), kLoopEnded + "non-increasing mode request");
}

TEST_F(StreamSession, PresentationsAndThePostitAreRefusedInWholeSentences) {
  Start();
  Connect();
  // A plaintext viewer has no verified identity to present under; a "stop"
  // that matches nothing is not answered.
  proto::AIPresentation presentation;
  presentation.Operation = "stop";
  presentation.ID = 11;
  ASSERT_FALSE(control->Send(presentation));
  presentation.Operation = "show";
  presentation.ID = 12;
  presentation.Data = player::testing::MakePng(4, 4);
  ASSERT_FALSE(control->Send(presentation));
  std::optional<proto::AIPresentationResult> result = control->Next<proto::AIPresentationResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ID, 12u);
  EXPECT_EQ(result->Status, "error");
  EXPECT_EQ(result->Error, "Presentation requires Assist access and a verified viewer identity.");
  proto::PostitEdit edit;
  edit.ID = 3;
  edit.Op = "set";
  edit.Text = "note";
  ASSERT_FALSE(control->Send(edit));
  std::optional<proto::PostitState> state = control->Next<proto::PostitState>();
  // Reply ties the state to edit 3, and Error explains the refusal in a whole sentence.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Reply, 3u);
  EXPECT_EQ(state->Error, "This computer has no post-it.");
  EXPECT_FALSE(state->Stale);
  // Pointing, notes and ink change nothing and end nothing.
  ASSERT_FALSE(control->Send(proto::Point{1, 0, 5, 5}));
  proto::Bubble bubble;
  bubble.ID = 4;
  bubble.Text = "hi";
  ASSERT_FALSE(control->Send(bubble));
  // The Pong shows the Point and Bubble were handled, and no BubbleAnswer was sent for them.
  ASSERT_FALSE(control->Send(proto::Ping{2, 2}));
  EXPECT_TRUE(control->Next<proto::Pong>());
  EXPECT_EQ(control->Waiting<proto::BubbleAnswer>(), 0u);
}

TEST_F(StreamSession, PostitStateComesFirstAndAViewOnlyChangeBeforeTheNextMessage) {
  char pattern[] = "/tmp/kiv-postit-reader-XXXXXX";
  // mkdtemp makes a unique directory for the post-it store, and it is removed at the end.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string home = pattern;
  config.postit = postit::Open(home).value();
  // Set returns a pair whose second member is the error, which must be empty before the session
  // starts.
  ASSERT_FALSE(config.postit->Set(0, "hello", "Mac", false, std::chrono::system_clock::now()).second);
  Start();
  Connect();
  std::optional<proto::PostitState> first = control->Next<proto::PostitState>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "hello");
  EXPECT_TRUE(first->Writable);
  // Switching to view-only must send a non-writable state before the reader answers its next
  // message. The Pong after the Ping proves that order.
  Session()->SetViewOnly(true);
  ASSERT_FALSE(control->Send(proto::Ping{3, 3}));
  ASSERT_TRUE(control->Next<proto::Pong>());
  // The state went out on the same channel before the ping was answered.
  ASSERT_EQ(control->Waiting<proto::PostitState>(), 1u);
  EXPECT_FALSE(control->Next<proto::PostitState>()->Writable);
  ASSERT_FALSE(control->Send(proto::PostitEdit{4, "set", 1, "mine", false}));
  std::optional<proto::PostitState> refused = control->Next<proto::PostitState>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Reply, 4u);
  EXPECT_EQ(refused->Error, "View only: writing on the post-it needs control of this computer.");
  Stop();
  // The refused edit left the stored note as it was.
  EXPECT_EQ(config.postit->Note().Text, "hello");
  std::filesystem::remove_all(home);
}

TEST_F(StreamSession, ViewerPicksAnotherScreen) {
  // Display 2 sits to the right of display 1, from x 160 to 288.
  sim::Display second;
  second.ID = 2;
  second.X = 160;
  second.Width = 128;
  second.Height = 80;
  second.ModeWidth = 128;
  second.ModeHeight = 80;
  ASSERT_FALSE(Displays().Add(second));
  Start();
  Connect();
  EXPECT_EQ(Config().Pipeline.Output, "display 1: 160x96 points, scale 1, mode 160x96 px");
  std::optional<proto::ScreenList> list = control->Next<proto::ScreenList>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Screens.size(), 2u);
  EXPECT_EQ(list->Shown, 1);
  // A pick of a list that no longer holds gets the current list again.
  ASSERT_FALSE(control->Send(proto::SelectScreen{list->ListID + 1, 2}));
  std::optional<proto::ScreenList> again = control->Next<proto::ScreenList>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Shown, 1);
  EXPECT_EQ(again->Reason, 0);

  // The matching ListID switches the stream to display 2 in a new generation.
  ASSERT_FALSE(control->Send(proto::SelectScreen{list->ListID, 2}));
  proto::VideoConfig next = Config();
  EXPECT_EQ(next.Generation, 1u);
  EXPECT_EQ(next.Pipeline.Output, "display 2: 128x80 points, scale 1, mode 128x80 px");
  EXPECT_EQ(next.VisibleWidth, 128);
  std::optional<proto::ScreenList> shown = control->Next<proto::ScreenList>();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Shown, 2);
  EXPECT_EQ(shown->Reason, 1);
  // The overlay rectangle covers display 2 from 160,0 to 288,80: 160 + 128 = 288 across, 80 down.
  EXPECT_EQ(CurrentScreen(), (overlayScreen{2, rect{160, 0, 288, 80}, 1}));
}

// A frame the encoder drops is captured again. It uses no sequence number, so the first delivered
// frame is still seq 1, and the network log reports the drop.
TEST_F(StreamSession, DroppedFrameIsRetriedAndUsesNoSequenceNumber) {
  base::LogCapture log;
  encode::FaultPlan plan;
  plan.dropFrames = 1;
  encode::SetFaultPlan(plan);
  Start();
  Connect();
  (void)Config();
  proto::VideoFrame first = Frame();
  EXPECT_EQ(first.Seq, 1u);
  EXPECT_TRUE(first.Keyframe);
  uint64_t last = first.Seq;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  // Keeps acknowledging until the first network line appears or 1.5 s pass, so frames keep flowing
  // while the count builds.
  while (std::chrono::steady_clock::now() < until && !log.WaitFor("[NETWORK] ", 0ms)) {
    Ack(last);
    if (std::optional<proto::VideoFrame> f = video->Next<proto::VideoFrame>(200ms)) last = f->Seq;
  }
  ASSERT_TRUE(log.WaitFor("[NETWORK] ", 20s));
  EXPECT_TRUE(log.WaitFor(" dropped=1", 0ms));
}

// The simulated Mac of the fixture with a GUI session (its main thread
// served or not, as the test wants), the display held still, and the main
// queue and overlay on a fake clock for the test's length.
class OverlaySession : public StreamSession {
 protected:
  // The simulated Mac is rebuilt from the current display list with each display still and a GUI
  // session, so pictures differ only where the overlay draws.
  OverlaySession() {
    sim::Config mac;
    mac.Displays = Displays().List();
    for (sim::Display& d : mac.Displays) d.Still = true;
    mac.GuiSession = true;
    sim::State::Get().Reset(mac);
    sim::WindowServer::Get().Reset();
    overlayClock.Advance(std::chrono::hours(1));  // zero times mean "not yet"
    // The main queue and the overlay share one fake clock, so overlay timeouts and exclusion
    // retries run only when a test advances it.
    sim::MainQueue::Get().UseClock(overlayClock);
    overlay::UseClock(overlayClock);
  }
  ~OverlaySession() override {
    // Served, so that a test that failed half way still stops the overlay.
    ServeWhile([this] {
      if (HasFailure()) RunOutExclusions();
      Stop();
    });
    overlay::WaitTasks();
    overlay::excludeHook = {};
    overlay::UseClock(base::SystemClock());
    sim::MainQueue::Get().UseClock(base::SystemClock());
    sim::WindowServer::Get().Reset();
  }

  // Lets the tries of an exclusion that a failed test left waiting on the
  // fake clock run out, so that the overlay can stop.
  void RunOutExclusions() {
    // At most 100 rounds. Each waits up to 5 s for a pending timer and advances 1 s, and the loop
    // stops as soon as no timer shows up.
    for (int i = 0; i < 100 && overlayClock.WaitForTimers(1, 5s); i++) overlayClock.Advance(1s);
  }

  // The next AssistState for which pred holds, dropping those before it.
  std::optional<proto::AssistState> StateWhere(
      const std::function<bool(const proto::AssistState&)>& pred) {
    // Ends with nullopt when Next times out before a matching state arrives.
    while (std::optional<proto::AssistState> s = control->Next<proto::AssistState>()) {
      if (pred(*s)) return s;
    }
    return std::nullopt;
  }

  // Decodes frames, acknowledging each and forcing a keyframe first, until
  // one satisfies pred; the last picture decoded when none does in time.
  std::optional<encode::testing::Picture> PictureWhere(
      encode::testing::Decoder& decoder,
      const std::function<bool(const encode::testing::Picture&)>& pred) {
    // The forced keyframe lets a fresh decoder start. Every later frame is acknowledged with its
    // own seq and generation, so the gate stays open across rebuilds.
    Ack(seq_, generation_, true);
    std::optional<encode::testing::Picture> last;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<proto::VideoFrame> f = video->Next<proto::VideoFrame>(500ms);
      if (!f) continue;
      seq_ = f->Seq;
      generation_ = f->Generation;
      std::string error;
      auto pictures = decoder.Decode(std::vector<uint8_t>(f->Data.begin(), f->Data.end()), &error);
      Ack(seq_, generation_);
      // Frames that decode to no picture are skipped, but still acknowledged.
      if (pictures.empty()) continue;
      last = pictures.back();
      if (pred(*last)) return last;
    }
    return last;
  }

  // Points this viewer's pointer at the still picture's marked spot.
  void PointAtTheSpot() {
    proto::Point point;
    // 80,48 is the centre of the 160x96 picture. The pointer's generation must be the one the
    // viewer currently sees.
    point.Action = 1;
    point.Generation = generation_;
    point.X = 80;
    point.Y = 48;
    ASSERT_FALSE(control->Send(point));
  }

  // Decodes until the pointer at the marked spot shows in the picture;
  // fails with why when it never does.
  void ExpectThePointerShows(encode::testing::Decoder& decoder, const encode::testing::Picture& before,
                             const char* why);

  // Has the capture system list every overlay window once the exclusion's
  // next try is waiting; that try holds, the viewer is told so, and the
  // picture comes back clean.
  void ExpectExcludedOnceListed(size_t timers, encode::testing::Decoder& decoder,
                                const encode::testing::Picture& before, const char* why);

  base::FakeClock overlayClock;
  // The last frame PictureWhere received, which Ack and PointAtTheSpot use.
  uint64_t seq_ = 0;
  uint64_t generation_ = 0;
};

// Clearly more than re-encoding one still picture changes.
constexpr int kDrawn = 48;

void OverlaySession::ExpectThePointerShows(encode::testing::Decoder& decoder,
                                           const encode::testing::Picture& before, const char* why) {
  // Compares only the area around the pointed spot at 80,48, so changes elsewhere do not count.
  auto pointed = PictureWhere(decoder, [&](const encode::testing::Picture& p) {
    return encode::testing::MaxLumaDiff(before, p, 60, 28, 100, 68) >= kDrawn;
  });
  ASSERT_TRUE(pointed);
  // PictureWhere returns its last picture even when none matched, so the check is repeated here to
  // report why.
  EXPECT_GE(encode::testing::MaxLumaDiff(before, *pointed, 60, 28, 100, 68), kDrawn) << why;
}

void OverlaySession::ExpectExcludedOnceListed(size_t timers, encode::testing::Decoder& decoder,
                                              const encode::testing::Picture& before, const char* why) {
  // Waits for one timer beyond those pending before the overlay started, which is the exclusion's
  // next try sleeping on the fake clock.
  ASSERT_TRUE(overlayClock.WaitForTimers(timers + 1, 1min)) << "the exclusion never retried: " << why;
  for (uint32_t n : sim::WindowServer::Get().WindowNumbers()) {
    ASSERT_FALSE(Displays().SetListed(n, true));
  }
  // 50 ms wakes the sleeping try, which now finds every window listed.
  overlayClock.Advance(50ms);
  std::optional<proto::AssistState> state = StateWhere([](const proto::AssistState& s) { return s.Excluded; });
  ASSERT_TRUE(state) << why;
  EXPECT_TRUE(state->Available);
  // A picture counts as clean when no pixel anywhere differs from the one before by kDrawn or
  // more.
  auto clean = PictureWhere(decoder, [&](const encode::testing::Picture& p) {
    return encode::testing::MaxLumaDiff(before, p, 0, 0, p.width, p.height) < kDrawn;
  });
  ASSERT_TRUE(clean);
  EXPECT_LT(encode::testing::MaxLumaDiff(before, *clean, 0, 0, clean->width, clean->height), kDrawn)
      << "the overlay is still in the picture";
}

// While nobody serves the main queue, the overlay start hangs on the fake clock. Frames must flow
// anyway, and the assist state comes only when 2 s are advanced.
TEST_F(OverlaySession, VideoDoesNotWaitForAMainThreadThatIsSlowToStartTheOverlay) {
  // Nobody serves the main queue: the overlay's start waits out its 2 s on
  // the fake clock.
  Start();
  Connect();
  (void)Config();
  EXPECT_TRUE(video->Next<proto::VideoFrame>()) << "the video waited for the overlay";
  EXPECT_EQ(control->Waiting<proto::AssistState>(), 0u);
  overlayClock.Advance(2s);
  std::optional<proto::AssistState> state = control->Next<proto::AssistState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Text, "Pointing is not available on this computer.");
}

// Without a GUI session the overlay is refused at once, with no wait on the main queue.
TEST_F(OverlaySession, WithoutAGuiSessionPointingIsUnavailableAtOnce) {
  sim::Config mac;
  mac.Displays = Displays().List();
  sim::State::Get().Reset(mac);
  Start();
  Connect();
  std::optional<proto::AssistState> state = control->Next<proto::AssistState>();
  if (!state) overlayClock.Advance(2s);  // lets a waiting start give up
  ASSERT_TRUE(state) << "the start waited for a main queue nobody serves";
  EXPECT_EQ(state->Text, "Pointing is not available on this computer.");
  EXPECT_TRUE(video->Next<proto::VideoFrame>());
}

TEST_F(OverlaySession, OverlayWindowsUnlistedAtTheStartAreLeftOutOnceListedAndOnlyThenExcluded) {
  // The real capture exclusion is used, and the overlay's windows stay unlisted until the test
  // lists them.
  overlay::excludeHook = capture::ExcludeWindows;
  sim::WindowServer::Get().SetUnlistedFor(std::nullopt);  // until the test lists them
  ServeWhile([&] {
    // Another viewer's helper started the overlay while no capture ran.
    auto other = overlay::Join("other", {{0, 0, 0}}, {});
    ASSERT_TRUE(other.ok()) << other.error().Text();
    // Counted after the join, so the next timer is this session's exclusion retry.
    const size_t timers = overlayClock.PendingTimers();
    Start();
    Connect();
    (void)Config();
    encode::testing::Decoder decoder("h264");
    std::optional<encode::testing::Picture> before =
        PictureWhere(decoder, [](const encode::testing::Picture&) { return true; });
    ASSERT_TRUE(before);
    // The viewer must first be told the overlay is visible but not excluded, because its windows
    // were never listed.
    std::optional<proto::AssistState> state =
        StateWhere([](const proto::AssistState& s) { return s.Available && !s.Excluded; });
    ASSERT_TRUE(state) << "the viewer was never told the overlay is in its picture";

    ASSERT_NO_FATAL_FAILURE(PointAtTheSpot());
    ASSERT_NO_FATAL_FAILURE(
        ExpectThePointerShows(decoder, *before, "the unlisted overlay window stayed out of the picture anyway"));
    // The capture system lists the window; the exclusion's next try holds.
    ASSERT_NO_FATAL_FAILURE(ExpectExcludedOnceListed(timers, decoder, *before,
                                                     "the viewer was never told the overlay is out of its picture"));
    Stop();
    (*other)->Leave();
  });
}

// After a screen change rebuilds the overlay windows, the stream must stop vouching for exclusion
// until the new windows are listed and excluded.
TEST_F(OverlaySession, RebuiltOverlayWindowsAreNotVouchedForUntilTheyAreExcluded) {
  overlay::excludeHook = capture::ExcludeWindows;
  ServeWhile([&] {
    Start();
    Connect();
    (void)Config();
    encode::testing::Decoder decoder("h264");
    std::optional<encode::testing::Picture> before =
        PictureWhere(decoder, [](const encode::testing::Picture&) { return true; });
    ASSERT_TRUE(before);
    std::optional<proto::AssistState> state =
        StateWhere([](const proto::AssistState& s) { return s.Available && s.Excluded; });
    ASSERT_TRUE(state) << "the viewer was never told the overlay is out of its picture";
    ASSERT_NO_FATAL_FAILURE(PointAtTheSpot());

    // Another display's change rebuilds the windows; the capture system does
    // not list the new ones yet, so the stream's filter cannot leave them out.
    sim::WindowServer::Get().SetUnlistedFor(std::nullopt);
    const size_t timers = overlayClock.PendingTimers();
    sim::WindowServer::Get().ScreenParametersChanged();
    // Not fatal until the exclusion's tries can end: they sleep on the fake
    // clock.
    state = StateWhere([](const proto::AssistState& s) { return !s.Excluded; });
    EXPECT_TRUE(state && state->Available)
        << "the stream still vouches for windows its filter never saw";
    // Not fatal either: the exclusion's tries below still have to end.
    ExpectThePointerShows(decoder, *before, "the rebuilt overlay window stayed out of the picture anyway");

    // Listed, the rebuild's exclusion holds at its next try.
    ASSERT_NO_FATAL_FAILURE(ExpectExcludedOnceListed(
        timers, decoder, *before, "the viewer was never told the rebuilt overlay is out of its picture"));
    Stop();
  });
}

// The capture component's exclusion, counting the calls that returned.
class CountedExclusion {
 public:
  // Calls the real exclusion, counts the return under the lock, and wakes waiters after unlocking.
  base::Error operator()(const std::vector<uint32_t>& numbers) {
    base::Error err = capture::ExcludeWindows(numbers);
    {
      std::lock_guard lock(mu_);
      ++calls_;
    }
    called_.notify_all();
    return err;
  }

  // Whether n calls have returned, waiting up to a minute for them.
  bool Reached(int n) {
    std::unique_lock lock(mu_);
    // Returns false after a minute if fewer than n calls have returned.
    return called_.wait_for(lock, 1min, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable called_;
  int calls_ = 0;
};

TEST_F(OverlaySession, OverlayWindowsListedTooLateAreVouchedForByTheNextScreensStream) {
  // A copy of display 1 at x 160 that is not primary, so picking it yields the same picture size.
  sim::Display second = Displays().List()[0];
  second.ID = 2;
  second.X = 160;
  second.Primary = false;
  ASSERT_FALSE(Displays().Add(second));
  // Old window numbers an earlier overlay left would keep any stream from
  // leaving out all it was handed.
  ASSERT_FALSE(capture::ExcludeWindows({}));
  sim::WindowServer::Get().SetUnlistedFor(std::nullopt);  // until the test lists them
  // Counts each call that returns, so the try loop below can follow the overlay start.
  auto counted = std::make_shared<CountedExclusion>();
  overlay::excludeHook = [counted](const std::vector<uint32_t>& n) { return (*counted)(n); };
  const size_t timers = overlayClock.PendingTimers();
  // Nobody serves the main queue yet: the overlay starts once the capture
  // runs.
  Start();
  Connect();
  (void)Config();
  std::optional<proto::ScreenList> list = control->Next<proto::ScreenList>();
  ASSERT_TRUE(list);
  // Serving starts only after the session's capture runs, so the overlay's windows are made after
  // the first stream's filter.
  ServeWhile([&] {
    // None of the start's 20 tries finds the windows listed.
    for (int tried = 1; tried < 20; tried++) {
      ASSERT_TRUE(counted->Reached(tried));
      ASSERT_TRUE(overlayClock.WaitForTimers(timers + 1, 1min)) << "no retry after try " << tried;
      overlayClock.Advance(50ms);
    }
    std::optional<proto::AssistState> state =
        StateWhere([](const proto::AssistState& s) { return s.Available; });
    ASSERT_TRUE(state) << "the overlay's start never ended";
    // The first stream cannot vouch for the overlay, because its filter predates the windows.
    EXPECT_FALSE(state->Excluded) << "the first stream's filter was made before the overlay";

    // Listed at last: the other screen's stream leaves every window out.
    for (uint32_t n : sim::WindowServer::Get().WindowNumbers()) {
      ASSERT_FALSE(Displays().SetListed(n, true));
    }
    // The new screen's stream is built after the windows are listed, so its filter leaves them all
    // out and the state turns Excluded.
    ASSERT_FALSE(control->Send(proto::SelectScreen{list->ListID, 2}));
    EXPECT_EQ(Config().Pipeline.Output, "display 2: 160x96 points, scale 1, mode 160x96 px");
    state = StateWhere([](const proto::AssistState& s) { return s.Excluded; });
    ASSERT_TRUE(state) << "the viewer was never told the new stream leaves the overlay out";
    EXPECT_TRUE(state->Available);
    Stop();
  });
}

}  // namespace
}  // namespace kiv::agent
