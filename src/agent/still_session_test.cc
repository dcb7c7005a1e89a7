/*
 * Tests stillAccess against a table of operations, rights and view-only flags, then tests whole
 * still sessions. The fixture pairs a test AI viewer over in-memory pipes through the real pairer
 * and runs stillSessionOn on its own thread with a fake clock. Each test sends messages on the
 * control channel and checks the answers on either channel, the simulated overlay and window
 * server, the log and the recording callback. Every body runs inside Run so the main queue is
 * served. Start and Stop bracket each session, and the destructor stops any session still running
 * and checks the overlay is empty.
 */
#include "agent/still_session.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/screens.h"
#include "agent/test_main_queue.h"
#include "agent/test_session.h"
#include "base/log.h"
#include "input/engine.h"
#include "input/mac_backend.h"
#include "input/permission.h"
#include "net/pipe.h"
#include "overlay/exclusion.h"
#include "overlay/service.h"
#include "player/test_pictures.h"
#include "postit/book.h"
#include "proto/ai.h"
#include "proto/assist.h"
#include "proto/input.h"
#include "proto/postit.h"
#include "proto/presentation.h"
#include "proto/sync.h"
#include "relay/ai_grant.h"
#include "sim/input_events.h"
#include "sim/main_queue.h"
#include "sim/state.h"
#include "sim/window_server.h"
#include "transport/ai_session.h"
#include "transport/pairer.h"
#include "viewer/viewer.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;
using relay::AIGrant;
using testing::ViewerChannel;

// Rights are kept as int64_t so the table can use -1 for "no grant".
constexpr int64_t kPicture = AIGrant::Picture;
constexpr int64_t kAssist = AIGrant::Assist;
constexpr int64_t kControl = AIGrant::Control;
// All three rights, which is every bit rightOf can ask for.
constexpr int64_t kAll = kPicture | kAssist | kControl;

// Only Rights varies between tests. Name shows up in the recording log lines as "Bot (AI)".
std::shared_ptr<const AIGrant> Grant(int64_t rights) {
  auto grant = std::make_shared<AIGrant>();
  grant->Version = 1;
  grant->Account = std::string(43, 'A');
  grant->Revision = std::string(43, 'B');
  grant->Name = "Bot";
  grant->ParentName = "Ann";
  grant->Rights = rights;
  return grant;
}

// A request that passes the wire check, naming frame 1 of generation 1
// where the operation needs a picture.
proto::AIRequest Request(std::string operation) {
  // "shot" and "clear" carry no picture. Every other operation names frame 1 of generation 1,
  // which tests replace through On when a real picture is needed.
  proto::AIRequest request;
  request.Operation = std::move(operation);
  if (request.Operation != "shot" && request.Operation != "clear") {
    request.Frame = 1;
    request.Generation = 1;
  }
  if (request.Operation == "type" || request.Operation == "ask") request.Text = "hello";
  if (request.Operation == "key") request.Keys = {36};
  return request;
}

// A workflow message that passes the wire check: "do" takes one shot.
proto::AIWorkflow Workflow(std::string operation, uint8_t step = 0) {
  // A "do" gets one "shot" step, and learn and record get a Keep of 1.
  proto::AIWorkflow workflow;
  workflow.Operation = std::move(operation);
  workflow.Step = step;
  if (workflow.Operation == "do") workflow.Steps = {Request("shot")};
  if (workflow.Operation == "learn" || workflow.Operation == "record") workflow.Keep = 1;
  return workflow;
}

// Answers are compared as whole AIResults, so a refusal must leave every other field at its
// default.
proto::AIResult Refused(const std::string& text) {
  proto::AIResult result;
  result.Status = "error";
  result.Error = text;
  return result;
}

