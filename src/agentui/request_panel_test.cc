// The connection-request panel as the person at the Mac sees it: a session
// server on loopback TLS asks through the panel, and the test viewer waits
// for the answer.
#include "agentui/request_panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agentui/headless_test_util.h"
#include "base/log.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "sim/person.h"
#include "transport/identity.h"
#include "transport/server.h"
#include "viewer/viewer.h"

namespace kiv::agentui {
namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using sim::MainQueue;
using sim::Scene;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

// Runs a real transport::Server on loopback with a self-signed certificate. Its Authorize hook
// goes through the same requests that the menu bar is shown over, so panel clicks and viewer
// connections meet in one Requests.
class RequestPanelTest : public HeadlessTest {
 protected:
  RequestPanelTest() {
    net::CertOptions cert;
    cert.commonName = "agent";
    server.TLS = net::TlsServerConfig{net::SelfSigned(cert).value(),
                                      {transport::SessionProtocol()},
                                      net::ClientAuth::kRequest};
    server.Hello.Hostname = "mac";
    server.Hello.Codecs = {proto::Codec::H264};
    server.Authorize = [this](const base::Context& hookCtx, const proto::Hello& hello,
                              const std::string& from, bool authenticated) {
      return requests->Authorize(hookCtx, hello, from, authenticated);
    };
    status.SetListening("abc-123", true);
    bar = ShowStatus(status, store, *requests, "Build 1", clock);
    // Port 0 lets the system pick a free port; address is built from the port actually bound.
    listener = net::ListenTcp("127.0.0.1:0").value();
    address = "127.0.0.1:" + std::to_string(listener->Port());
    serving = std::thread([this] {
      (void)server.Serve(ctx.first, *listener, [](const std::shared_ptr<transport::Session>& s) {
        (void)s->Context.WaitDone();
      });
    });
  }
  ~RequestPanelTest() override {
    // Cancelling first makes Serve return, so the serving thread can be joined before the bar
    // goes.
    ctx.second();
    serving.join();
    bar.reset();
  }

  // Connects a viewer's two channels; the control channel then waits for
  // the person's answer.
  void Connect(uint8_t n) {
    video = Viewer::Dial(address).value();
    ASSERT_FALSE(video->Send(ScreenHello(IDOf(n), ChannelRole::Video)));
    proto::Status first = video->ReadAnswer().value();
    ASSERT_EQ(first.Code, 0) << first.Text;
    control = Viewer::Dial(address).value();
    ASSERT_FALSE(control->Send(ScreenHello(IDOf(n), ChannelRole::Control)));
    // The video channel is answered with code 0 at once. The control channel's first answer is
    // code 3, and its final status arrives later through ReadStatus.
    ASSERT_EQ(control->ReadAnswer().value().Code, 3);
  }

  static std::optional<sim::AppWindow> Panel() { return Scene::Get().FindWindow("request"); }
  static std::string Text(const std::string& id) { return Panel()->Find(id)->Text; }

  bool WaitShown(const std::string& countdown) {
    // show only posts to the main queue, so the queue is drained until the panel is visible with
    // the expected countdown text.
    return DrainUntil([&] {
      std::optional<sim::AppWindow> p = Panel();
      return p && p->Visible && p->Find("request.countdown")->Text == countdown;
    });
  }

