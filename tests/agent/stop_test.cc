// The stop on SIGTERM with viewers connected, in process: the serving loop
// runs with session runners that hold their sessions until they end, so the
// stop notices have someone to reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/host.h"
#include "agent/relay_mode.h"
#include "agent/serve.h"
#include "agent_process.h"
#include "agentui/requests.h"
#include "agentui/status.h"
#include "base/log.h"
#include "macsettings/settings.h"
#include "proto/profile.h"
#include "proto/shell.h"
#include "proto/video.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

base::Error holdSession(const std::shared_ptr<transport::Session>& session,
                        const agent::networkConfig&) {
  (void)session->Context.WaitDone();
  return {};
}

// The next Status on a screen session's channel, past the system profile
// that the session publishes meanwhile.
base::Result<proto::Status> statusPastProfile(Viewer& channel) {
  for (;;) {
    KIV_ASSIGN_OR_RETURN(proto::Message message, channel.Read());
    if (message.As<proto::SystemProfile>()) continue;
    if (const auto* status = message.As<proto::Status>()) return *status;
    return base::Error("expected a Status, got " + std::string(proto::MsgTypeName(message.Type())));
  }
}

// A screen session that streams frames as fast as its video channel takes
// them, so that a viewer that never reads ends up with a send that blocks.
class flooder {
 public:
  base::Error Run(const std::shared_ptr<transport::Session>& session) {
    proto::VideoFrame frame;
    frame.Data = proto::Bytes::From(std::vector<uint8_t>(256 * 1024, 0x5a));
    while (!session->Context.Err()) {
      sendingSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
      base::Error err = session->Video->Send(frame);
      sendingSince_ = 0;
      if (err) break;
      ++frame.Seq;
    }
    (void)session->Context.WaitDone();
    return {};
  }

  // Whether a send has been waiting for longer than d.
  bool BlockedFor(std::chrono::steady_clock::duration d) const {
    int64_t since = sendingSince_;
    return since != 0 &&
           std::chrono::steady_clock::now().time_since_epoch().count() - since >
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }

 private:
  std::atomic<int64_t> sendingSince_{0};
};

// The serving loop on a free port in this process, with the given session
// runners, until SIGTERM.
class StopWithViewers : public testing::Test {
 protected:
  void Serve(agent::sessionKinds kinds) {
    setenv("HOME", home_.path().c_str(), 1);
    WriteSettings(home_.path(), false, true);
    opened_ =
        macsettings::Open(home_.path() + "/Library/Application Support/KivRemote/settings.json");
    ASSERT_FALSE(opened_.err);
    status_ = agentui::NewStatus();
    macsettings::Store& store = *opened_.store;
    requests_ = agentui::NewRequests([&store] { return store.Snapshot().DoNotDisturb; });
    relay_ = agent::openMacRelay();
    config_.port = FreePort();
    config_.settings = &store;
    config_.status = status_.get();
    config_.requests = requests_.get();
    config_.relay = relay_.get();
    loop_ = std::thread([this, kinds] {
      served_ = agent::serve(config_, kinds);
      ended_ = true;
    });
    ASSERT_TRUE(log_.WaitFor("[LISTEN] ", 20s));
  }

  void TearDown() override {
    if (!loop_.joinable()) return;
    // Once serve has returned a signal is no longer caught.
    if (!ended_) kill(getpid(), SIGTERM);
    loop_.join();
  }

  // One channel whose Hello the agent answered.
  std::unique_ptr<Viewer> Open(const proto::Hello& hello) {
    base::Result<std::unique_ptr<Viewer>> viewer =
        Viewer::Dial("127.0.0.1:" + std::to_string(config_.port));
    EXPECT_TRUE(viewer.ok());
    if (!viewer.ok()) return nullptr;
    EXPECT_FALSE((*viewer)->Send(hello));
    EXPECT_TRUE((*viewer)->ReadAnswer().ok());
    return std::move(*viewer);
  }

  TempDir home_;
  macsettings::Opened opened_;
  std::unique_ptr<agentui::Status> status_;
  std::unique_ptr<agentui::Requests> requests_;
  std::unique_ptr<agent::macRelay> relay_;
  agent::networkConfig config_;
  base::LogCapture log_;
  base::Error served_;
  std::atomic<bool> ended_{false};
  std::thread loop_;
};