// Each case builds a fresh Session, and -1 leaves AI unset so the null-grant branch is exercised.
TEST(StillAccess, EveryOperationNeedsItsRight) {
  const std::string noPicture = "This AI account does not have Picture access.";
  const std::string noAssist = "This AI account does not have Assist access.";
  const std::string noControl = "This AI account does not have Control access.";
  const struct {
    int64_t rights;  // -1: no AI grant
    bool viewOnly;
    std::string operation;
    std::string want;
  } cases[] = {
      {kPicture, false, "shot", ""},
      {kAssist, false, "shot", noPicture},
      {kAssist, false, "ask", ""},
      {kAssist, false, "point", ""},
      {kAssist, false, "clear", ""},
      {kPicture, false, "point", noAssist},
      {kPicture | kControl, false, "clear", noAssist},
      {kControl, false, "key", ""},
      {kControl, false, "type", ""},
      {kControl, false, "click", ""},
      {kControl, false, "scroll", ""},
      {kControl, false, "do", ""},
      {kControl, false, "shot-saved", ""},
      {kPicture | kAssist, false, "click", noControl},
      // A view-only session loses the Control operations only.
      {kAll, true, "type", noControl},
      {kAll, true, "do", noControl},
      {kAll, true, "shot-saved", noControl},
      {kAll, true, "shot", ""},
      {kAll, true, "point", ""},
      {-1, false, "shot", noPicture},
      {-1, false, "ask", noAssist},
      {-1, false, "do", noControl},
      // Unknown names come first, whatever the rights.
      {kAll, false, "wait", "Invalid AI operation."},
      {kAll, false, "learn", "Invalid AI operation."},
      {-1, false, "", "Invalid AI operation."},
      {kAll, false, "Shot", "Invalid AI operation."},
  };
  for (const auto& c : cases) {
    transport::Session session;
    // Rights of 0 or more install a grant, and -1 leaves the session without one.
    if (c.rights >= 0) session.AI = Grant(c.rights);
    session.SetViewOnly(c.viewOnly);
    EXPECT_EQ(stillAccess(session, c.operation), c.want)
        << c.operation << " rights " << c.rights << " view-only " << c.viewOnly;
  }
}

// The simulated Mac with a GUI session and two displays, the agent-wide
// input and screen objects, and a post-it book in a temporary home. Start
// pairs one still session of an AI viewer over in-memory pipes through the
// session server's pairer, so every message crosses the real framing, and
// runs stillSessionOn on the fixture's fake clock. Tests run their bodies
// through Run, which serves the main queue as the AppKit loop would.
class StillSession : public ::testing::Test {
 protected:
  // A second 640x480 display is placed at X 1280 beside the default one. The exclusion hook is
  // stubbed to succeed. The post-it book lives in a fresh temporary directory that the destructor
  // removes.
  StillSession() {
    sim::Config mac = sim::DefaultConfig();
    mac.GuiSession = true;
    sim::Display second;
    second.ID = 2;
    second.X = 1280;
    second.Width = 640;
    second.Height = 480;
    second.ModeWidth = 640;
    second.ModeHeight = 480;
    mac.Displays.push_back(second);
    sim::State::Get().Reset(mac);
    sim::WindowServer::Get().Reset();
    sim::ResetInputSim();
    overlay::excludeHook = [](const std::vector<uint32_t>&) { return base::Error(); };
    char pattern[] = "/tmp/kiv-still-session-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    book = postit::Open(home_).value();

    input_.Use(config);
    config.screens = &screens_;
    config.postit = book;
    // Called from the session's reader thread, hence the lock around recordings_.
    config.recording = [this](bool on) {
      std::lock_guard lock(mu_);
      recordings_.push_back(on);
    };
  }

  // Stop runs inside Run because ending the session posts work to the main queue. After the
  // overlay's tasks finish, no overlay user may remain, and the simulators and home are reset for
  // the next test.
  ~StillSession() override {
    Run([this] { Stop(); });
    overlay::WaitTasks();
    EXPECT_EQ(overlay::Users(), 0) << "the session left something on the overlay";
    overlay::excludeHook = {};
    overlay::SetScreen(0, overlay::Rect{}, 0);
    sim::State::Get().Reset(sim::DefaultConfig());
    sim::WindowServer::Get().Reset();
    sim::ResetInputSim();
    std::filesystem::remove_all(home_);
  }