  base::LogCapture logs;
  Status status{clock, "1.0"};
  macsettings::Store store{"", macsettings::Settings{}};
  std::unique_ptr<Requests> requests = MenuBarRequests([] { return true; }, clock);
  std::unique_ptr<MenuBar> bar;
  transport::Server server;
  std::unique_ptr<net::TcpListener> listener;
  std::string address;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::thread serving;
  std::unique_ptr<Viewer> video, control;
};

TEST_F(RequestPanelTest, AllowLetsTheViewerIn) {
  ASSERT_NO_FATAL_FAILURE(Connect(1));
  // 30 seconds is the time-out that MenuBarRequests leaves at its RequestsConfig default.
  ASSERT_TRUE(WaitShown("Automatically refusing in 30 seconds."));
  std::optional<sim::AppWindow> panel = Panel();
  EXPECT_EQ(panel->Title, "Kiv Remote — Connection request");
  EXPECT_EQ(Text("request.viewer"), "viewer · viewer-host");
  EXPECT_EQ(Text("request.address"), video->Conn().LocalAddr());
  EXPECT_EQ(Text("request.question"), "Allow viewing and control of this computer?");
  // 480 and 319.5 are half of the visible frame's width and height left over once the 480 by 236
  // panel is taken away.
  EXPECT_EQ(panel->Frame, (sim::Rect{480, 319.5, 480, 236})) << "centred on the visible frame";
  EXPECT_EQ(Scene::Get().KeyWindow(), "request");
  std::vector<std::string> events = Scene::Get().Events();
  // The panel became key without any activate event, so the person's application keeps focus.
  EXPECT_EQ(std::count(events.begin(), events.end(), "activate"), 0);

  sim::person::Click("request.allow");
  // Draining runs the click's action before the verdict is read.
  MainQueue::Get().Drain();
  base::Result<proto::Status> verdict = control->ReadStatus();
  ASSERT_TRUE(verdict.ok()) << verdict.error().Text();
  EXPECT_EQ(verdict->Code, 0);
  // Not by the panel's own hand: the hide follows the prompt's end.
  EXPECT_TRUE(DrainUntil([] { return !Panel()->Visible; }));
  EXPECT_TRUE(logs.WaitFor("(Allow clicked)", 5s));
}

TEST_F(RequestPanelTest, DisallowRefusesTheViewer) {
  ASSERT_NO_FATAL_FAILURE(Connect(2));
  ASSERT_TRUE(WaitShown("Automatically refusing in 30 seconds."));
  sim::person::Click("request.disallow");
  // Requests keeps the first answer to a prompt, so this Allow changes nothing.
  sim::person::Click("request.allow");  // a second answer does not count
  MainQueue::Get().Drain();
  base::Result<proto::Status> verdict = control->ReadStatus();
  ASSERT_TRUE(verdict.ok()) << verdict.error().Text();
  EXPECT_EQ(*verdict, (proto::Status{2, "Connection refused."}));
  EXPECT_TRUE(DrainUntil([] { return !Panel()->Visible; }));
}

TEST_F(RequestPanelTest, AHangUpHidesThePanel) {
  ASSERT_NO_FATAL_FAILURE(Connect(3));
  ASSERT_TRUE(WaitShown("Automatically refusing in 30 seconds."));
  // Closing the video channel is enough to end the prompt; the panel hides and gives up the key
  // window.
  ASSERT_FALSE(video->Close());
  EXPECT_TRUE(DrainUntil([] { return !Panel()->Visible; }));
  EXPECT_EQ(Scene::Get().KeyWindow(), "");
}

TEST_F(RequestPanelTest, ReturnAllowsOnlyOnceThePanelHasShownForASecond) {
  ASSERT_NO_FATAL_FAILURE(Connect(4));
  ASSERT_TRUE(WaitShown("Automatically refusing in 30 seconds."));
  sim::person::PressReturn();
  // This Return comes within the panel's first second, so answer drops it: no menu action is
  // queued and the control channel stays silent.
  MainQueue::Get().Drain();
  EXPECT_EQ(MenuActions().Count(), 0);
  EXPECT_FALSE(control->Read(300ms).ok()) << "an early Return must not answer";

  // Both timers must be armed before the clock moves, or the advance could pass before the
  // countdown ticker exists.
  clock.WaitForTimers(2);  // the prompt's time-out and its countdown
  clock.Advance(1s);
  ASSERT_TRUE(WaitShown("Automatically refusing in 29 seconds."));
  // A second has now passed since the first show, and the refresh at 29 did not reset shownAt, so
  // this Return allows.
  sim::person::PressReturn();
  MainQueue::Get().Drain();
  base::Result<proto::Status> verdict = control->ReadStatus();
  ASSERT_TRUE(verdict.ok()) << verdict.error().Text();
  EXPECT_EQ(verdict->Code, 0);
}

}  // namespace
}  // namespace kiv::agentui
