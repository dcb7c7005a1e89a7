/*
 * Runs the agent's relay client against an in-process fake relay and checks that a viewer reaches
 * the session server through it. The fixture starts the agent on its own thread and then serves a
 * listener that merges loopback TCP with the agent's relay listener. Each test has the fake relay
 * send an "open" message on the agent's control login, picks up the data connections the agent
 * dials back, and runs a TLS viewer inside them. Admission is checked twice: the agent's Admit
 * hook checks the announced certificate before it dials, and the server's AuthenticatePeer hook
 * compares the certificate presented over TLS with the announced key.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "relay/agent.h"
#include "relay/agent_run.h"
#include "relay/ai_grant.h"
#include "relay/fake_relay.h"
#include "relay/viewer_trust.h"
#include "transport/identity.h"
#include "transport/merged_listener.h"
#include "transport/relay_probe.h"
#include "transport/server.h"
#include "viewer/viewer.h"

namespace kiv::relay {
namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using relaytest::FakeRelay;
using relaytest::RelayConn;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

constexpr std::string_view kEmail = "ann@example.com";
// The relay session ID that the open message announces; the tests expect it back in each data
// connection's hello and as the session's RelaySession.
const std::string kSession = std::string(43, 'S');

// The relay group: its CA and a viewer certificate it issued.
struct RelayGroup {
  // The single root that Verify trusts, so any certificate this CA issues passes as a member of
  // the group.
  net::TestCa ca = net::TestCa::Root("relay group").value();
  net::TlsCertificate viewer;

  RelayGroup() {
    net::CertOptions options;
    options.commonName = "ann";
    options.emails = {std::string(kEmail)};
    options.extKeyUsage = {std::string(net::kOidClientAuth)};
    // Issued with kEmail and client-auth usage, which is what the first test expects to come back
    // as the session's ViewerEmail once AuthenticatePeer returns Verify's result.
    viewer = ca.Issue(options).value();
  }
  // Checks against this group's CA alone, with kEmail in both lists, at the current wall time; on
  // success the string result is what AuthenticatePeer hands back to the server.
  base::Result<std::string> Verify(const net::Certificate& cert) const {
    return VerifyViewer(cert, {ca.cert}, {std::string(kEmail)}, {std::string(kEmail)}, base::WallNow());
  }
};

// The agent's relay client logged in to the fake relay, and the session
// server serving the merged LAN and relay listener with the hooks the relay
// mode sets.
class RelayedSessionTest : public ::testing::Test {
 protected:
  // The agent is started before any test runs, so its login to the fake relay is under way when a
  // test waits for NextLogin.
  RelayedSessionTest() {
    agentCert = net::SelfSigned({}).value();
    AgentConfig config;
    config.Endpoint = relay.endpoint();
    config.Identity = IdentityOf(agentCert).value();
    config.Name = "mac";
    config.Admit = [this](const Open& req) -> base::Error {
      auto cert = net::Certificate::FromDer(req.Certificate);
      // A certificate that does not parse, or whose key is not the announced viewer key, is
      // refused before the group is consulted; otherwise Verify's error decides, empty meaning
      // admit.
      if (!cert.ok() || cert->PublicKeyFingerprint() != req.Viewer) return ErrNotTrusted();
      return group.Verify(*cert).error();
    };
    agent = std::make_unique<Agent>(std::move(config));
    // The destructor cancels this context to end agent->Run and let the running thread be joined.
    std::tie(agentCtx, stopAgent) = base::WithCancel(base::Context::Background());
    running = std::thread([this] { agent->Run(agentCtx); });

    server.TLS = net::TlsServerConfig{agentCert, {transport::SessionProtocol(), std::string(transport::kUpdateProtocol)},
                                      net::ClientAuth::kRequire};
    server.MaxSessions = 4;
    server.Still = true;
    server.Hello.Hostname = "mac";
    server.Hello.Codecs = {proto::Codec::H264};
    server.AuthenticatePeer = [this](const base::Context&, const transport::PeerIdentity& id)
        -> base::Result<std::string> {
      std::optional<std::string> announced = transport::Relayed(*id.Conn);
      // A relayed connection carries the key the relay announced; a TLS certificate with a
      // different key is refused here even when the group would accept it, which is the path the
      // second test takes.
      if (announced && *announced != id.Fingerprint) return base::Error("relayed peer is not the announced key");
      return group.Verify(id.Certificate);
    };
    server.RenewAI = [this](const base::Context& ctx, const net::Certificate& cert, const AIGrant& grant, bool direct) {
      return agent->RenewAIGrant(ctx, cert, grant, direct);
    };
    // Consent always grants, so the control channel gets status 3 while waiting and then
    // "Accepted".
    server.Consent = [](const base::Context&, const std::shared_ptr<transport::Session>&) { return base::Error(); };
  }

  ~RelayedSessionTest() override {
    // The server thread serves the agent's relay listener, so it is cancelled and joined before
    // the agent is stopped.
    if (serving.joinable()) {
      stopServer();
      serving.join();
    }
    stopAgent();
    running.join();
  }

  void Serve(transport::SessionHandler handler) {
    // Port 0 lets the system pick a free port.
    lan = net::ListenTcp("127.0.0.1:0").value();
    merged = transport::Listeners({lan, std::shared_ptr<net::Listener>(agent->Listener())});
    std::tie(serverCtx, stopServer) = base::WithCancel(base::Context::Background());
    serving = std::thread([this, handler] { served = server.Serve(serverCtx, *merged, handler); });
  }

  // A viewer's TLS channel inside a relayed data connection.
  std::unique_ptr<Viewer> Join(RelayConn& data) {
    testviewer::Options options;
    options.certificate = group.viewer;
    auto viewer = Viewer::Over(data.Join(), options);
    EXPECT_TRUE(viewer.ok()) << viewer.error().Text();
    // A failed join is already recorded by EXPECT_TRUE; callers guard the nullptr with
    // ASSERT_TRUE.
    return viewer.ok() ? std::move(*viewer) : nullptr;
  }

  FakeRelay relay;
  RelayGroup group;
  net::TlsCertificate agentCert;
  std::unique_ptr<Agent> agent;
  base::Context agentCtx;
  base::CancelFunc stopAgent;
  std::thread running;

  transport::Server server;
  std::shared_ptr<net::TcpListener> lan;
  std::unique_ptr<net::Listener> merged;
  base::Context serverCtx;
  base::CancelFunc stopServer;
  std::thread serving;
  base::Error served;
};

TEST_F(RelayedSessionTest, ViewerPairsThroughTheRelayAndItsSyncChannelJoins) {
  base::Queue<std::shared_ptr<transport::Session>> sessions(1);
  base::Queue<std::string> syncResult(1);
  Serve([&](const std::shared_ptr<transport::Session>& session) {
    static_cast<void>(sessions.Push(session->Context, std::shared_ptr<transport::Session>(session)));
    // The sync expectation for attempt 1 is registered before AcceptRelaySync asks for the
    // channel, so the sync data connection never arrives ahead of what the session waits for.
    std::shared_ptr<transport::SyncQueue> queue = session->ExpectSyncContext(session->Context, 1);
    if (base::Error err = session->AcceptRelaySync(session->Context, 1)) {
      static_cast<void>(syncResult.Push(session->Context, std::string(err.Text())));
      return;
    }
    // Bounds the wait for the sync peer to 10 seconds so a missing channel fails the test rather
    // than hanging the handler.
    auto [waitCtx, cancel] = base::WithTimeout(session->Context, base::SystemClock(), 10s);
    auto peer = queue->Pop(waitCtx);
    cancel();
    std::string result = peer.ok() ? "joined" : peer.error().Text();
    // Send returns an error on failure, so a non-empty result turns "joined" into "send failed".
    if (peer.ok() && (*peer)->Send(proto::Status{0, "sync works"})) result = "send failed";
    static_cast<void>(syncResult.Push(session->Context, result));
    // Keeps the handler running until the session's context ends, which the end of the test waits
    // for.
    static_cast<void>(session->Context.WaitDone());
  });
  std::shared_ptr<RelayConn> control = relay.NextLogin(5s);
  ASSERT_TRUE(control);
  const std::string viewerKey = group.viewer.Leaf().PublicKeyFingerprint();
  ASSERT_FALSE(control->SendText(R"({"type":"open","session":")" + kSession + R"(","viewer":")" + viewerKey +
                                 R"(","certificate":")" + net::Base64Encode(group.viewer.Leaf().Der()) +
                                 R"(","group_id":"group-1"})"));
  std::shared_ptr<RelayConn> videoData = relay.NextData(5s);
  std::shared_ptr<RelayConn> controlData = relay.NextData(5s);
  ASSERT_TRUE(videoData && controlData);
  // The agent dials the video and control data connections in no fixed order, so they are sorted
  // by the channel named in their hello.
  if (videoData->HelloValue("channel") != "video") std::swap(videoData, controlData);
  EXPECT_EQ(videoData->HelloValue("session"), kSession);
  EXPECT_EQ(controlData->HelloValue("channel"), "control");

  std::unique_ptr<Viewer> video = Join(*videoData);
  ASSERT_TRUE(video);
  ASSERT_FALSE(video->Send(ScreenHello(IDOf(1), ChannelRole::Video)));
  proto::Hello agentHello;
  EXPECT_EQ(video->ReadAnswer(&agentHello).value(), (proto::Status{0, "Accepted"}));
  EXPECT_EQ(agentHello.Hostname, "mac");
  std::unique_ptr<Viewer> controlChannel = Join(*controlData);
  ASSERT_TRUE(controlChannel);
  ASSERT_FALSE(controlChannel->Send(ScreenHello(IDOf(1), ChannelRole::Control)));
  // Status 3 is the wait for consent; the Consent hook then grants and "Accepted" follows.
  EXPECT_EQ(controlChannel->ReadAnswer().value(), (proto::Status{3, "Waiting for permission on the remote computer"}));
  EXPECT_EQ(controlChannel->ReadStatus().value(), (proto::Status{0, "Accepted"}));

  auto session = sessions.Pop(base::Context::Background());
  ASSERT_TRUE(session.ok());
  // Both channels report the announced viewer key as their relayed peer.
  EXPECT_EQ(transport::Relayed(*(*session)->Video->Conn), std::optional<std::string>(viewerKey));
  EXPECT_EQ(transport::Relayed(*(*session)->Control->Conn), std::optional<std::string>(viewerKey));
  EXPECT_EQ((*session)->RelaySession(), kSession);
  EXPECT_EQ((*session)->ViewerEmail, kEmail);
  EXPECT_EQ((*session)->ViewerFingerprint, viewerKey);
  EXPECT_TRUE((*session)->Authenticated);
  EXPECT_EQ((*session)->Video->Conn->RemoteAddr(), "via 127.0.0.1");

  // The sync data connection appears only after AcceptRelaySync has asked the relay for it, with
  // the attempt number the expectation was registered under.
  std::shared_ptr<RelayConn> syncData = relay.NextData(5s);
  ASSERT_TRUE(syncData);
  EXPECT_EQ(syncData->HelloValue("channel"), "sync");
  EXPECT_EQ(syncData->HelloValue("attempt"), "1");
  EXPECT_EQ(syncData->HelloValue("session"), kSession);
  std::unique_ptr<Viewer> sync = Join(*syncData);
  ASSERT_TRUE(sync);
  ASSERT_FALSE(sync->Send(ScreenHello(IDOf(1), ChannelRole::Sync)));
  EXPECT_EQ(sync->ReadAnswer().value(), (proto::Status{0, "Accepted"}));
  EXPECT_EQ(syncResult.Pop(base::Context::Background()).value(), "joined");
  EXPECT_EQ(sync->ReadStatus().value(), (proto::Status{0, "sync works"}));

  // The viewer hanging up its video channel reaches the session as the end
  // of the stream.
  ASSERT_FALSE(video->Close());
  // Closing the video channel cancels the session's context, and the control channel is closed
  // with it.
  EXPECT_TRUE((*session)->Context.WaitDone().Is(base::ErrCanceled()));
  EXPECT_TRUE(controlChannel->ClosedWithin(5s));
}

// The announced certificate is the group's own viewer, so the agent's Admit hook passes; the
// refusal has to come from the server comparing the TLS certificate's key with the announced one.
TEST_F(RelayedSessionTest, AViewerPresentingAnotherKeyThanAnnouncedIsRefused) {
  Serve([](const std::shared_ptr<transport::Session>& session) { static_cast<void>(session->Context.WaitDone()); });
  std::shared_ptr<RelayConn> control = relay.NextLogin(5s);
  ASSERT_TRUE(control);
  // The relay announces the group's viewer; someone else's certificate of the
  // same group arrives inside the data connection.
  ASSERT_FALSE(control->SendText(R"({"type":"open","session":")" + kSession + R"(","viewer":")" +
                                 group.viewer.Leaf().PublicKeyFingerprint() + R"(","certificate":")" +
                                 net::Base64Encode(group.viewer.Leaf().Der()) + R"(","group_id":"group-1"})"));
  std::shared_ptr<RelayConn> videoData = relay.NextData(5s);
  std::shared_ptr<RelayConn> controlData = relay.NextData(5s);
  ASSERT_TRUE(videoData && controlData);
  if (videoData->HelloValue("channel") != "video") std::swap(videoData, controlData);
  net::CertOptions other;
  other.commonName = "ann";
  other.emails = {std::string(kEmail)};
  other.extKeyUsage = {std::string(net::kOidClientAuth)};
  testviewer::Options options;
  // A second certificate from the same CA with the same name and email, but a new key.
  options.certificate = group.ca.Issue(other).value();
  auto video = Viewer::Over(videoData->Join(), options);
  ASSERT_TRUE(video.ok()) << video.error().Text();
  ASSERT_FALSE((*video)->Send(ScreenHello(IDOf(2), ChannelRole::Video)));
  // The specific reason is not shown to the viewer; it gets the generic "Not authorised." with
  // code 2.
  EXPECT_EQ((*video)->ReadAnswer().value(), (proto::Status{2, "Not authorised."}));
}

}  // namespace
}  // namespace kiv::relay