  static void Run(const std::function<void()>& body) { ServeWhile(body); }

  // Pairs a session of an AI viewer with rights and runs it; the viewer has
  // read the pairing's answers and "Still session ready.".
  void Start(int64_t rights, bool viewOnly = false) {
    Stop();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancelServer_ = cancel;
    proto::Hello agent;
    agent.Hostname = "mac";
    pairer_ = std::make_shared<transport::pairer>(ctx, agent, 4, false,
                                                  transport::WithSessionAIRules({}, {}));
    const std::shared_ptr<const AIGrant> grant = Grant(rights);
    std::shared_ptr<transport::Peer> videoPeer = Channel(grant, video);
    std::shared_ptr<transport::Peer> controlPeer = Channel(grant, control);
    const proto::SessionID id = testviewer::IDOf(7);
    const proto::Hello videoHello = testviewer::StillHello(id, proto::ChannelRole::Video);
    ASSERT_TRUE(pairer_->add(videoPeer, videoHello, 10s, true).ok());
    base::Result<std::shared_ptr<transport::Session>> paired = pairer_->add(
        controlPeer, testviewer::StillHello(id, proto::ChannelRole::Control), 10s, true);
    ASSERT_TRUE(paired.ok() && *paired);
    session = *paired;
    if (viewOnly) session->SetViewOnly(true);
    running_ = std::thread([this] {
      stillSessionOn(session, config, clock);
      ended_.store(true);
    });
    for (ViewerChannel* channel : {video.get(), control.get()}) {
      // The pairer answers each channel with "Accepted" before the session sends its ready status
      // on control.
      EXPECT_EQ(channel->Next<proto::Status>(), (proto::Status{0, "Accepted"}));
    }
    EXPECT_EQ(control->Next<proto::Status>(), (proto::Status{0, kStillReady}));
  }

  // Ends the session from the viewer's side and waits for its end.
  void Stop() {
    if (!running_.joinable()) return;
    video.reset();
    control.reset();
    running_.join();
    pairer_->remove(session);
    cancelServer_();
  }

  // Whether the agent ended both channels and the session returned.
  bool EndedWithin(std::chrono::milliseconds timeout) {
    if (!video->EndedWithin(timeout) || !control->EndedWithin(timeout)) return false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return ended_.load();
  }

  // The session is alive when a Ping is still answered.
  bool Answers(uint64_t id) {
    if (control->Send(proto::Ping{id, id * 10})) return false;
    return control->Next<proto::Pong>() == (proto::Pong{id, id * 10});
  }

  // A shot of the current screen; the test fails without a picture.
  proto::AIResult Shot() {
    EXPECT_FALSE(control->Send(Request("shot")));
    std::optional<proto::AIResult> result = control->Next<proto::AIResult>();
    EXPECT_TRUE(result && result->Status == "ok" && result->Frame != 0)
        << (result ? result->Error : "no answer");
    return result.value_or(proto::AIResult{});
  }

  // The answer to a request of operation at (x, y) of the picture.
  std::optional<proto::AIResult> Act(std::string operation, const proto::AIResult& picture,
                                     uint16_t x = 100, uint16_t y = 100) {
    if (control->Send(On(std::move(operation), picture, x, y))) return std::nullopt;
    return control->Next<proto::AIResult>();
  }

  // The request names the given picture's frame and generation. "type" and "key" take no position.
  static proto::AIRequest On(std::string operation, const proto::AIResult& picture, uint16_t x,
                             uint16_t y) {
    proto::AIRequest request = Request(std::move(operation));
    request.Frame = picture.Frame;
    request.Generation = picture.Generation;
    if (request.Operation != "type" && request.Operation != "key") {
      request.X = x;
      request.Y = y;
    }
    return request;
  }

