// The stop on SIGTERM with viewers connected, in process: the serving loop
// runs with session runners that hold their sessions until they end, so the
// stop notices have someone to reach.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host.h"
#include "agent/relay_mode.h"
#include "agent/serve.h"
#include "agent_process.h"
#include "agentui/requests.h"
#include "agentui/status.h"
#include "base/log.h"
#include "macsettings/settings.h"
#include "proto/shell.h"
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

TEST(StopWithViewers, EveryViewerIsToldThenTheLoopEnds) {
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  WriteSettings(home.path(), false, true);
  macsettings::Opened opened =
      macsettings::Open(home.path() + "/Library/Application Support/KivRemote/settings.json");
  ASSERT_FALSE(opened.err);
  std::unique_ptr<agentui::Status> status = agentui::NewStatus();
  macsettings::Store& store = *opened.store;
  std::unique_ptr<agentui::Requests> requests =
      agentui::NewRequests([&store] { return store.Snapshot().DoNotDisturb; });
  std::unique_ptr<agent::macRelay> relay = agent::openMacRelay();
  agent::networkConfig config;
  config.port = FreePort();
  config.settings = &store;
  config.status = status.get();
  config.requests = requests.get();
  config.relay = relay.get();
  agent::sessionKinds kinds{holdSession, holdSession, holdSession};

  base::LogCapture log;
  base::Error served;
  std::thread loop([&] { served = agent::serve(config, kinds); });
  ASSERT_TRUE(log.WaitFor("[LISTEN] ", 20s));

  const std::string address = "127.0.0.1:" + std::to_string(config.port);
  auto open = [&](const proto::Hello& hello) {
    base::Result<std::unique_ptr<Viewer>> viewer = Viewer::Dial(address);
    EXPECT_TRUE(viewer.ok());
    EXPECT_FALSE((*viewer)->Send(hello));
    EXPECT_TRUE((*viewer)->ReadAnswer().ok());
    return std::move(*viewer);
  };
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
    base::Result<proto::Status> told = channel->ReadStatus();
    ASSERT_TRUE(told.ok()) << told.error().Text();
    EXPECT_EQ(*told, (proto::Status{4, text}));
  }
  loop.join();
  EXPECT_FALSE(served) << served.Text();
  for (Viewer* channel : {screenVideo.get(), screenControl.get(), shellVideo.get()}) {
    EXPECT_TRUE(channel->ClosedWithin(5s));
  }
  std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, testing::Contains("[STOP] agent stopping"));
  EXPECT_THAT(lines, testing::Contains("[STOP] told 2 viewer(s): " + text));
  EXPECT_FALSE(status->Active());
}

}  // namespace
}  // namespace kiv::testagent
