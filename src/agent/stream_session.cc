#include "agent/stream_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/assist.h"
#include "agent/capture_exclusion.h"
#include "agent/control_reader.h"
#include "agent/presentation_host.h"
#include "agent/screens.h"
#include "agent/recording_mark.h"
#include "agent/session_services.h"
#include "agent/telemetry.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "buildinfo/buildinfo.h"
#include "capture/capture.h"
#include "capture/native.h"
#include "clipboard/watcher.h"
#include "encode/encoder.h"
#include "input/errors.h"
#include "macstats/macstats.h"
#include "proto/hello.h"
#include "proto/video.h"
#include "transport/ack_gate.h"

namespace kiv::agent {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstBackoff = 100ms;
constexpr base::Duration kMaxBackoff = 2s;
constexpr base::Duration kKeyframeThrottle = 250ms;
constexpr base::Duration kDropRunLimit = 2s;
constexpr base::Duration kEverySecond = 1s;
constexpr base::Duration kSyncBusy = 2ms;
constexpr int kMaxEncoderFailures = 5;
constexpr size_t kQueueSlots = 8;
constexpr const char* kNoEncoderText = "This Mac could not start a video encoder.";

// The bitrate of a level: High the flag, Medium half of it, Low a seventh,
// never below 1 kbps.
uint32_t levelBitrate(uint32_t flag, proto::BitrateLevel level) {
  switch (level) {
    case proto::BitrateLevel::Medium:
      return std::max<uint32_t>(flag / 2, 1);
    case proto::BitrateLevel::Low:
      return std::max<uint32_t>(flag / 7, 1);
    default:
      return flag;
  }
}

int64_t micros(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

uint32_t clampMicros(int64_t us) {
  return static_cast<uint32_t>(std::clamp<int64_t>(us, 0, std::numeric_limits<uint32_t>::max()));
}

// What a turn's step tells the loop: go on, end this turn, or leave the
// loop with the loop's error.
enum class next { go, endTurn, leave };

// The objects one screen session shares between its loop and its reader.
struct sessionParts {
  std::shared_ptr<transport::Session> session;
  const networkConfig& config;
  base::Clock& clock;
  base::Context ctx;
  transport::AckGate& gate;
  macScreens& screens;
  screenSwitcher& switcher;
  input::Engine& engine;
  assistSession& assist;
  recordingMark& mark;
  inputTiming& timing;
  base::Signal& wake;
  base::Queue<proto::VideoMode>& modes;
  base::Queue<proto::SelectScreen>& picks;
  std::atomic<uint64_t>& generationCell;
};

// The capture, encode and send loop; all its state belongs to the loop's
// task.
class streamLoop {
 public:
  explicit streamLoop(const sessionParts& parts)
      : p_(parts),
        video_(*parts.session->Video),
        bitrate_(parts.config.bitrate),
        interval_(std::chrono::nanoseconds(1'000'000'000LL /
                                           std::max<uint32_t>(parts.config.fps, 1))),
        process_(parts.clock, macstats::NativeSource()) {
    const base::TimePoint now = p_.clock.Now();
    deadline_ = now;
    start_ = now;
    windowStart_ = now;
  }

  // Runs turns until one leaves the loop; the error that left it.
  base::Error run() {
    while (turn() != next::leave) {
    }
    teardown();
    return leave_;
  }

 private:
  // Leaves the loop with err.
  next leave(base::Error err) {
    leave_ = std::move(err);
    return next::leave;
  }

  // One turn: mode request, screen choice, open, display check, wait,
  // acquire, telemetry, pacing and at most one encoded frame.
  next turn() {
    if (p_.ctx.Err()) return leave(p_.ctx.Err());
    if (next n = takeMode(); n != next::go) return n;
    if (next n = followScreens(); n != next::go) return n;
    if (!stream_) {
      if (next n = open(); n != next::go) return n;
    }
    if (next n = checkDisplay(); n != next::go) return n;
    vouch();
    bool skip = retry_;
    retry_ = false;
    if (next n = waitTurn(skip); n != next::go) return n;
    if (next n = acquire(skip); n != next::go) return n;
    if (next n = sendTelemetry(); n != next::go) return n;
    if (next n = pace(); n != next::go) return n;
    return encode(skip);
  }

  // At most one VideoMode per turn: the current level resends the
  // configuration, another level rebuilds at its bitrate.
  next takeMode() {
    std::optional<proto::VideoMode> mode = p_.modes.TryPop();
    if (!mode) return next::go;
    modeRequest_ = mode->RequestID;
    if (mode->Bitrate == level_ && sentConfig_) {
      sentConfig_->ModeRequestID = modeRequest_;
      if (base::Error err = video_.Send(*sentConfig_)) return leave(err);
      forceKeyframe_ = true;
      return next::go;
    }
    bitrate_ = levelBitrate(p_.config.bitrate, mode->Bitrate);
    rebuild();
    level_ = mode->Bitrate;
    return next::go;
  }

  // The viewer's last pick, then whether the open stream still shows the
  // wanted display.
  next followScreens() {
    std::optional<proto::SelectScreen> pick;
    while (std::optional<proto::SelectScreen> waiting = p_.picks.TryPop()) pick = waiting;
    const std::string shown = stream_ ? stream_->Name() : "";
    if (pick) {
      if (base::Error err = p_.switcher.choose(*pick, shown).second) return leave(err);
    }
    if (!stream_) return next::go;
    if (p_.screens.Stale(requested_, shown)) {
      rebuild();
      return next::go;
    }
    if (base::Error err = p_.switcher.report(shown, false)) return leave(err);
    return next::go;
  }

  // Opens the wanted display and an encoder for it.
  next open() {
    auto [want, event] = p_.screens.choice();
    const uint64_t handed = overlayHanded();
    capture::Opened opened = capture::OpenDisplay(static_cast<int>(p_.config.fps), want);
    base::Error err = opened.err;
    bool encoderFailed = false;
    if (!err) {
      stream_.emplace(std::move(*opened.stream));
      handed_ = handed;
      auto [current, same] = p_.screens.openCurrent(event, want, stream_->Name(), opened.FellBack);
      if (!same) {
        rebuild();
        encoderFailures_ = 0;
        return next::endTurn;
      }
      event = current;
      base::Result<encode::Encoder> encoder =
          encode::New(p_.session->ClientHello.Codecs, p_.config.codec,
                      static_cast<uint32_t>(stream_->Width), static_cast<uint32_t>(stream_->Height),
                      p_.config.fps, bitrate_);
      requested_ = opened.FellBack ? "" : want;
      if (encoder.ok()) {
        encoder_.emplace(std::move(*encoder));
      } else {
        err = encoder.error();
        encoderFailed = true;
      }
    }
    if (err) return openFailed(err, encoderFailed);
    backoff_ = kFirstBackoff;
    if (next n = followGeometry(event); n != next::go) return n;
    excludeAgainIfLeftIn(*stream_);
    vouch();
    return announce();
  }

  // Tells the assistance whether the first stream leaves the overlay out and
  // whenever that changes, before any frame that shows it is sent; checked
  // every turn, as a rebuild of the overlay windows changes it without a new
  // stream.
  void vouch() {
    const bool leftOut = leavesOverlayOut(*stream_, handed_);
    if (leftOut == vouched_) return;
    vouched_ = leftOut;
    p_.assist.vouch(leftOut);
  }

  // A failed open: a lost permission or the fifth encoder failure in a row
  // ends the session, anything else recovers.
  next openFailed(const base::Error& err, bool encoderFailed) {
    if (!kiv_sck_preflight()) {
      (void)video_.Send(proto::Status{2, p_.config.screenPermissionText()});
      return leave(err);
    }
    if (encoderFailed && ++encoderFailures_ >= kMaxEncoderFailures) {
      (void)video_.Send(proto::Status{2, kNoEncoderText});
      return leave(base::Error::Wrap(err, "no usable video encoder"));
    }
    return recover(err);
  }

  // The captured area in global pixels.
  rect capturedArea() const {
    const int32_t left = static_cast<int32_t>(std::lround(stream_->Scale * stream_->Left));
    const int32_t top = static_cast<int32_t>(std::lround(stream_->Scale * stream_->Top));
    const int32_t right = left + stream_->Width;
    const int32_t bottom = top + stream_->Height;
    return rect{std::min(left, right), std::min(top, bottom), std::max(left, right),
                std::max(top, bottom)};
  }

  // Points the overlay, the recording mark, the assistance and the input at
  // the new stream, under the registry's lock while the screen event is still
  // the one the open was made for.
  next followGeometry(uint64_t event) {
    const rect area = capturedArea();
    const capture::Stream& s = *stream_;
    base::Error changed = p_.screens.withEvent(event, [&] {
      SetScreen(s.ID, area, s.Scale);
      p_.mark.follow(area);
      p_.assist.follow(generation_, area, [&] {
        if (p_.config.backend) {
          p_.config.backend->SetDisplay(s.Width, s.Height, s.Left, s.Top, s.Scale);
        }
        p_.engine.SetArea(0, 0, s.Width, s.Height);
      });
      return base::Error();
    });
    if (!changed) return next::go;
    rebuild();
    encoderFailures_ = 0;
    return next::endTurn;
  }

  // The configuration of the current build.
  proto::VideoConfig videoConfig() const {
    const capture::Stream& s = *stream_;
    const encode::Encoder& e = *encoder_;
    proto::VideoConfig c;
    c.ModeRequestID = modeRequest_;
    c.Generation = generation_;
    c.Stream = 0;
    c.HQ = false;
    c.HQReason = "HQ is not available on macOS yet.";
    c.Packing = 0;
    c.Codec = e.Codec;
    c.Hardware = e.Hardware;
    c.Width = static_cast<uint16_t>(e.Width);
    c.Height = static_cast<uint16_t>(e.Height);
    c.VisibleWidth = static_cast<uint16_t>(s.Width);
    c.VisibleHeight = static_cast<uint16_t>(s.Height);
    c.FPS = static_cast<uint16_t>(p_.config.fps);
    c.BitrateKbps = bitrate_;
    c.EncoderName = e.Name;
    c.Conversion = "gpu";
    c.Exact = false;
    c.ExactReason = "A Mac does not refine a still picture to its exact pixels yet.";
    // Read for each build, as the configuration names the processor anew.
    const std::string processor = macstats::ProcessorName();
    c.Pipeline.Build = buildinfo::Summary();
    c.Pipeline.OS = macstats::OS();
    c.Pipeline.CaptureAdapter = processor + " (ScreenCaptureKit)";
    c.Pipeline.Output = displayText(s);
    c.Pipeline.EncoderDevice = processor + " media engine (VideoToolbox)";
    c.Pipeline.RateControl = e.RateControl;
    if (s.RefreshHz > 0) {
      c.Pipeline.RefreshNum = static_cast<uint32_t>(std::lround(s.RefreshHz * 1000));
      c.Pipeline.RefreshDen = 1000;
    }
    c.Pipeline.CaptureColour = "ScreenCaptureKit, converted to sRGB";
    c.Pipeline.RequestedColour = "BT.709 limited (Y 16–235, UV 16–240), 8 bit";
    c.Pipeline.ChromaSiting = "ScreenCaptureKit GPU conversion";
    return c;
  }

  // Tells the viewer the new build: its configuration, then the screen list.
  next announce() {
    sentConfig_ = videoConfig();
    if (base::Error err = video_.Send(*sentConfig_)) return leave(err);
    telemetry_.AppliedKbps = bitrate_;
    const capture::Stream& s = *stream_;
    const encode::Encoder& e = *encoder_;
    base::Logf(
        "[GENERATION] {} codec={} encoder={} hardware={} size={}x{} display={} at {},{} "
        "points={}x{} scale={} rotation={} rate={}",
        generation_, proto::String(e.Codec), base::gofmt::Quote(e.Name), e.Hardware, e.Width,
        e.Height, s.Name(), base::gofmt::Float(s.Left), base::gofmt::Float(s.Top), s.PointsWidth,
        s.PointsHeight, base::gofmt::FloatG(s.Scale, 2), s.Rotation,
        base::gofmt::Quote(e.RateControl));
    if (base::Error err = p_.switcher.report(s.Name(), true)) return leave(err);
    const base::TimePoint now = p_.clock.Now();
    lastCheck_ = now;
    deadline_ = now;
    encoderFailures_ = 0;
    return next::go;
  }

  // The display is checked once a second.
  next checkDisplay() {
    const base::TimePoint now = p_.clock.Now();
    if (lastCheck_ && now - *lastCheck_ < kEverySecond) return next::go;
    lastCheck_ = now;
    if (!stream_->Changed()) return next::go;
    return recover(base::Error("display removed, moved, or its mode or rotation changed"));
  }

  // Waits for the deadline, input, an acknowledgement while a fresh frame
  // waits (which skips the acquire's wait), or the session's end.
  next waitTurn(bool& skip) {
    if (skip || p_.clock.Now() >= deadline_) return next::go;
    base::Until due(p_.clock, deadline_);
    if (fresh_ && !p_.gate.Ready()) {
      switch (base::Wait(p_.ctx.Done(), p_.wake, p_.gate.Changed(), due)) {
        case 0:
          return leave(p_.ctx.Err());
        case 2:
          skip = true;
          break;
        default:
          break;
      }
      return next::go;
    }
    if (base::Wait(p_.ctx.Done(), p_.wake, due) == 0) return leave(p_.ctx.Err());
    return next::go;
  }

  // Takes the newest frame; a fresh one replaces the held one.
  next acquire(bool skip) {
    base::Duration timeout{0};
    if (!skip) {
      deadline_ = p_.clock.Now() + interval_;
      timeout = interval_;
    }
    base::Result<capture::Frame> frame = stream_->Acquire(timeout);
    if (!frame.ok()) {
      if (frame.error().Is(capture::ErrTimeout())) return next::go;
      return recover(frame.error());
    }
    held_ = std::move(*frame);
    fresh_ = true;
    telemetry_.SourceChanges++;
    lastFresh_ = p_.clock.Now();
    return next::go;
  }

  // Telemetry once a second.
  next sendTelemetry() {
    const base::TimePoint now = p_.clock.Now();
    telemetry_.Still = lastFresh_ && now - *lastFresh_ >= interval_;
    if (lastTelemetry_ && now - *lastTelemetry_ < kEverySecond) return next::go;
    const macstats::ProcessSample sample = process_.Sample();
    telemetry_.ProcessCPU = sample.percent;
    telemetry_.CPUValid = sample.valid;
    telemetry_.WorkingSet = sample.footprint;
    telemetry_.Generation = generation_;
    telemetry_.ElapsedUS = static_cast<uint64_t>(std::max<int64_t>(micros(now - start_), 0));
    if (base::Error err = video_.Send(telemetry_)) return leave(err);
    lastTelemetry_ = now;
    return next::go;
  }

  // Whether the gate admits a frame, and a keyframe the viewer asked for
  // unless one was forced within the last 250 ms.
  next pace() {
    p_.gate.Pace(interval_);
    auto [ready, force] = p_.gate.ReadyForce();
    if (!ready) return next::endTurn;
    if (force) {
      const base::TimePoint now = p_.clock.Now();
      if (!lastForced_ || now - *lastForced_ >= kKeyframeThrottle) forceKeyframe_ = true;
    }
    return next::go;
  }

  // Encodes the held frame when it is fresh or a keyframe is due.
  next encode(bool skip) {
    if (!held_ || (!fresh_ && !forceKeyframe_)) return next::go;
    const base::TimePoint now = p_.clock.Now();
    const base::TimePoint captured = fresh_ ? held_->CapturedAt() : now;
    const auto timestamp = static_cast<uint64_t>(std::max<int64_t>(micros(now - start_), 0));
    base::Result<encode::EncodedFrame> out =
        encoder_->Encode(held_->Buffer(), timestamp, forceKeyframe_);
    if (!out.ok() && out.error().Is(encode::ErrDropped())) return dropped(skip, now);
    sequence_++;
    if (!out.ok()) {
      base::Logf("[ABORTED_INPUT] seq={} frame not delivered: {}", sequence_, out.error());
      return recover(out.error());
    }
    if (forceKeyframe_ && !out->Keyframe) {
      return recover(base::Error(
          fmt::format("requested keyframe missing seq={}; frame not delivered", sequence_)));
    }
    return send(std::move(*out), captured);
  }

  // A frame dropped by rate control stays fresh and is retried once at once;
  // a run of drops that lasts 2 s recovers.
  next dropped(bool skip, base::TimePoint now) {
    metrics_.dropped++;
    if (!skip) retry_ = true;
    if (!dropStart_) dropStart_ = now;
    const base::Duration run = now - *dropStart_;
    if (run < kDropRunLimit) return next::go;
    const auto rounded = std::chrono::round<std::chrono::milliseconds>(run);
    return recover(base::Error(
        fmt::format("rate control dropped every frame for {}", base::gofmt::Duration(rounded))));
  }

  // Records and sends one encoded frame, then counts it.
  next send(encode::EncodedFrame out, base::TimePoint captured) {
    if (base::Error err = p_.gate.Sent(sequence_)) return leave(err);
    fresh_ = false;
    dropStart_.reset();
    const size_t size = out.Data.size();
    telemetry_.MainFrames++;
    telemetry_.MainBytes += size;
    if (out.Keyframe) telemetry_.MainKeyframes++;
    const int64_t captureToSend = micros(p_.clock.Now() - captured);
    proto::VideoFrame frame;
    frame.Generation = generation_;
    frame.SourceSeq = sequence_;
    frame.Stream = 0;
    frame.Seq = sequence_;
    frame.TimestampUs = out.TimestampUs;
    frame.Keyframe = out.Keyframe;
    frame.CaptureToSendUs = clampMicros(captureToSend);
    frame.Data = proto::Bytes::From(std::move(out.Data));
    if (base::Error err = video_.Send(frame)) {
      return leave(base::Error::Wrap(
          err, fmt::format("send seq={} failed (delivery not claimed)", sequence_)));
    }
    const base::TimePoint now = p_.clock.Now();
    p_.timing.sent(telemetry_, held_->CapturedAt(), sequence_, now);
    if (forceKeyframe_) lastForced_ = now;
    forceKeyframe_ = false;
    metrics_.count(size, out.SubmitTime, captureToSend);
    if (now - windowStart_ >= kEverySecond) {
      metrics_.print("NETWORK", now - windowStart_);
      metrics_.clear();
      windowStart_ = now;
    }
    return next::go;
  }

  // Closes the build: frames in flight are forgotten, the input area is
  // cleared and everything held is released.
  void teardown() {
    p_.gate.Reset();
    p_.assist.follow(0, rect{}, [this] { p_.engine.SetArea(0, 0, 0, 0); });
    if (base::Error err = p_.engine.Reset(); err && !err.Is(input::ErrAccessibilityMissing())) {
      base::Logf("[INPUT] capture recovery release: {}", err);
    }
    held_.reset();
    if (encoder_) {
      encoder_->Close();
      encoder_.reset();
    }
    if (stream_) {
      if (base::Error err = stream_->Close()) base::Logf("[CAPTURE] {}", err);
      stream_.reset();
    }
    sentConfig_.reset();
  }

  // Tears the build down for the next generation; the next open follows
  // without waiting.
  void rebuild() {
    teardown();
    generation_++;
    p_.generationCell.store(generation_, std::memory_order_release);
    forceKeyframe_ = true;
    fresh_ = false;
    dropStart_.reset();
    retry_ = false;
  }

  // Rebuilds after err and waits for the back-off, which doubles up to 2 s.
  next recover(const base::Error& err) {
    base::Logf("[RECOVERY] generation={} capture+encoder rebuild in {}: {}", generation_,
               base::gofmt::Duration(backoff_), err);
    rebuild();
    if (base::SleepContext(p_.ctx, p_.clock, backoff_)) return leave(p_.ctx.Err());
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    return next::endTurn;
  }

  const sessionParts& p_;
  transport::Peer& video_;
  base::Error leave_;

  uint64_t generation_ = 0;
  uint64_t sequence_ = 0;
  proto::BitrateLevel level_ = proto::BitrateLevel::High;
  uint32_t bitrate_;
  const base::Duration interval_;
  base::Duration backoff_ = kFirstBackoff;
  bool forceKeyframe_ = true;
  bool fresh_ = false;
  bool retry_ = false;
  std::optional<bool> vouched_;  // none until a stream was told
  uint64_t handed_ = 0;          // the overlay windows handed before stream_ opened
  int encoderFailures_ = 0;
  uint64_t modeRequest_ = 0;
  std::optional<proto::VideoConfig> sentConfig_;
  std::string requested_;
  std::optional<capture::Frame> held_;
  std::optional<capture::Stream> stream_;
  std::optional<encode::Encoder> encoder_;
  base::TimePoint deadline_;
  base::TimePoint start_;
  std::optional<base::TimePoint> lastTelemetry_;
  std::optional<base::TimePoint> lastForced_;
  std::optional<base::TimePoint> lastCheck_;
  std::optional<base::TimePoint> lastFresh_;
  std::optional<base::TimePoint> dropStart_;
  proto::VideoTelemetry telemetry_;
  macstats::Process process_;
  metrics metrics_;
  base::TimePoint windowStart_;
};

// The session's clipboard when the agent has a watcher: it sends on the
// control channel while the text clipboard is on and the session is not
// view-only.
std::unique_ptr<clipboard::Session> clipboardSession(const networkConfig& config,
                                                     transport::Session& session) {
  if (!config.clipboard) return nullptr;
  transport::Peer* control = session.Control.get();
  macsettings::Store* settings = config.settings;
  transport::Session* s = &session;
  return config.clipboard->Session(
      [control](std::string_view text, const clipboard::PieceGate& proceed) {
        return control->SendClipboard(text, proceed);
      },
      [](const base::Error& err) { base::Logf("[CLIPBOARD] send: {}", err); },
      [settings, s] {
        return settings != nullptr && settings->Snapshot().TextClipboard && !s->ViewOnly();
      });
}

// The session's assistance for the viewer's name: presenting needs a
// presenter key and the assist right; its input goes through the
// Accessibility gate and the session's engine.
std::unique_ptr<assistSession> sessionAssist(const networkConfig& config,
                                             transport::Session& session, const std::string& name,
                                             const std::shared_ptr<input::Engine>& engine) {
  const player::Presenter who = macPresenter(session);
  input::Permission* permission = config.permission;
  return startAssist(
      session, name, !who.Key.empty() && who.Assist,
      [permission, engine](const proto::Message& msg) {
        return permission->Admit([&] { return engine->HandleGuarded(msg, nullptr); });
      });
}

}  // namespace

base::Error streamSession(const std::shared_ptr<transport::Session>& session,
                          const networkConfig& config) {
  return streamSessionOn(session, config, base::SystemClock());
}

base::Error streamSessionOn(const std::shared_ptr<transport::Session>& session,
                            const networkConfig& config, base::Clock& clock) {
  if (!kiv_sck_preflight()) {
    (void)session->Video->Send(proto::Status{2, config.screenPermissionText()});
    return base::Error("screen recording permission missing");
  }
  auto [ctx, cancel] = base::WithCancel(session->Context);

  std::unique_ptr<transport::AckGate> gate = transport::NewAckGate(clock);
  sessionSync sync;
  sync.hub = config.sync;
  sync.session = session.get();
  sync.busy = [g = gate.get()] { return g->Ready() ? base::Duration(0) : kSyncBusy; };
  sync.relay = true;
  sync.allowed = [&config, s = session.get()] { return config.syncAllowed(*s); };

  std::atomic<uint64_t> generationCell{0};
  base::Queue<proto::VideoMode> modes(kQueueSlots);
  base::Queue<proto::SelectScreen> picks(kQueueSlots);
  std::function<void()> leaveScreens = config.screens->Join();
  screenSwitcher switcher(config.screens, true, session->Control->SendFunction(), nullptr, clock);
  base::Queue<base::Error> readerResult(1);
  std::shared_ptr<input::Engine> engine = config.hub->Controller();

  const std::string name = session->ClaimedName();
  std::unique_ptr<assistSession> assist = sessionAssist(config, *session, name, engine);
  recordingMark mark(recorderName(*session, name));

  base::Signal wake;
  inputTiming timing(wake, clock);
  std::unique_ptr<clipboard::Session> clip = clipboardSession(config, *session);

  controlLink link;
  link.cancel = cancel;
  link.engine = engine;
  link.config = &config;
  link.session = session;
  link.result = &readerResult;
  link.timing = &timing;
  link.clipboard = clip.get();
  link.assist = assist.get();
  link.modes = &modes;
  link.picks = &picks;
  link.generation = &generationCell;
  link.gate = gate.get();
  link.sync = &sync;
  link.mark = &mark;
  link.screens = config.screens;
  link.clock = &clock;
  std::thread readerTask([&link] { controlReader(link); });

  sessionParts parts{session, config,  clock, ctx,    *gate,  *config.screens, switcher, *engine,
                     *assist, mark,    timing, wake, modes,  picks,           generationCell};
  base::Error loopErr = streamLoop(parts).run();

  session->Close();
  std::optional<base::Error> readerErr;
  base::Wait(readerResult.Receive(&readerErr));
  readerTask.join();
  base::Error result = base::Error::Join({loopErr, readerErr.value_or(base::Error())});
  if (clip) clip->Close();
  mark.close();
  assist->close();
  leaveScreens();
  sync.wait();
  cancel();
  return result;
}

}  // namespace kiv::agent
