// Drophelp in process, as the person and the supporter see it: a temporary
// HOME, the fake relay named by the relay string, a test viewer whose
// channels come through the relay, and the person clicking in the headless
// window, whose main queue the test's thread runs.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drophelp_mode.h"
#include "agent/host.h"
#include "agent/permission_check.h"
#include "agent/test_session.h"
#include "agent_process.h"
#include "agentui/drophelp.h"
#include "agentui/drophelp_headless_linux.h"
#include "agentui/drophelp_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "base/clock.h"
#include "base/log.h"
#include "net/crypto.h"
#include "net/test_certs.h"
#include "proto/message.h"
#include "relay/fake_relay.h"
#include "sim/input_events.h"
#include "sim/main_queue.h"
#include "sim/person.h"
#include "sim/state.h"
#include "transport/identity.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using agent::testing::ViewerChannel;
using agentui::headless::DrophelpRecord;
using agentui::headless::DrophelpRecords;
using relaytest::FakeRelay;
using relaytest::RelayConn;
using testing::HasSubstr;
using testing::Not;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

// The viewer certificate's email and the relay's only member, so the relay admits this viewer.
const std::string kAnn = "ann@example.com";
// Sent as the "enroll" Hello value at every login and checked never to appear in drophelp.log.
const std::string kToken = "group-token-9d3e";
// The session named in the relay's open message; relay end messages that name it end this session,
// while other names are ignored.
const std::string kSession = std::string(43, 'S');