  // Whether the overlay shows the session's pointer once the main queue ran
  // what it holds now.
  static bool PointerShown() {
    // Posting a marker and waiting until it ran ensures everything posted before it has run too.
    std::atomic<bool> ran{false};
    sim::MainQueue::Get().Post([&ran] { ran.store(true); });
    while (!ran.load()) std::this_thread::sleep_for(200us);
    for (const auto& [id, info] : sim::WindowServer::Get().Layers()) {
      // A visible layer outside any container counts as the session's pointer.
      if (!info.Hidden && info.Container == 0) return true;
    }
    return false;
  }

  // Polls PointerShown until it says shown; false only when it never does
  // (the minute guards against a hang).
  static bool PointerBecomes(bool shown) {
    // Polls every 10 ms until PointerShown matches shown, giving up after a minute.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      if (PointerShown() == shown) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A copy taken under the lock, since the reader thread may still append.
  std::vector<bool> Recordings() {
    std::lock_guard lock(mu_);
    return recordings_;
  }

  networkConfig config;
  base::FakeClock clock;
  std::shared_ptr<postit::Book> book;
  std::shared_ptr<transport::Session> session;
  std::unique_ptr<ViewerChannel> video;
  std::unique_ptr<ViewerChannel> control;

 private:
  // One channel over a pipe: the agent's peer carries the viewer's grant,
  // the viewer's end is read by a task of its own.
  static std::shared_ptr<transport::Peer> Channel(const std::shared_ptr<const AIGrant>& grant,
                                                  std::unique_ptr<ViewerChannel>& viewer) {
    // The viewer end is plaintext. The agent's peer carries the grant, so the paired session gets
    // it as its AI.
    auto [agentEnd, viewerEnd] = net::Pipe();
    testviewer::Options plain;
    plain.plaintext = true;
    viewer = std::make_unique<ViewerChannel>(
        testviewer::Viewer::Over(std::shared_ptr<net::Conn>(std::move(viewerEnd)), plain).value());
    auto peer = std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(agentEnd)));
    peer->AI = grant;
    return peer;
  }

  std::string home_;
  testing::SimInput input_;
  macScreens screens_;
  std::shared_ptr<transport::pairer> pairer_;
  base::CancelFunc cancelServer_;
  std::thread running_;
  // Set by the session's thread once stillSessionOn returns.
  std::atomic<bool> ended_{false};
  // Guards recordings_ between the reader thread and the test.
  std::mutex mu_;
  std::vector<bool> recordings_;
};

TEST_F(StillSession, StartsWithThePostitAndAnswersPings) {
  Run([&] {
    Start(kAll);
    // The post-it state is the first message after the ready status.
    std::optional<proto::PostitState> note = control->Next<proto::PostitState>();
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->Writable) << "the grant holds the Assist right";
    EXPECT_TRUE(Answers(41));
    EXPECT_TRUE(Answers(42));
    EXPECT_EQ(video->Waiting<proto::Pong>(), 0u) << "pongs go on the control channel";
  });
}

// Presentations go to the agent's one player with the session's presenter:
// an AI account needs the Assist right to present.
TEST_F(StillSession, PresentationsReachThePlayerAsTheSessionsPresenter) {
  // Both presentation refusals come from the player. The session stays up after each, as the Ping
  // shows.
  const struct {
    int64_t rights;
    std::string operation;
    std::string error;
  } cases[] = {
      {kPicture, "show", "Presentation requires Assist access and a verified viewer identity."},
      {kAll, "music", "This computer's player shows pictures and slideshows only."},
  };
  Run([&] {
    for (const auto& c : cases) {
      Start(c.rights);
      proto::AIPresentation message;
      message.Operation = c.operation;
      message.ID = 5;
      // Only "show" needs data: a 4x4 PNG.
      if (c.operation == "show") message.Data = player::testing::MakePng(4, 4);
      base::Error sent = control->Send(message);
      ASSERT_FALSE(sent) << sent.Text();
      std::optional<proto::AIPresentationResult> result = control->Next<proto::AIPresentationResult>();
      ASSERT_TRUE(result) << c.operation;
      EXPECT_EQ(result->ID, 5u);
      EXPECT_EQ(result->Status, "error");
      EXPECT_EQ(result->Error, c.error);
      EXPECT_TRUE(Answers(1));
    }
  });
}