TEST_F(StopWithViewers, EveryViewerIsToldThenTheLoopEnds) {
  ASSERT_NO_FATAL_FAILURE(Serve({holdSession, holdSession, holdSession}));
  base::LogCapture& log = log_;
  auto open = [this](const proto::Hello& hello) { return Open(hello); };
  std::unique_ptr<Viewer> screenVideo = open(ScreenHello(IDOf(1), ChannelRole::Video));
  std::unique_ptr<Viewer> screenControl = open(ScreenHello(IDOf(1), ChannelRole::Control));
  proto::Hello shell = ScreenHello(IDOf(2), ChannelRole::Video);
  shell.Kind = proto::SessionKind::Shell;
  std::unique_ptr<Viewer> shellVideo = open(shell);
  shell.Role = ChannelRole::Control;
  std::unique_ptr<Viewer> shellControl = open(shell);
  for (Viewer* control : {screenControl.get(), shellControl.get()}) {
    base::Result<proto::Status> accepted = control->ReadStatus();
    ASSERT_TRUE(accepted.ok());
    ASSERT_EQ(accepted->Code, 0);
  }
  // Both handlers run, and so both sessions are registered.
  ASSERT_TRUE(log.WaitFor("session=0101", 5s));
  ASSERT_TRUE(log.WaitFor("session=0202", 5s));

  kill(getpid(), SIGTERM);
  const std::string text = "Kiv Remote was stopped on " + agent::agentHostname() + ".";
  base::Result<proto::Message> exit = shellVideo->Read();
  ASSERT_TRUE(exit.ok()) << exit.error().Text();
  EXPECT_EQ(*exit, proto::Message(proto::ShellExit{0, text}));
  for (Viewer* channel : {screenVideo.get(), screenControl.get()}) {
    base::Result<proto::Status> told = statusPastProfile(*channel);
    ASSERT_TRUE(told.ok()) << told.error().Text();
    EXPECT_EQ(*told, (proto::Status{4, text}));
  }
  loop_.join();
  EXPECT_FALSE(served_) << served_.Text();
  for (Viewer* channel : {screenVideo.get(), screenControl.get(), shellVideo.get()}) {
    EXPECT_TRUE(channel->ClosedWithin(5s));
  }
  std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, testing::Contains("[STOP] agent stopping"));
  EXPECT_THAT(lines, testing::Contains("[STOP] told 2 viewer(s): " + text));
  EXPECT_FALSE(status_->Active());
}

TEST_F(StopWithViewers, AViewerThatDoesNotReadHoldsTheStopTwoSecondsAtMost) {
  auto flood = std::make_shared<flooder>();
  agent::SessionRunner screen = [flood](const std::shared_ptr<transport::Session>& session,
                                        const agent::networkConfig&) {
    return flood->Run(session);
  };
  ASSERT_NO_FATAL_FAILURE(Serve({screen, holdSession, holdSession}));
  std::unique_ptr<Viewer> video = Open(ScreenHello(IDOf(3), ChannelRole::Video));
  std::unique_ptr<Viewer> control = Open(ScreenHello(IDOf(3), ChannelRole::Control));
  ASSERT_TRUE(video && control);
  base::Result<proto::Status> accepted = control->ReadStatus();
  ASSERT_TRUE(accepted.ok());
  ASSERT_EQ(accepted->Code, 0);
  // The viewer reads nothing on its video channel, so the frames fill the
  // connection until a send waits.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!flood->BlockedFor(300ms) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(flood->BlockedFor(300ms)) << "the video channel never filled up";

  auto signalled = std::chrono::steady_clock::now();
  kill(getpid(), SIGTERM);
  loop_.join();
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_FALSE(served_) << served_.Text();
  // The notice waited its 2 s, far less than the send's own 10 s deadline.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 5s);
  std::vector<std::string> lines = log_.Lines();
  EXPECT_THAT(lines, testing::Contains("[STOP] not every viewer took the stop message within 2s"));
  EXPECT_THAT(lines, testing::Not(testing::Contains(testing::HasSubstr("[STOP] told"))));
  EXPECT_THAT(lines, testing::Contains("[SESSION] ended"));
  EXPECT_TRUE(control->ClosedWithin(5s));
  EXPECT_FALSE(status_->Active());
}

}  // namespace
}  // namespace kiv::testagent