// Polls every 10 ms until timeout: each turn drains the main queue so posted window updates land,
// then tests only the newest record, so an older record that matched no longer counts.
std::optional<DrophelpRecord> WaitRecord(const std::function<bool(const DrophelpRecord&)>& pred,
                                         std::chrono::milliseconds timeout = 20s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    sim::MainQueue::Get().Drain();
    std::vector<DrophelpRecord> records = DrophelpRecords();
    if (!records.empty() && pred(records.back())) return records.back();
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The person clicks a control of the Drophelp window once it shows what
// the model last pushed.
void Click(const std::string& control) {
  // Draining before the click lets the window show the model's last push; draining after runs what
  // the click posted to the main queue.
  sim::MainQueue::Get().Drain();
  sim::person::Click("drophelp." + control);
  sim::MainQueue::Get().Drain();
}

// The person closing the window, which ends the Drophelp run.
void CloseTheWindow() {
  sim::MainQueue::Get().Drain();
  sim::person::Close(agentui::headless::kDrophelpWindow);
  sim::MainQueue::Get().Drain();
}

// A relayed viewer: both channels joined through the fake relay and read by
// tasks of their own.
struct RelayedViewer {
  std::unique_ptr<ViewerChannel> video;
  std::unique_ptr<ViewerChannel> control;
};

class DrophelpMode : public testing::Test {
 protected:
  // A test CA signs a client-auth certificate carrying kAnn; the relay trusts that CA, admits only
  // kAnn and hands out the Kiv ID the window must show.
  DrophelpMode() {
    ca_ = net::TestCa::Root("relay group").value();
    net::CertOptions options;
    options.commonName = "ann";
    options.emails = {kAnn};
    options.extKeyUsage = {std::string(net::kOidClientAuth)};
    viewerCert_ = ca_.Issue(options).value();
    relayOptions_.cas = {ca_.cert.Der()};
    relayOptions_.members = {kAnn};
    relayOptions_.kivID = "4c2-9e1";
    relay_ = std::make_unique<FakeRelay>(relayOptions_);
    // HOME is set for the whole process because Drophelp runs in this process, not in a child.
    setenv("HOME", home_.path().c_str(), 1);
    SetPermissions(true, true);
    agentui::ResetHeadless();
    EXPECT_EQ(kiv_dh_prepare(), 1);
    // Clears posted input so a later check sees only this test's events.
    sim::ClearPostedInputEvents();
  }
  // Points logging back at stderr and resets the simulator and headless window, so the next test
  // starts from defaults.
  ~DrophelpMode() override {
    // A test that stopped early leaves Drophelp running; its result's
    // destructor would wait for it without a bound.
    if (result_.valid()) {
      ADD_FAILURE() << "Drophelp still ran at the end of the test";
      CloseTheWindow();
      (void)Finish();
    }
    base::SetLogFd(2);
    sim::MainQueue::Get().Drain();
    agentui::ResetHeadless();
    sim::State::Get().Reset(sim::DefaultConfig());
    unsetenv("KIV_SIM");
  }

  // The simulated Mac's permissions, here and for the Accessibility check's
  // child process.
  void SetPermissions(bool screen, bool accessibility) {
    // The sim file serves the Accessibility check's child process through KIV_SIM, and the
    // in-process simulator is reset with the same values, so both agree.
    std::string sim = home_.path() + "/sim.json";
    WriteFile(sim, std::string(R"({"permissions": {"screen_recording": )") + (screen ? "true" : "false") +
                       R"(, "accessibility": )" + (accessibility ? "true" : "false") + "}}");
    setenv("KIV_SIM", sim.c_str(), 1);
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = true;
    config.ScreenRecording = screen;
    config.Accessibility = accessibility;
    sim::State::Get().Reset(config);
  }

  // The agent form ADDRESS#PIN!TOKEN; dropping "!TOKEN" gives a viewer's string, which Drophelp
  // refuses.
  std::string RelayString() {
    relay::Endpoint e = relay_->endpoint();
    return e.Address() + "#" + e.Pin + "!" + kToken;
  }

  // runDrophelp runs on its own thread so this thread can serve the main queue; run_ is a member
  // so it outlives the async call.
  void Start(const std::string& relayString, base::Clock* clock = &base::SystemClock()) {
    run_.relay = relayString;
    run_.clock = clock;
    result_ = std::async(std::launch::async, [this] { return agent::runDrophelp(run_); });
  }
  void Start() { Start(RelayString()); }

  // Ends Drophelp as closing the window does and waits for its result.
  base::Error CloseWindow() {
    CloseTheWindow();
    return Finish();
  }
  // Serves the main queue meanwhile, as the app's main thread would: ending
  // a session stops the overlay there. A Drophelp that has not ended within
  // limit is told to quit; one that ignores that too fails the test and ends
  // the binary, since the test could only hang waiting for it.
  base::Error Finish(std::chrono::seconds limit = 20s) {
    if (!Ended(limit)) {
      ADD_FAILURE() << "Drophelp did not end";
      agentui::DrophelpActionQueue().Push(1, 1);
      if (!Ended(limit)) {
        ADD_FAILURE() << "Drophelp did not end when told to quit either; ending the test binary\n" << Log();
        std::abort();
      }
    }
    // get() leaves result_ invalid, so the destructor does not try to finish it a second time.
    return result_.get();
  }

  // Whether Drophelp's run ended within limit, the main queue served meanwhile.
  bool Ended(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Waits in 10 ms slices and drains the main queue between them, since Drophelp's run may wait
    // on work posted there.
    while (result_.wait_for(10ms) != std::future_status::ready) {
      sim::MainQueue::Get().Drain();
      if (std::chrono::steady_clock::now() > until) return false;
    }
    return true;
  }

  // Drophelp's log file under the temporary HOME; tests check its contents and its mode.
  std::string Log() { return ReadFile(home_.path() + "/Library/Logs/KivRemote/drophelp.log"); }

  // The relay announces the viewer and joins its two data connections; the
  // viewer sends its Hellos.
  RelayedViewer Connect(const std::shared_ptr<RelayConn>& login) {
    const std::string key = viewerCert_.Leaf().PublicKeyFingerprint();
    // The relay's open message: session, viewer key fingerprint, base64 DER certificate and group;
    // SendText returns an error, so false means it was sent.
    EXPECT_FALSE(login->SendText(R"({"type":"open","session":")" + kSession + R"(","viewer":")" + key +
                                 R"(","certificate":")" + net::Base64Encode(viewerCert_.Leaf().Der()) +
                                 R"(","group_id":"group-1"})"));
    std::shared_ptr<RelayConn> videoData = relay_->NextData(10s);
    std::shared_ptr<RelayConn> controlData = relay_->NextData(10s);
    RelayedViewer v;
    if (!videoData || !controlData) {
      ADD_FAILURE() << "no data connections\n" << Log();
      return v;
    }
    // The relay's two data connections can arrive in either order; the Hello's channel value tells
    // which is video.
    if (videoData->HelloValue("channel") != "video") std::swap(videoData, controlData);
    // Kept so a test can close the relay side of both connections to simulate a hang-up.
    data_ = {videoData, controlData};
    testviewer::Options options;
    options.certificate = viewerCert_;
    auto video = Viewer::Over(videoData->Join(), options);
    auto control = Viewer::Over(controlData->Join(), options);
    if (!video.ok() || !control.ok()) {
      ADD_FAILURE() << "TLS through the relay failed";
      return v;
    }
    // The video channel first, so that the control channel completes the
    // pair and carries the wait for the person.
    EXPECT_FALSE((*video)->Send(ScreenHello(IDOf(1), proto::ChannelRole::Video)));
    v.video = std::make_unique<ViewerChannel>(std::move(*video));
    // The video channel is accepted at once; only the control channel waits for the person.
    EXPECT_EQ(v.video->Next<proto::Status>(10s), std::optional<proto::Status>(proto::Status{0, "Accepted"}));
    EXPECT_FALSE((*control)->Send(ScreenHello(IDOf(1), proto::ChannelRole::Control)));
    v.control = std::make_unique<ViewerChannel>(std::move(*control));
    return v;
  }

  // The question about the viewer as the window shows it; ends with no
  // question when none came.
  uint64_t Asked() {
    std::optional<DrophelpRecord> asked =
        WaitRecord([](const DrophelpRecord& r) { return r.Ask == "ann@example.com wants to connect"; });
    if (!asked) {
      ADD_FAILURE() << "no question\n" << Log();
      return 0;
    }
    EXPECT_EQ(asked->AskDetail, "viewer · from viewer-host");
    return asked->Request;
  }

  // Status 3, then the answer, on the control channel.
  std::optional<proto::Status> Answer(ViewerChannel& control) {
    std::optional<proto::Status> first = control.Next<proto::Status>(10s);
    if (first && first->Code == 3) return control.Next<proto::Status>(10s);
    return first;
  }

  TempDir home_;
  net::TestCa ca_;
  net::TlsCertificate viewerCert_;
  relaytest::FakeRelayOptions relayOptions_;
  std::unique_ptr<FakeRelay> relay_;
  agent::dropHelpRun run_;
  std::future<base::Error> result_;
  std::vector<std::shared_ptr<RelayConn>> data_;
};