TEST_F(StillSession, SyncIsOpenedThroughTheSessionsController) {
  Run([&] {
    // kAll holds no Sync right, so opening sync is refused with state 4 and the session goes on.
    Start(kAll);
    ASSERT_FALSE(control->Send(proto::SyncOpen{}));
    EXPECT_EQ(control->Next<proto::SyncState>(),
              (proto::SyncState{4, "This AI account does not have Sync access."}));
    EXPECT_TRUE(Answers(1));
  });
}

TEST_F(StillSession, RefusalsAreAnsweredAndTheSessionGoesOn) {
  const std::string noAssist = "This AI account does not have Assist access.";
  const std::string noControl = "This AI account does not have Control access.";
  const struct {
    int64_t rights;
    bool viewOnly;
    std::string operation;
    std::string want;
  } cases[] = {
      {kPicture, false, "point", noAssist},
      {kPicture | kAssist, false, "click", noControl},
      {kAll, true, "type", noControl},
  };
  // Each case runs in its own Run and stops its session, so Start sees a clean fixture.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    Run([&] {
      Start(c.rights, c.viewOnly);
      base::Error sent = control->Send(Request(c.operation));
      ASSERT_FALSE(sent) << sent.Text();
      EXPECT_EQ(control->Next<proto::AIResult>(), Refused(c.want));
      EXPECT_TRUE(Answers(1));
      Stop();
    });
  }
}

TEST_F(StillSession, AWorkflowRefusalIsTheFirstStepsError) {
  Run([&] {
    // A view-only session with all rights, so both workflows fail the Control check rather than
    // the Picture one.
    Start(kAll, true);
    for (const proto::AIWorkflow& workflow : {Workflow("do"), Workflow("shot-saved", 1)}) {
      const std::string& operation = workflow.Operation;
      ASSERT_FALSE(control->Send(workflow));
      std::optional<proto::AIWorkflowEvent> event = control->Next<proto::AIWorkflowEvent>();
      ASSERT_TRUE(event) << operation;
      EXPECT_EQ(event->Kind, "step");
      EXPECT_EQ(event->Step, 1);
      EXPECT_EQ(event->Result, Refused("This AI account does not have Control access."));
    }
    EXPECT_TRUE(Answers(1));
  });
}

TEST_F(StillSession, AShotSavedWithNothingRunningIsIgnored) {
  Run([&] {
    // The first shot-saved finds busy_ false and is dropped, so nothing is queued for the second
    // to collide with. "record-stop" is dropped too. The answered Ping shows all three were read.
    Start(kAll);
    // The second finds no confirmation of the first waiting either.
    ASSERT_FALSE(control->Send(Workflow("shot-saved", 1)));
    ASSERT_FALSE(control->Send(Workflow("shot-saved", 2)));
    ASSERT_FALSE(control->Send(Workflow("record-stop")));
    EXPECT_TRUE(Answers(7));
    EXPECT_EQ(control->Waiting<proto::AIWorkflowEvent>(), 0u);
    EXPECT_EQ(video->Waiting<proto::AIWorkflowEvent>(), 0u);
  });
}

TEST_F(StillSession, LearnAndRecordAreAnsweredOnTheVideoChannel) {
  Run([&] {
    // Both are answered on video, and control sees no workflow event at all.
    Start(kAll);
    for (const char* operation : {"learn", "record"}) {
      ASSERT_FALSE(control->Send(Workflow(operation)));
      std::optional<proto::AIWorkflowEvent> event = video->Next<proto::AIWorkflowEvent>();
      ASSERT_TRUE(event) << operation;
      EXPECT_EQ(event->Kind, "end");
      EXPECT_EQ(event->Text, "Recording and Learn are not on a Mac yet.");
      EXPECT_TRUE(event->Failed);
    }
    EXPECT_TRUE(Answers(3));
    EXPECT_EQ(control->Waiting<proto::AIWorkflowEvent>(), 0u);
  });
}

