// The built agent with a GUI login session on the simulated Mac: the menu
// bar keeps the main thread while the agent serves on a task of its own.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "proto/hello.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using proto::ChannelRole;
using testing::HasSubstr;
using testing::Not;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

// With gui_session set, the agent must accept a session and end it normally. It must then exit 0
// on SIGTERM within 15 seconds and log its clean stop.
TEST(MenuBarAgent, WithAGuiSessionItServesAndStopsCleanly) {
  TempDir home;
  WriteSettings(home.path(), false);
  WriteFile(home.path() + "/sim.json", R"({"gui_session": true})");
  const int port = FreePort();
  AgentProcess agent(KIV_AGENT_BINARY, {"-port=" + std::to_string(port), "-codec=h264"},
                     {{"HOME", home.path()}, {"KIV_SIM", home.path() + "/sim.json"}}, home.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();

  std::unique_ptr<Viewer> video, control;
  // Video is dialed first and control second, both with session ID 1. Send and Close are asserted
  // false, so a false result means success.
  for (auto [channel, role] : {std::pair{&video, ChannelRole::Video}, {&control, ChannelRole::Control}}) {
    base::Result<std::unique_ptr<Viewer>> dialed = Viewer::Dial("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
    *channel = std::move(*dialed);
    ASSERT_FALSE((*channel)->Send(ScreenHello(IDOf(1), role)));
    ASSERT_TRUE((*channel)->ReadAnswer().ok());
  }
  // The verdict is read only from the control channel, after both channels got their answers.
  base::Result<proto::Status> verdict = control->ReadStatus();
  ASSERT_TRUE(verdict.ok()) << verdict.error().Text();
  EXPECT_EQ(*verdict, (proto::Status{0, "Accepted"}));
  ASSERT_TRUE(agent.WaitForStderr("[SESSION] connected")) << agent.Stderr();
  ASSERT_FALSE(video->Close());
  ASSERT_FALSE(control->Close());
  ASSERT_TRUE(agent.WaitForStderr("[SESSION] ended: ")) << agent.Stderr();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(15)), 0) << agent.Stderr();
  const std::string log = agent.Stderr();
  // The no-GUI status line does appear when the sim gives no GUI session (see PersonScript), so
  // its absence shows the GUI path ran.
  EXPECT_THAT(log, Not(HasSubstr("[STATUS] no GUI session")));
  EXPECT_THAT(log, HasSubstr("[AGENT] stopped cleanly\n"));
}

}  // namespace
}  // namespace kiv::testagent