// The status a viewer gets when the person admits it.
const proto::Status kAccepted{0, "Accepted"};

// Login carries the token, the window shows the relay's Kiv ID, and "view" admits the viewer
// view-only.
TEST_F(DrophelpMode, AllowViewThenControlInTheSessionBoxThenEndSession) {
  Start();
  std::shared_ptr<RelayConn> login = relay_->NextLogin(20s);
  ASSERT_TRUE(login) << Log();
  EXPECT_EQ(login->HelloValue("enroll"), kToken);
  EXPECT_TRUE(WaitRecord([](const DrophelpRecord& r) { return r.KivID == "4c2-9e1" && r.RelayConnected; }));

  RelayedViewer v = Connect(login);
  ASSERT_TRUE(v.control);
  ASSERT_NE(Asked(), 0u);
  Click("view");
  ASSERT_EQ(Answer(*v.control), std::optional<proto::Status>(kAccepted)) << Log();
  EXPECT_TRUE(v.video->Next<proto::VideoConfig>(10s)) << Log();
  std::optional<DrophelpRecord> shown =
      WaitRecord([](const DrophelpRecord& r) { return r.Session != 0 && r.Request == 0; });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Connected, "Connected: ann@example.com");
  EXPECT_TRUE(shown->ViewOnly);
  EXPECT_EQ(shown->Mode, "can see this Mac (no control)");

  // View only: input is refused and nothing reaches the Mac.
  ASSERT_FALSE(v.control->Send(proto::Key{0x41, 0, true, false}));
  std::optional<proto::InputStatus> refused = v.control->Next<proto::InputStatus>(10s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Blocked);
  ASSERT_FALSE(v.control->Send(proto::AdminRights{}));
  std::optional<proto::InputStatus> rights = v.control->Next<proto::InputStatus>(10s);
  ASSERT_TRUE(rights);
  EXPECT_TRUE(rights->Blocked);
  EXPECT_TRUE(sim::PostedInputEvents().empty());

  // "Allow control" in the session box: the same connection takes input.
  Click("grant");
  EXPECT_TRUE(WaitRecord([](const DrophelpRecord& r) { return r.Session != 0 && !r.ViewOnly; }));
  auto until = std::chrono::steady_clock::now() + 10s;
  // Granting control reaches the live session asynchronously, so key presses repeat until one is
  // posted or 10 s pass.
  while (sim::PostedInputEvents().empty() && std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(v.control->Send(proto::Key{0x41, 0, true, false}));
    ASSERT_FALSE(v.control->Send(proto::Key{0x41, 0, false, false}));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(sim::PostedInputEvents().empty()) << Log();
  ASSERT_FALSE(v.control->Send(proto::AdminRights{}));
  std::optional<proto::InputStatus> admin;
  // Skips input statuses until the one carrying the admin-rights text.
  while ((admin = v.control->Next<proto::InputStatus>(10s)) && admin->Text != agent::kDropHelpAdminRights) {
  }
  ASSERT_TRUE(admin) << Log();
  EXPECT_FALSE(admin->Blocked);

  // Ending the session sends status 2 on both channels and clears the window's session, while
  // Drophelp keeps running until the window closes.
  Click("endSession");
  const proto::Status ended{2, "The session was ended at the remote computer."};
  EXPECT_EQ(v.video->Next<proto::Status>(10s), std::optional<proto::Status>(ended));
  EXPECT_EQ(v.control->Next<proto::Status>(10s), std::optional<proto::Status>(ended));
  EXPECT_TRUE(WaitRecord([](const DrophelpRecord& r) { return r.Session == 0 && r.Connected.empty(); }));

  EXPECT_FALSE(CloseWindow());
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[DROPHELP] request from ann@example.com: answer=1 err=<nil>"));
  EXPECT_THAT(log, HasSubstr("[SESSION] connected ann@example.com view-only=true session=01010101"));
  EXPECT_THAT(log, HasSubstr("[DROPHELP] control allowed for ann@example.com"));
  EXPECT_THAT(log, HasSubstr("[DROPHELP] ending: the window was closed"));
  EXPECT_THAT(log, HasSubstr("[DROPHELP] ended: <nil>\n"));
  // The enrollment token never reaches the log.
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

// Deny answers status 2 and logs answer=0 with no error; a second viewer on the same login then
// hangs up while asked.
TEST_F(DrophelpMode, DenyRefusesAndAHangUpWithdrawsTheQuestion) {
  Start();
  std::shared_ptr<RelayConn> login = relay_->NextLogin(20s);
  ASSERT_TRUE(login) << Log();
  {
    RelayedViewer v = Connect(login);
    ASSERT_TRUE(v.control);
    ASSERT_NE(Asked(), 0u);
    Click("deny");
    EXPECT_EQ(Answer(*v.control), std::optional<proto::Status>(proto::Status{2, "Connection refused."}));
    EXPECT_TRUE(WaitRecord([](const DrophelpRecord& r) { return r.Request == 0; }));
  }
  EXPECT_THAT(Log(), HasSubstr("[DROPHELP] request from ann@example.com: answer=0 err=<nil>"));

  {
    RelayedViewer v = Connect(login);
    ASSERT_TRUE(v.control);
    uint64_t asked = Asked();
    ASSERT_NE(asked, 0u);
    v.control.reset();
    v.video.reset();
    // Closing the relay's data connections, not only the viewer's, is what reaches the agent as
    // the hang-up.
    for (auto& d : data_) d->Close();
    EXPECT_TRUE(WaitRecord([](const DrophelpRecord& r) { return r.Request == 0 && r.Ask.empty(); }));
  }
  EXPECT_FALSE(CloseWindow());
  // The regex needs a non-"<nil>" error after answer=0, which the withdrawn question logs.
  EXPECT_THAT(Log(), testing::ContainsRegex("request from ann@example.com: answer=0 err=[^<]"));
}

// With Accessibility missing, "control" still admits with control, asks macOS once more and opens
// the Accessibility pane in System Settings.
TEST_F(DrophelpMode, AllowControlWithAccessibilityMissingAsksAndAdmitsWithControl) {
  SetPermissions(true, false);
  Start();
  std::shared_ptr<RelayConn> login = relay_->NextLogin(20s);
  ASSERT_TRUE(login) << Log();
  RelayedViewer v = Connect(login);
  ASSERT_TRUE(v.control);
  const int prompts = sim::AccessPrompts();
  ASSERT_NE(Asked(), 0u);
  Click("control");
  ASSERT_EQ(Answer(*v.control), std::optional<proto::Status>(kAccepted)) << Log();
  EXPECT_GT(sim::AccessPrompts(), prompts);
  EXPECT_TRUE(WaitRecord([](const DrophelpRecord& r) { return r.Session != 0 && !r.ViewOnly && r.Accessibility == 0; }));
  std::vector<std::string> urls = agentui::headless::OpenedURLs();
  EXPECT_THAT(urls, testing::Contains("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
  EXPECT_FALSE(CloseWindow());
  EXPECT_THAT(Log(), HasSubstr("[PERMISSION] Accessibility not granted; Drophelp asks when control is allowed"));
  EXPECT_THAT(Log(), HasSubstr("[PERMISSION] control allowed but Accessibility is missing; asked macOS (granted now=false)"));
}

TEST_F(DrophelpMode, ARelayAdminEndOfTheLiveSessionTellsTheViewerAndTheWindow) {
  Start();
  std::shared_ptr<RelayConn> login = relay_->NextLogin(20s);
  ASSERT_TRUE(login) << Log();
  RelayedViewer v = Connect(login);
  ASSERT_TRUE(v.control);
  ASSERT_NE(Asked(), 0u);
  Click("control");
  ASSERT_EQ(Answer(*v.control), std::optional<proto::Status>(kAccepted)) << Log();
  ASSERT_TRUE(WaitRecord([](const DrophelpRecord& r) { return r.Session != 0; }));

  // An end naming another session changes nothing; only the one naming kSession ends the live
  // session on both channels.
  ASSERT_FALSE(login->SendText(R"({"type":"end","session":")" + std::string(43, 'U') + R"("})"));
  ASSERT_FALSE(login->SendText(R"({"type":"end","session":")" + kSession + R"("})"));
  const proto::Status ended{2, "Session ended by relay admin."};
  EXPECT_EQ(v.video->Next<proto::Status>(10s), std::optional<proto::Status>(ended));
  EXPECT_EQ(v.control->Next<proto::Status>(10s), std::optional<proto::Status>(ended));
  EXPECT_TRUE(WaitRecord([](const DrophelpRecord& r) { return r.State == "Session ended by relay admin."; }));
  EXPECT_FALSE(CloseWindow());
}

TEST_F(DrophelpMode, ARelayAdminEndWhileThePersonIsAskedWithdrawsTheQuestionAndRefuses) {
  Start();
  std::shared_ptr<RelayConn> login = relay_->NextLogin(20s);
  ASSERT_TRUE(login) << Log();
  RelayedViewer v = Connect(login);
  ASSERT_TRUE(v.control);
  ASSERT_NE(Asked(), 0u);

  // An end while the person is asked: the video channel gets the end status, the control channel
  // gets it as its answer, and no session is ever connected.
  ASSERT_FALSE(login->SendText(R"({"type":"end","session":")" + kSession + R"("})"));
  const proto::Status ended{2, "Session ended by relay admin."};
  EXPECT_EQ(v.video->Next<proto::Status>(10s), std::optional<proto::Status>(ended));
  EXPECT_EQ(Answer(*v.control), std::optional<proto::Status>(ended)) << Log();
  std::optional<DrophelpRecord> withdrawn = WaitRecord(
      [](const DrophelpRecord& r) { return r.Request == 0 && r.Ask.empty() && r.State == "Session ended by relay admin."; });
  ASSERT_TRUE(withdrawn) << Log();
  EXPECT_EQ(withdrawn->Session, 0u);
  EXPECT_FALSE(CloseWindow());
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[RELAY] ending session 01010101010101010101010101010101"));
  EXPECT_THAT(log, testing::ContainsRegex("request from ann@example.com: answer=0 err=[^<]"));
  EXPECT_THAT(log, Not(HasSubstr("[SESSION] connected")));
}

// The second login of a run still sends the token; a second run in the same HOME keeps the
// Drophelp Kiv ID, which differs from the agent's own.
TEST_F(DrophelpMode, TwoRunsKeepOneKivIDApartFromTheAgentsAndSendTheTokenAtEveryLogin) {
  Start();
  std::shared_ptr<RelayConn> first = relay_->NextLogin(20s);
  ASSERT_TRUE(first) << Log();
  first->Close();
  std::shared_ptr<RelayConn> again = relay_->NextLogin(20s);
  ASSERT_TRUE(again) << Log();
  EXPECT_EQ(again->HelloValue("enroll"), kToken);
  EXPECT_FALSE(CloseWindow());
  // One window model per process in the agent; here the next run needs the
  // action queue the last one closed.
  agentui::ResetHeadless();
  Start();
  ASSERT_TRUE(relay_->NextLogin(20s)) << Log();
  EXPECT_FALSE(CloseWindow());

  std::string log = Log();
  const std::string marker = "[DROPHELP] relay only; Kiv ID from the key ";
  size_t one = log.find(marker);
  size_t two = log.find(marker, one + 1);
  ASSERT_NE(two, std::string::npos) << log;
  // Seven characters, the xxx-xxx form of a Kiv ID.
  std::string id = log.substr(one + marker.size(), 7);
  EXPECT_EQ(log.substr(two + marker.size(), 7), id);
  auto agentTLS = transport::AgentTLS(agent::identityDirectory().value(), "mac");
  ASSERT_TRUE(agentTLS.ok());
  EXPECT_NE(transport::KivID(*agentTLS).value(), id);

  // Appended: both runs are in the one file, which only its owner reads.
  size_t starts = 0;
  for (size_t at = log.find("[DROPHELP] starting build="); at != std::string::npos;
       at = log.find("[DROPHELP] starting build=", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u);
  // Log file owner-only; log and Drophelp folders owner-only too.
  EXPECT_EQ(ModeOf(home_.path() + "/Library/Logs/KivRemote/drophelp.log") & 0777, 0600u);
  EXPECT_EQ(ModeOf(home_.path() + "/Library/Logs/KivRemote") & 0777, 0700u);
  EXPECT_EQ(ModeOf(home_.path() + "/Library/Application Support/KivRemote/Drophelp") & 0777, 0700u);
}

// A relay end with an empty session while waiting shows the closing sentence; with a fake clock, 4
// s is not yet enough to quit and 5 s is.
TEST_F(DrophelpMode, AnEndedWaitShowsTheClosingSentenceAndQuitsFiveSecondsLater) {
  base::FakeClock clock;
  Start(RelayString(), &clock);
  std::shared_ptr<RelayConn> login = relay_->NextLogin(20s);
  ASSERT_TRUE(login) << Log();
  ASSERT_FALSE(login->SendText(R"({"type":"end","session":""})"));
  EXPECT_TRUE(WaitRecord([](const DrophelpRecord& r) { return r.State == agent::kRelayAdminEndedWait; }));
  // The quit's timer and the permission watch's wait.
  clock.WaitForTimers(2);
  clock.Advance(4s);
  EXPECT_NE(result_.wait_for(200ms), std::future_status::ready);
  clock.Advance(1s);
  EXPECT_FALSE(Finish());
  EXPECT_THAT(Log(), HasSubstr("[DROPHELP] a relay admin ended the wait; quitting"));
}

// A string without "!TOKEN" fails the run, and the parse error is the log's last line.
TEST_F(DrophelpMode, AViewersStringEndsWithTheParseErrorAsTheLastLine) {
  relay::Endpoint e = relay_->endpoint();
  Start(e.Address() + "#" + e.Pin);
  base::Error err = Finish();
  ASSERT_TRUE(err);
  EXPECT_THAT(Log(), testing::EndsWith("[DROPHELP] ended: built-in relay string: this is a viewer's relay string; a "
                                       "computer needs the agent string of its group, HOST:4223#PIN!TOKEN\n"));
}

// A silent challenge keeps the login in progress; closing the window once the relay has the Hello
// must end the run within 4.5 s.
TEST_F(DrophelpMode, ClosingTheWindowDuringTheLoginEndsWithinAboutThreeSeconds) {
  relayOptions_.challenge = relaytest::Challenge::kSilent;
  relay_->SetOptions(relayOptions_);
  Start();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (relay_->Hellos().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(relay_->Hellos().empty()) << Log();
  auto closed = std::chrono::steady_clock::now();
  CloseTheWindow();
  EXPECT_FALSE(Finish(6s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 4500ms);
  EXPECT_THAT(Log(), HasSubstr("[DROPHELP] ending: the window was closed"));
}

}  // namespace
}  // namespace kiv::testagent

// The agent's Accessibility gate checks in a child process of this program,
// which answers as the agent does.
int main(int argc, char** argv) {
  // When the sole argument is the permission-check flag, the binary answers as the agent's child
  // process and skips the tests.
  if (argc == 2 && std::string(argv[1]) == kiv::agent::kPermissionCheckArg) {
    kiv::agent::runPermissionCheck();
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