// Each case ends the session with no answer on control. Only the unknown type is logged, because
// the rights failures return their error without logging.
TEST_F(StillSession, ProtocolViolationsEndTheSessionWithoutAMessage) {
  const struct {
    std::string name;
    int64_t rights;
    proto::Message message;
    std::string logged;  // empty: nothing logged
  } cases[] = {
      {"unexpected type", kAll, proto::Point{1, 2, 10, 20},
       "[STILL] unexpected Point; session ended"},
      {"workflow without the Picture right", kControl, Workflow("do"), ""},
      {"shot-saved without the Picture right", kControl | kAssist, Workflow("shot-saved", 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&] {
      base::LogCapture log;
      Start(c.rights);
      ASSERT_FALSE(control->Send(c.message));
      EXPECT_TRUE(EndedWithin(30s));
      EXPECT_EQ(control->Waiting<proto::AIWorkflowEvent>(), 0u);
      EXPECT_EQ(control->Waiting<proto::AIResult>(), 0u);
      bool found = false;
      for (const std::string& line : log.Lines()) found = found || line == c.logged;
      EXPECT_EQ(found, !c.logged.empty());
      Stop();
    });
  }
}

// The wire check of AIRequest knows only the eight request operations, so a
// "do" sent as a request is a read error, not a refusal.
TEST_F(StillSession, ADoSentAsARequestEndsTheSession) {
  Run([&] {
    Start(kAll);
    // AIRequest's wire check rejects "do", so the read fails before access is checked and the
    // session ends with no AIResult.
    const std::string payload = R"({"Operation":"do","Steps":1})";
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    ASSERT_FALSE(control->SendRaw(
        testviewer::Frame(proto::MsgType::AIRequest, std::span(bytes, payload.size()))));
    EXPECT_TRUE(EndedWithin(30s));
    EXPECT_EQ(control->Waiting<proto::AIResult>(), 0u);
  });
}

TEST_F(StillSession, TheRecordingMarkShowsUntilTheSessionEnds) {
  // The mark counts as one overlay user while on. Stop leaves zero because the reader clears the
  // mark at the end. That clearing writes the fourth log line but does not call the recording
  // callback, so Recordings holds three entries.
  Run([&] {
    base::LogCapture log;
    Start(kAll);
    ASSERT_FALSE(control->Send(proto::Recording{true}));
    EXPECT_TRUE(Answers(1));
    EXPECT_EQ(overlay::Users(), 1);
    ASSERT_FALSE(control->Send(proto::Recording{false}));
    EXPECT_TRUE(Answers(2));
    EXPECT_EQ(overlay::Users(), 0);
    ASSERT_FALSE(control->Send(proto::Recording{true}));
    EXPECT_TRUE(Answers(3));
    EXPECT_EQ(overlay::Users(), 1);
    Stop();
    EXPECT_EQ(overlay::Users(), 0) << "the end took the mark away";
    EXPECT_EQ(Recordings(), (std::vector<bool>{true, false, true}));
    std::vector<std::string> marks;
    for (const std::string& line : log.Lines()) {
      if (line.rfind("[RECORD]", 0) == 0) marks.push_back(line);
    }
    EXPECT_EQ(marks, (std::vector<std::string>{
                         "[RECORD] Bot (AI) is recording", "[RECORD] Bot (AI) stopped recording",
                         "[RECORD] Bot (AI) is recording", "[RECORD] Bot (AI) stopped recording"}));
  });
}

TEST_F(StillSession, ARequestWhileOneRunsEndsTheSessionWithoutASecondAnswer) {
  Run([&] {
    // The ask waits for a person, so busy_ stays set and the point arriving behind it ends the
    // session with no second answer.
    Start(kAll);
    const proto::AIResult picture = Shot();
    // The question waits for the person, so the point finds the session busy.
    ASSERT_FALSE(control->Send(On("ask", picture, 10, 10)));
    ASSERT_FALSE(control->Send(On("point", picture, 20, 20)));
    EXPECT_TRUE(EndedWithin(30s));
    EXPECT_EQ(control->Waiting<proto::AIResult>(), 0u);
  });
}

