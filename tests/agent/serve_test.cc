// The serving loop of the built agent, driven over loopback TLS by the test
// viewer.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "net/tcp.h"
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

const std::string kAgent = KIV_AGENT_BINARY;

class Serving : public testing::Test {
 protected:
  // Only HOME is set here, with no KIV_SIM. Any extra flags are appended after the port flag.
  void Start(const std::vector<std::string>& extra = {}) {
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    std::vector<std::string> args = {"-port=" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = std::make_unique<AgentProcess>(kAgent, args,
                                            std::map<std::string, std::string>{{"HOME", home_.path()}},
                                            home_.path());
    ASSERT_TRUE(agent_->WaitForStderr("[LISTEN] ")) << agent_->Stderr();
  }

  // The answer to one channel's Hello.
  proto::Status Channel(std::unique_ptr<Viewer>& viewer, const proto::Hello& hello) {
    base::Result<std::unique_ptr<Viewer>> dialed = Viewer::Dial("127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(dialed.ok()) << dialed.error().Text();
    if (!dialed.ok()) return {};
    viewer = std::move(*dialed);
    EXPECT_FALSE(viewer->Send(hello));
    base::Result<proto::Status> status = viewer->ReadAnswer();
    EXPECT_TRUE(status.ok()) << status.error().Text();
    return status.ok() ? *status : proto::Status{};
  }

  int StopWithSigterm() {
    agent_->Signal(SIGTERM);
    // This returns the agent's exit status, waiting at most 15 s; every test here expects 0.
    return agent_->Wait(std::chrono::seconds(15));
  }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Serving, DoNotDisturbWithoutMenuBarRefusesViewers) {
  WriteSettings(home_.path(), true);
  Start();
  std::unique_ptr<Viewer> video, control;
  // The first channel of a session is answered 0. The second is answered 3, meaning wait, and its
  // real verdict follows through ReadStatus.
  EXPECT_EQ(Channel(video, ScreenHello(IDOf(1), ChannelRole::Video)).Code, 0);
  EXPECT_EQ(Channel(control, ScreenHello(IDOf(1), ChannelRole::Control)).Code, 3);
  base::Result<proto::Status> verdict = control->ReadStatus();
  ASSERT_TRUE(verdict.ok()) << verdict.error().Text();
  // With the setting on, the verdict is refusal (code 2). The agent must then close the control
  // channel and log no session.
  EXPECT_EQ(*verdict, (proto::Status{2, "Connection refused."}));
  EXPECT_TRUE(control->ClosedWithin(std::chrono::seconds(5)));
  EXPECT_THAT(agent_->Stderr(), Not(HasSubstr("[SESSION] connected")));
  EXPECT_EQ(StopWithSigterm(), 0);
}

TEST_F(Serving, AdmittedWithDoNotDisturbOffAndStopsCleanly) {
  WriteSettings(home_.path(), false);
  // The flag is given in "=" form; OffersOnlyTheChosenCodec passes the same flag as two arguments.
  Start({"-codec=h264"});
  std::string log = agent_->Stderr();
  EXPECT_THAT(log, HasSubstr("[AGENT] starting build="));
  EXPECT_THAT(log, HasSubstr("[PERMISSION] Screen Recording granted"));
  EXPECT_THAT(log, HasSubstr("[PERMISSION] Accessibility granted"));
  // The listen line must show the bound port, TLS on, and a KivID of two groups of three hex
  // digits. It must also show a non-empty quoted host, four sessions, and the clipboard, shell and
  // do-not-disturb settings.
  EXPECT_THAT(log, testing::ContainsRegex(
                       "\\[LISTEN\\] address=\\[::\\]:" + std::to_string(port_) +
                       " TLS1.3=true KivID=[0-9a-f]{3}-[0-9a-f]{3} host=\"[^\"]+\" relay=false; 4 "
                       "sessions; input; text clipboard=true shell=false do not disturb=false"));
  std::unique_ptr<Viewer> video, control;
  EXPECT_EQ(Channel(video, ScreenHello(IDOf(2), ChannelRole::Video)).Code, 0);
  EXPECT_EQ(Channel(control, ScreenHello(IDOf(2), ChannelRole::Control)).Code, 3);
  base::Result<proto::Status> verdict = control->ReadStatus();
  ASSERT_TRUE(verdict.ok()) << verdict.error().Text();
  EXPECT_EQ(*verdict, (proto::Status{0, "Accepted"}));
  // The admitted viewer is streamed to; hanging up ends its session.
  base::Result<proto::Message> first = video->Read();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Type(), proto::MsgType::VideoConfig);
  ASSERT_FALSE(video->Close());
  ASSERT_FALSE(control->Close());
  // Closing both channels must end the session, and the agent must log it.
  EXPECT_TRUE(agent_->WaitForStderr("[SESSION] ended: "));
  EXPECT_THAT(agent_->Stderr(), HasSubstr("[SESSION] connected client=\"viewer-host"));

  EXPECT_EQ(StopWithSigterm(), 0);
  log = agent_->Stderr();
  EXPECT_THAT(log, HasSubstr("[STOP] agent stopping\n"));
  // No viewer is connected at SIGTERM, so there is no "told" line.
  EXPECT_THAT(log, Not(HasSubstr("[STOP] told")));
  EXPECT_THAT(log, HasSubstr("[AGENT] stopped cleanly\n"));
}

TEST_F(Serving, OffersOnlyTheChosenCodec) {
  WriteSettings(home_.path(), false);
  Start({"-codec", "h264"});
  base::Result<std::unique_ptr<Viewer>> viewer = Viewer::Dial("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(viewer.ok());
  ASSERT_FALSE((*viewer)->Send(ScreenHello(IDOf(3), ChannelRole::Video)));
  proto::Hello agentHello;
  // Passing a Hello pointer fills in the agent's own hello. With -codec h264 it must list only
  // H264, and its KivID is 7 characters long.
  ASSERT_TRUE((*viewer)->ReadAnswer(&agentHello).ok());
  EXPECT_EQ(agentHello.Codecs, std::vector<proto::Codec>{proto::Codec::H264});
  EXPECT_EQ(agentHello.KivID.size(), 7u);
  EXPECT_EQ(StopWithSigterm(), 0);
}

TEST_F(Serving, ShellRefusedWhileTheSettingIsOff) {
  // With the third setting false, a Shell hello is refused on its very first channel with the
  // shown text.
  WriteSettings(home_.path(), false, false);
  Start();
  proto::Hello shell = ScreenHello(IDOf(4), ChannelRole::Video);
  shell.Kind = proto::SessionKind::Shell;
  std::unique_ptr<Viewer> video;
  EXPECT_EQ(Channel(video, shell), (proto::Status{2, "Shell access is disabled on this computer."}));
  EXPECT_EQ(StopWithSigterm(), 0);
}

TEST_F(Serving, MissingPermissionsAndOverridesAreLoggedAndServingGoesOn) {
  // The settings are written with the third argument true, yet the command line turns off shell
  // and clipboard. The simulated Mac also denies both permissions. The log must report the
  // overrides and both missing permissions, and the agent must still reach its listen line with
  // input blocked.
  WriteSettings(home_.path(), false, true);
  WriteFile(home_.path() + "/sim.json",
            R"({"permissions": {"screen_recording": false, "accessibility": false}})");
  port_ = FreePort();
  agent_ = std::make_unique<AgentProcess>(
      kAgent, std::vector<std::string>{"-port", std::to_string(port_), "-shell=false", "-no-clipboard"},
      std::map<std::string, std::string>{{"HOME", home_.path()}, {"KIV_SIM", home_.path() + "/sim.json"}},
      home_.path());
  ASSERT_TRUE(agent_->WaitForStderr("[LISTEN] ")) << agent_->Stderr();
  std::string log = agent_->Stderr();
  EXPECT_THAT(log, HasSubstr("[SETTINGS] command line overrides for this launch: text clipboard=false "
                             "shell=false\n"));
  EXPECT_THAT(log, HasSubstr("[PERMISSION] Screen Recording not granted; asked macOS (granted "
                             "now=false). Screen Recording permission is missing on the Mac: allow "
                             "Kiv Remote Agent (kiv-remote-agent) in System Settings"));
  EXPECT_THAT(log, HasSubstr("[PERMISSION] Accessibility not granted; asked macOS (granted now=false). "
                             "Input permission missing on the Mac: allow Kiv Remote Agent"));
  EXPECT_THAT(log, HasSubstr("; 4 sessions; input blocked until Accessibility is granted; text "
                             "clipboard=false shell=false do not disturb=false\n"));
  EXPECT_EQ(StopWithSigterm(), 0);
}

TEST_F(Serving, DamagedSettingsAreLoggedAndDefaultsServe) {
  // Unparseable settings are logged, and the agent serves with its defaults; do not disturb is on
  // in those defaults.
  WriteFile(home_.path() + "/Library/Application Support/KivRemote/settings.json", "{broken");
  Start();
  EXPECT_THAT(agent_->Stderr(), HasSubstr("[SETTINGS] settings "));
  EXPECT_THAT(agent_->Stderr(), HasSubstr("do not disturb=true\n"));
  EXPECT_EQ(StopWithSigterm(), 0);
}

TEST_F(Serving, RelayFaultServesNobodyAndStillStopsCleanly) {
  WriteSettings(home_.path(), false);
  // A file sits where the relay folder is expected. The agent must log the discovery line and then
  // the relay fault.
  WriteFile(home_.path() + "/Library/Application Support/KivRemote/relay", "not a folder");
  port_ = FreePort();
  agent_ = std::make_unique<AgentProcess>(
      kAgent, std::vector<std::string>{"-port", std::to_string(port_)},
      std::map<std::string, std::string>{{"HOME", home_.path()}}, home_.path());
  ASSERT_TRUE(agent_->WaitForStderr("[DISCOVERY] ")) << agent_->Stderr();
  // The cycle's listener opens and closes again around the discovery line.
  EXPECT_TRUE(agent_->WaitForStderr("[RELAY] settings unreadable, serving nobody: "))
      << agent_->Stderr();
  // The listen line never appears, and the dial below must fail.
  EXPECT_THAT(agent_->Stderr(), Not(HasSubstr("[LISTEN]")));
  // Nobody is served, not even on the local network.
  EXPECT_FALSE(Viewer::Dial("127.0.0.1:" + std::to_string(port_)).ok());
  EXPECT_EQ(StopWithSigterm(), 0);
  EXPECT_THAT(agent_->Stderr(), HasSubstr("[AGENT] stopped cleanly\n"));
}

TEST_F(Serving, PortInUseEndsWithStatusOne) {
  // A listener on port 0 takes a free port. The port number is the text after the last colon,
  // which also works for a bracketed IPv6 address. The listener stays open while the agent runs,
  // so the agent must exit 1 before it listens or stops cleanly.
  auto taken = net::ListenTcp("[::]:0");
  ASSERT_TRUE(taken.ok());
  std::string addr = (*taken)->Addr();
  std::string port = addr.substr(addr.rfind(':') + 1);
  Ran ran = RunToEnd(kAgent, {"-port", port}, {{"HOME", home_.path()}});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("address already in use"));
  EXPECT_THAT(ran.err, Not(HasSubstr("[LISTEN]")));
  EXPECT_THAT(ran.err, Not(HasSubstr("[AGENT] stopped cleanly")));
}

TEST_F(Serving, PlaintextRefusedWithAHomeMembership) {
  // When this membership file exists, starting without TLS must fail with status 1. The regex
  // wants a 15-character prefix of digits, colons and dots before the message.
  WriteFile(home_.path() + "/Library/Application Support/KivRemote/home-agent.json", "{}");
  Ran ran = RunToEnd(kAgent, {"-debug-no-tls", "-port", std::to_string(FreePort())},
                     {{"HOME", home_.path()}});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, testing::ContainsRegex("[0-9:.]{15} Home network mode requires TLS.\n"));
  EXPECT_THAT(ran.err, Not(HasSubstr("[LISTEN]")));
}

TEST_F(Serving, UnloadableHomeMembershipEndsWithStatusOne) {
  // A membership file that is not JSON also ends the agent with status 1 before it listens.
  WriteFile(home_.path() + "/Library/Application Support/KivRemote/home-agent.json", "not json");
  Ran ran = RunToEnd(kAgent, {"-port", std::to_string(FreePort())}, {{"HOME", home_.path()}});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("invalid saved home group membership"));
  EXPECT_THAT(ran.err, Not(HasSubstr("[LISTEN]")));
}

TEST_F(Serving, PlaintextServesWithoutKivID) {
  WriteSettings(home_.path(), false);
  // Without a membership file, plaintext serving is allowed, and the listen line shows an empty
  // KivID.
  Start({"-debug-no-tls"});
  EXPECT_THAT(agent_->Stderr(), HasSubstr("TLS1.3=false KivID= host="));
  EXPECT_EQ(StopWithSigterm(), 0);
}

}  // namespace
}  // namespace kiv::testagent