TEST_F(StillSession, ARefusalIsAnsweredWhileARequestRuns) {
  Run([&] {
    // Without Control, the click is refused at once, even though the ask is still running.
    Start(kPicture | kAssist);
    const proto::AIResult picture = Shot();
    ASSERT_FALSE(control->Send(On("ask", picture, 10, 10)));
    ASSERT_TRUE(PointerBecomes(true));
    EXPECT_EQ(Act("click", picture), Refused("This AI account does not have Control access."));
    // The main loop's ticker, and the ask's time-out and ticker.
    clock.WaitForTimers(3);
    clock.Advance(30s);
    std::optional<proto::AIResult> asked = control->Next<proto::AIResult>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Status, "timeout");
    EXPECT_TRUE(PointerBecomes(true)) << "the pointer stays until clear";
    ASSERT_FALSE(control->Send(Request("clear")));
    std::optional<proto::AIResult> cleared = control->Next<proto::AIResult>();
    EXPECT_TRUE(cleared && cleared->Status == "ok");
    EXPECT_TRUE(PointerBecomes(false));
  });
}

TEST_F(StillSession, ALockTakesThePointerAwayAndStalesThePicture) {
  // The pointer from "point" appears, then the simulated session is locked and 100 ms of fake time
  // fires one tick, which takes the pointer away. While locked, each action answers
  // "disconnected". After unlocking, the old picture is stale, and a new shot comes one generation
  // later. No input event reached the Mac.
  Run([&] {
    Start(kAll);
    const proto::AIResult picture = Shot();
    std::optional<proto::AIResult> pointed = Act("point", picture);
    ASSERT_TRUE(pointed);
    EXPECT_EQ(pointed->Status, "ok");
    ASSERT_TRUE(PointerBecomes(true));
    sim::SetSessionDictionary(sim::SessionDictionary{true, true});
    clock.Advance(100ms);
    EXPECT_TRUE(PointerBecomes(false)) << "the tick after the lock took the pointer away";
    for (const char* operation : {"point", "click", "type"}) {
      proto::AIResult locked;
      locked.Status = "disconnected";
      locked.Error = "The Mac input desktop is locked or unavailable.";
      EXPECT_EQ(Act(operation, picture), locked) << operation;
    }
    sim::SetSessionDictionary(sim::SessionDictionary{true, false});
    EXPECT_EQ(Act("point", picture), Refused("The screen changed. Take a new shot."));
    EXPECT_EQ(Shot().Generation, picture.Generation + 1);
    EXPECT_TRUE(sim::PostedInputEvents().empty()) << "nothing reached the locked Mac";
  });
}

TEST_F(StillSession, AWorkflowRunsOnTheSessionsTaskAndFreesItForTheNextRequest) {
  // A one-shot "do" answers one step event with a PNG. The busy flag was cleared through the
  // workflow's callback, so the following shot is served. Its frame is at least the step's frame
  // and its generation is unchanged.
  Run([&] {
    Start(kAll);
    ASSERT_FALSE(control->Send(Workflow("do")));
    std::optional<proto::AIWorkflowEvent> step = control->Next<proto::AIWorkflowEvent>();
    ASSERT_TRUE(step && step->Result);
    EXPECT_EQ(step->Kind, "step");
    EXPECT_EQ(step->Step, 1);
    EXPECT_EQ(step->Result->Status, "ok");
    EXPECT_FALSE(step->Result->PNG.empty());
    // The last event cleared the busy flag: the next request is answered.
    const proto::AIResult again = Shot();
    EXPECT_GE(again.Frame, step->Result->Frame);
    EXPECT_EQ(again.Generation, step->Result->Generation);
  });
}

TEST_F(StillSession, ASilentViewerKeepsItsSession) {
  // Ten minutes of fake time, then 200 ms of real time for the session's timers to run, and the
  // session's context has no error and still answers.
  Run([&] {
    Start(kAll);
    clock.Advance(10min);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(session->Context.Err());
    EXPECT_TRUE(Answers(9));
  });
}

}  // namespace
}  // namespace kiv::agent
