/*
 * Exercises the session server: pairing video and control channels into a session, consent,
 * session and handshake limits, pairing timeouts, Hello and protocol checks, update connections,
 * sync channels, relayed connections and the text of each refusal. ServerTest serves one loopback
 * listener on its own thread with a handler that records every session and blocks until its
 * context ends, so a session holds its slot while it lives. RelayedTest serves a merged listener
 * whose relay half accepts connections the test hands in, and ShapedTest hands in connections
 * whose deadlines and Close can be made to fail or stall. Hooks are set on server before Start;
 * Stop cancels, joins and expects Serve to return no error.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/wait.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "relay/viewer_trust.h"
#include "transport/identity.h"
#include "transport/merged_listener.h"
#include "transport/pairer.h"
#include "transport/relay_probe.h"
#include "transport/server.h"
#include "viewer/viewer.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using testviewer::IDOf;
using testviewer::Options;
using testviewer::ScreenHello;
using testviewer::Viewer;

// Polls done until it holds; false only when it never does (the minute
// guards against a hang, not against a slow machine).
bool Eventually(const std::function<bool()>& done) {
  // Polls every 10 ms; a condition that never holds returns false after a minute.
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Matched as a whole line, so its wording and protocol number must stay in step with the server's
// log.
const std::string kProtocolLine = "[PROTOCOL] Please update Kiv Remote on both computers to protocol 48.";

net::CertOptions Named(const std::string& name, std::string_view usage = "") {
  net::CertOptions options;
  options.commonName = name;
  // An empty usage leaves extKeyUsage unset rather than setting an empty list.
  if (!usage.empty()) options.extKeyUsage = {std::string(usage)};
  return options;
}

// SecondChannelRefusalsLeaveTheFirstWaiting relies on two calls giving two different viewer
// identities.
net::TlsCertificate Cert(const std::string& name) { return net::SelfSigned(Named(name)).value(); }

// A certificate carrying the AI grant extension.
net::TlsCertificate AICert() {
  net::CertOptions options;
  options.commonName = "ai";
  // EveryRefusalText expects a certificate with this extension to be handled as an AI account.
  options.extensions.push_back({std::string(relay::kAIGrantOID), false, {0x05, 0x00}});
  return net::SelfSigned(options).value();
}

Options WithCert(net::TlsCertificate cert) {
  Options options;
  options.certificate = std::move(cert);
  return options;
}

// A home group whose roots are one test CA.
class TestHomeGroup final : public HomeGroupIdentity {
 public:
  TestHomeGroup() : ca_(net::TestCa::Root("home").value()) {
    // The agent's own certificate comes from the same CA as the members, with server-auth usage,
    // so a member's verifyAgent sees a leaf of this group.
    agent_ = ca_.Issue(Named("agent", net::kOidServerAuth)).value();
  }
  const net::TlsCertificate& Certificate() const override { return agent_; }
  // A certificate passes only if it chains to this CA with client-auth purpose at the given time;
  // an empty error means a member.
  base::Error Verify(const net::Certificate& cert, net::WallTime time) const override {
    net::VerifyOptions options;
    options.roots.Add(ca_.cert);
    options.time = time;
    options.purpose = net::Purpose::kClientAuth;
    return net::Verify(cert, options).error();
  }
  net::TlsCertificate Member() const {
    return ca_.Issue(Named("member", net::kOidClientAuth)).value();
  }

 private:
  net::TestCa ca_;
  net::TlsCertificate agent_;
};

// A session server on loopback, serving until the test ends. Sessions that
// reach the handler are recorded and held until they end.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    server.TLS = net::TlsServerConfig{Cert("agent"), {SessionProtocol(), std::string(kUpdateProtocol)},
                                      net::ClientAuth::kRequest};
    server.MaxSessions = 4;
    server.Hello.Hostname = "mac";
    server.Hello.Username = "person";
    server.Hello.Codecs = {proto::Codec::H264, proto::Codec::HEVC};
    // These Hello fields are echoed to the viewer in the agent's answer, as PairingWithConsent
    // checks.
    server.Hello.KivID = "abc-123";
    // Records the session first and then blocks until its context ends, so WaitHandled counts
    // sessions that are still running.
    handler = [this](const std::shared_ptr<Session>& session) {
      {
        std::lock_guard lock(mu);
        handled.push_back(session);
      }
      handledCount.fetch_add(1);
      (void)session->Context.WaitDone();
    };
  }

  ~ServerTest() override { Stop(); }

  // Ends the server run; hooks that use a test's locals are done after it.
  void Stop() {
    // Returns at once when no run is going, so tests may call it early and the destructor may call
    // it again.
    if (!serving.joinable()) return;
    cancel();
    serving.join();
    // A clean shutdown returns an empty error from Serve.
    EXPECT_FALSE(served) << served.Text();
  }

  void Start() {
    // A fresh listener on a free port for each run, so tests that loop can call Start again after
    // joining.
    listener = net::ListenTcp("127.0.0.1:0").value();
    address = "127.0.0.1:" + std::to_string(listener->Port());
    auto [c, cancelFn] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel = cancelFn;
    serving = std::thread([this] { served = server.Serve(ctx, *listener, handler); });
  }

  std::unique_ptr<Viewer> Dial(const Options& options = {}) {
    base::Result<std::unique_ptr<Viewer>> viewer = Viewer::Dial(address, options);
    EXPECT_TRUE(viewer.ok()) << viewer.error().Text();
    return viewer.ok() ? std::move(*viewer) : nullptr;
  }

  // Opens a channel, sends hello and returns the first answer.
  proto::Status Channel(std::unique_ptr<Viewer>& viewer, const proto::Hello& hello, const Options& options = {},
                        proto::Hello* agentHello = nullptr) {
    viewer = Dial(options);
    // Code 255 marks a failure on the test's side, so a comparison with the expected status fails
    // with a message instead of dereferencing nullptr.
    if (!viewer) return {255, "no connection"};
    EXPECT_FALSE(viewer->Send(hello));
    base::Result<proto::Status> status = viewer->ReadAnswer(agentHello);
    EXPECT_TRUE(status.ok()) << status.error().Text();
    return status.ok() ? *status : proto::Status{255, status.error().Text()};
  }

  bool WaitHandled(int n) {
    // At least n, not exactly n, so a late extra session does not make the wait fail.
    return Eventually([&] { return handledCount.load() >= n; });
  }

  std::shared_ptr<Session> Handled(size_t i) {
    std::lock_guard lock(mu);
    // nullptr when fewer than i + 1 sessions have been handled.
    return i < handled.size() ? handled[i] : nullptr;
  }

  Server server;
  SessionHandler handler;
  std::unique_ptr<net::TcpListener> listener;
  std::string address;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread serving;
  base::Error served;
  // Guards handled; handledCount is atomic so it can be polled without the lock.
  std::mutex mu;
  std::vector<std::shared_ptr<Session>> handled;
  std::atomic<int> handledCount{0};
};

TEST_F(ServerTest, PairingWithConsent) {
  struct Case {
    bool allow;
    uint8_t code;
    std::string text;
  };
  for (const Case& c : {Case{true, 0, "Accepted"}, Case{false, 2, "Connection refused."}}) {
    SCOPED_TRACE(c.text);
    base::Queue<bool> decisions(1);
    std::mutex seenMu;
    proto::Hello seenHello;
    std::string seenAddress;
    bool seenAuthenticated = true;
    // The hooks capture this iteration's locals, so server is restored from this copy once the run
    // is over.
    Server base = server;
    server.Authorize = [&](const base::Context& hookCtx, const proto::Hello& hello, const std::string& addr,
                           bool authenticated) {
      {
        std::lock_guard lock(seenMu);
        seenHello = hello;
        seenAddress = addr;
        seenAuthenticated = authenticated;
      }
      // Blocks the pairing until the test pushes a decision; a cancelled hookCtx ends the wait
      // with an error, which is returned as a refusal.
      base::Result<bool> allow = decisions.Pop(hookCtx);
      if (!allow.ok()) return allow.error();
      return *allow ? base::Error() : base::Error("connection refused");
    };
    Start();

    std::unique_ptr<Viewer> video, control;
    proto::Hello agentHello;
    proto::Status first = Channel(video, ScreenHello(IDOf(1), ChannelRole::Video), {}, &agentHello);
    EXPECT_EQ(first, (proto::Status{0, "Accepted"}));
    EXPECT_EQ(agentHello.Role, ChannelRole::Video);
    EXPECT_EQ(agentHello.SessionID, IDOf(1));
    EXPECT_EQ(agentHello.Hostname, "mac");
    EXPECT_EQ(agentHello.KivID, "abc-123");
    // The first channel is accepted at once; the second completes the pair and waits on Authorize,
    // hence status 3.
    EXPECT_EQ(Channel(control, ScreenHello(IDOf(1), ChannelRole::Control)),
              (proto::Status{3, "Waiting for permission on the remote computer"}));
    bool allow = c.allow;
    ASSERT_FALSE(decisions.Push(base::Context::Background(), allow));
    base::Result<proto::Status> verdict = control->ReadStatus();
    ASSERT_TRUE(verdict.ok()) << verdict.error().Text();
    EXPECT_EQ(*verdict, (proto::Status{c.code, c.text}));
    {
      std::lock_guard lock(seenMu);
      EXPECT_EQ(seenHello.Username, "viewer");
      // The address handed to Authorize is the viewer's end as the server sees it, which is the
      // viewer connection's local address.
      EXPECT_EQ(seenAddress, video->Conn().LocalAddr());
      // No certificate was offered, so the hook is told the viewer is not authenticated.
      EXPECT_FALSE(seenAuthenticated);
    }
    if (c.allow) {
      ASSERT_TRUE(WaitHandled(1));
      std::shared_ptr<Session> session = Handled(0);
      ASSERT_TRUE(session);
      EXPECT_EQ(session->ID, IDOf(1));
      EXPECT_EQ(session->ClaimedName(), "viewer");
      EXPECT_FALSE(session->Context.Err());
    } else {
      // A refused pairing closes the control channel and never reaches the handler.
      EXPECT_TRUE(control->ClosedWithin(20s));
      EXPECT_EQ(handledCount.load(), 0);
    }
    // Ends the run before the next iteration replaces the locals the hook refers to, then clears
    // what the handler recorded.
    cancel();
    serving.join();
    EXPECT_FALSE(served);
    EXPECT_TRUE(video->ClosedWithin(20s));
    server = base;
    handledCount = 0;
    handled.clear();
  }
}

TEST_F(ServerTest, WithoutConsentBothChannelsAreAcceptedAndTheHandlerRunsAtOnce) {
  server.Authenticate = [](const base::Context&, const std::string& fingerprint) {
    // Accepts only 64-character fingerprints, the length the server passes for a key; with no
    // Authorize hook set, both channels are accepted without a consent wait.
    return fingerprint.size() == 64 ? base::Error() : base::Error("bad");
  };
  Start();
  std::unique_ptr<Viewer> video, control;
  const Options options = WithCert(Cert("viewer"));
  EXPECT_EQ(Channel(video, ScreenHello(IDOf(2), ChannelRole::Video), options).Code, 0);
  EXPECT_EQ(Channel(control, ScreenHello(IDOf(2), ChannelRole::Control), options), (proto::Status{0, "Accepted"}));
  ASSERT_TRUE(WaitHandled(1));
  std::shared_ptr<Session> session = Handled(0);
  ASSERT_TRUE(session);
  // The fingerprint is that of the viewer leaf's public key, not of the whole certificate.
  EXPECT_EQ(session->ViewerFingerprint, options.certificate->Leaf().PublicKeyFingerprint());
  EXPECT_TRUE(session->Authenticated);
  ASSERT_TRUE(session->Video && session->Control);
  // The handler owns working channels: a message goes through.
  ASSERT_FALSE(session->Control->Send(proto::Status{0, "ping"}));
  base::Result<proto::Status> got = control->ReadStatus();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Text, "ping");
  // Any task may end the session: both channels close.
  session->Close();
  session->Close();
  EXPECT_TRUE(video->ClosedWithin(20s));
  EXPECT_TRUE(control->ClosedWithin(20s));
}

TEST_F(ServerTest, FifthSessionIsBusyAndASessionsChannelIsStillExamined) {
  auto release = std::make_shared<base::Event>();
  // Wraps the recording handler so a session keeps its slot after its context ends, until release
  // is set.
  handler = [record = handler, release](const std::shared_ptr<Session>& session) {
    record(session);
    release->WaitSet();
  };
  server.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
    return base::Error();
  };
  Start();
  std::vector<std::unique_ptr<Viewer>> channels;
  for (uint8_t id = 1; id <= 4; ++id) {
    std::unique_ptr<Viewer> video, control;
    ASSERT_EQ(Channel(video, ScreenHello(IDOf(id), ChannelRole::Video)).Code, 0);
    // Authorize grants at once, so the control channel gets status 3 and then the grant, read on
    // the next line.
    ASSERT_EQ(Channel(control, ScreenHello(IDOf(id), ChannelRole::Control)).Code, 3);
    ASSERT_TRUE(control->ReadStatus().ok());
    channels.push_back(std::move(video));
    channels.push_back(std::move(control));
  }
  ASSERT_TRUE(WaitHandled(4));
  std::unique_ptr<Viewer> fifth;
  // With four sessions held, a new session ID is refused as busy with code 1 and its connection is
  // closed.
  EXPECT_EQ(Channel(fifth, ScreenHello(IDOf(5), ChannelRole::Video)),
            (proto::Status{1, "Agent is busy: all viewer slots are occupied"}));
  EXPECT_TRUE(fifth->ClosedWithin(20s));
  std::unique_ptr<Viewer> duplicate;
  // ID 3 belongs to a running session, so this channel is matched against it and refused as a
  // duplicate instead of being answered busy.
  EXPECT_EQ(Channel(duplicate, ScreenHello(IDOf(3), ChannelRole::Video)),
            (proto::Status{2, "Duplicate session channel"}));
  // A closed session keeps its slot until its handler has returned.
  std::shared_ptr<Session> first = Handled(0);
  ASSERT_TRUE(first);
  first->Close();
  std::unique_ptr<Viewer> stillBusy;
  // The closed session's handler is still blocked on release, so its slot is still taken and a new
  // ID is still busy.
  EXPECT_EQ(Channel(stillBusy, ScreenHello(IDOf(6), ChannelRole::Video)).Code, 1);
  release->Set();
  std::unique_ptr<Viewer> freed;
  // The slot is freed after the handler returns on the server's side, so the dial is retried until
  // it is accepted.
  ASSERT_TRUE(Eventually([&] { return Channel(freed, ScreenHello(IDOf(6), ChannelRole::Video)).Code == 0; }));
  ASSERT_TRUE(freed);
  // The accepted channel stays open, waiting for its partner.
  EXPECT_FALSE(freed->ClosedWithin(50ms));
}

TEST_F(ServerTest, ZeroSessionLimitAdmitsOne) {
  // A limit of zero behaves as a limit of one: the first session is accepted and the second is
  // busy.
  server.MaxSessions = 0;
  server.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
    return base::Error();
  };
  Start();
  std::unique_ptr<Viewer> a, b;
  EXPECT_EQ(Channel(a, ScreenHello(IDOf(1), ChannelRole::Video)).Code, 0);
  EXPECT_EQ(Channel(b, ScreenHello(IDOf(2), ChannelRole::Video)).Code, 1);
}

TEST_F(ServerTest, LoneChannelIsDroppedWhenItsPartnerIsLate) {
  base::FakeClock clock;
  server.Clock = &clock;
  server.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
    return base::Error();
  };
  Start();
  std::unique_ptr<Viewer> video;
  ASSERT_EQ(Channel(video, ScreenHello(IDOf(7), ChannelRole::Video)).Code, 0);
  // Waits until the server has armed its pairing timer; advancing before that would not reach the
  // timer and the channel would never be closed.
  clock.WaitForTimers(1);
  // 2999 ms is one millisecond short of the 3 s pairing wait, so the channel must still be open;
  // the next 1 ms reaches it.
  clock.Advance(2999ms);
  EXPECT_FALSE(video->ClosedWithin(100ms));
  clock.Advance(1ms);
  EXPECT_TRUE(video->ClosedWithin(20s));
  // The slot is free again: the same ID starts a new session.
  std::unique_ptr<Viewer> again;
  // A control channel alone with ID 7 is taken as the first channel of a new session, showing the
  // timed-out pair left nothing behind.
  EXPECT_EQ(Channel(again, ScreenHello(IDOf(7), ChannelRole::Control)).Code, 0);
}

TEST_F(ServerTest, SecondChannelRefusalsLeaveTheFirstWaiting) {
  base::FakeClock clock;
  server.Clock = &clock;
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  Start();
  const Options viewerA = WithCert(Cert("a"));
  std::unique_ptr<Viewer> video;
  ASSERT_EQ(Channel(video, ScreenHello(IDOf(8), ChannelRole::Video), viewerA).Code, 0);

  // Same session and certificate but another hostname, so the two Hellos no longer agree.
  proto::Hello otherHost = ScreenHello(IDOf(8), ChannelRole::Control);
  otherHost.Hostname = "elsewhere";
  struct Case {
    proto::Hello hello;
    Options options;
    std::string text;
  };
  const std::vector<Case> cases = {
      {otherHost, viewerA, "Session channel metadata differs"},
      {ScreenHello(IDOf(8), ChannelRole::Control), WithCert(Cert("b")), "Session viewer identities differ"},
      {ScreenHello(IDOf(8), ChannelRole::Video), viewerA, "Duplicate session channel"},
  };
  // Each refused second channel is closed with code 2, while the first channel of session 8 keeps
  // waiting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<Viewer> second;
    EXPECT_EQ(Channel(second, c.hello, c.options), (proto::Status{2, c.text}));
    EXPECT_TRUE(second->ClosedWithin(20s));
  }
  EXPECT_FALSE(video->ClosedWithin(50ms));
  // The refusals did not reset or cancel the pairing timer: 3 s after the first channel, it is
  // closed.
  clock.Advance(3s);
  EXPECT_TRUE(video->ClosedWithin(20s));
}

TEST_F(ServerTest, HelloChecksOfThePairer) {
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  Start();
  auto hello = [](auto change) {
    proto::Hello h = ScreenHello(IDOf(9), ChannelRole::Video);
    change(h);
    return h;
  };
  struct Case {
    proto::Hello hello;
    std::string text;
  };
  // A zero session ID or an empty codec list make the Hello invalid; AV1 alone shares no codec
  // with the server's H264 and HEVC.
  const std::vector<Case> cases = {
      {hello([](proto::Hello& h) { h.SessionID = IDOf(0); }), "Invalid session Hello"},
      {hello([](proto::Hello& h) { h.Codecs.clear(); }), "Invalid session Hello"},
      {hello([](proto::Hello& h) { h.Codecs = {proto::Codec::AV1}; }), "No common video codec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<Viewer> viewer;
    EXPECT_EQ(Channel(viewer, c.hello, WithCert(Cert("v"))), (proto::Status{2, c.text}));
  }
  // A shell session needs no common codec.
  std::unique_ptr<Viewer> shell;
  // The codec check applies only to sessions with video, so a shell session offering only AV1 is
  // accepted.
  EXPECT_EQ(Channel(shell,
                    hello([](proto::Hello& h) {
                      h.Kind = proto::SessionKind::Shell;
                      h.Codecs = {proto::Codec::AV1};
                    }),
                    WithCert(Cert("v")))
                .Code,
            0);
}

// Runs on the real clock: the connection, which never sends a Hello, should be closed after about
// three seconds, within the 2.5 to 4.5 s window.
TEST_F(ServerTest, SilentViewerIsClosedAtTheHandshakeDeadline) {
  server.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
    return base::Error();
  };
  Start();
  std::unique_ptr<Viewer> silent = Dial();
  ASSERT_TRUE(silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent->ClosedWithin(6s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, 2500ms);
  EXPECT_LT(waited, 4500ms);
}

TEST_F(ServerTest, ProtocolMismatches) {
  server.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
    return base::Error();
  };
  Start();
  {
    SCOPED_TRACE("older session protocol only");
    base::LogCapture log;
    Options options;
    // Offering only the older session protocol makes the TLS dial fail, and the server logs the
    // update hint.
    options.alpn = {"kiv-remote/47"};
    base::Result<std::unique_ptr<Viewer>> viewer = Viewer::Dial(address, options);
    EXPECT_FALSE(viewer.ok());
    EXPECT_TRUE(log.WaitFor(kProtocolLine, 20s));
  }
  {
    SCOPED_TRACE("no ALPN");
    base::LogCapture log;
    Options options;
    // Without ALPN the TLS handshake completes but the server closes the connection and logs the
    // same hint.
    options.alpn.clear();
    std::unique_ptr<Viewer> viewer = Dial(options);
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(viewer->ClosedWithin(20s));
    EXPECT_TRUE(log.WaitFor(kProtocolLine, 20s));
  }
}

TEST_F(ServerTest, FirstFramesThatEndTheConnection) {
  server.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
    return base::Error();
  };
  Start();
  const proto::Hello good = ScreenHello(IDOf(4), ChannelRole::Video);
  std::vector<uint8_t> version47 = testviewer::HelloFrameWithKind(good, 0);
  // Checks that the helper with kind 0 builds the same bytes as a plain Hello frame, so changing
  // byte 0 below alters only the version.
  ASSERT_EQ(version47, testviewer::Frame(proto::MsgType::Hello, proto::EncodePayload(good).value()));
  version47[0] = 47;
  // A Hello frame whose payload is 16385 zero bytes.
  std::vector<uint8_t> tooLong = testviewer::Frame(proto::MsgType::Hello, std::vector<uint8_t>(16385, 0));
  const std::vector<uint8_t> pingPayload = proto::EncodePayload(proto::Ping{1, 2}).value();
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    bool logged;
  };
  // Each malformed first frame ends the connection without an answer; only the wrong version byte
  // is logged with the update hint.
  const std::vector<Case> cases = {
      {"version byte 47", version47, true},
      {"declared length 16385", tooLong, false},
      {"Hello of kind 3", testviewer::HelloFrameWithKind(good, 3), false},
      {"not a Hello", testviewer::Frame(proto::MsgType::Ping, pingPayload), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    std::unique_ptr<Viewer> viewer = Dial();
    ASSERT_TRUE(viewer);
    ASSERT_FALSE(viewer->SendRaw(c.frame));
    base::Result<proto::Message> answer = viewer->Read(2s);
    EXPECT_FALSE(answer.ok()) << "the agent answered";
    // A read that times out would mean the connection was left open; any other error means the
    // agent closed it.
    EXPECT_FALSE(answer.ok() || answer.error().Is(base::ErrTimeout()));
    bool loggedLine = false;
    for (const std::string& line : log.Lines()) loggedLine |= line == kProtocolLine;
    EXPECT_EQ(loggedLine, c.logged);
  }
}

TEST_F(ServerTest, Tls12IsRefused) {
  Start();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL_CTX* sslCtx = SSL_CTX_new(TLS_client_method());
  ASSERT_TRUE(sslCtx);
  // Caps the client at TLS 1.2, so the handshake can only succeed if the server accepts that
  // version.
  SSL_CTX_set_max_proto_version(sslCtx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(sslCtx);
  SSL_set_fd(ssl, fd);
  // ALPN in wire format, each protocol name preceded by its length byte; the size passed drops the
  // string's terminating NUL.
  static const unsigned char alpn[] = "\x0dkiv-remote/48";
  SSL_set_alpn_protos(ssl, alpn, sizeof alpn - 1);
  // A result of zero or less means the handshake did not complete.
  EXPECT_LE(SSL_connect(ssl), 0);
  SSL_free(ssl);
  SSL_CTX_free(sslCtx);
  close(fd);
}

TEST_F(ServerTest, UpdateConnectionIsRefusedOnItsChannel) {
  Start();
  // The refusal is the same whether or not the update client presents a certificate.
  for (bool withCert : {false, true}) {
    SCOPED_TRACE(withCert);
    Options options;
    options.alpn = {std::string(kUpdateProtocol)};
    if (withCert) options.certificate = Cert("viewer");
    std::unique_ptr<Viewer> viewer = Dial(options);
    ASSERT_TRUE(viewer);
    std::vector<uint8_t> got;
    (void)viewer->Conn().SetReadDeadline(net::After(20s));
    // Reads until end of stream, so the whole refusal is collected and the connection is shown to
    // be closed after it.
    for (;;) {
      std::vector<uint8_t> buffer(512);
      base::Result<size_t> n = viewer->Conn().Read(buffer);
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(base::ErrEOF())) << n.error().Text();
        break;
      }
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const std::string json =
        R"({"state":"refused","code":"not_installed","text":"Only an installed Windows agent can be updated from the viewer."})";
    // A five-byte header followed by the JSON body; FifthUpdateConnectionIsBusy reads the fifth
    // header byte as the body's length.
    std::vector<uint8_t> want = {0x80, 0, 0, 0, 0x73};
    want.insert(want.end(), json.begin(), json.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(ServerTest, FifthUpdateConnectionIsBusy) {
  base::Event release;
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  // Holds each update connection inside the hook until release is set, so the count of update
  // connections stays at four.
  server.Update = [&](const base::Context&, const UpdatePeer& peer) {
    EXPECT_FALSE(peer.Fingerprint.empty());
    release.WaitSet();
  };
  Start();
  Options options = WithCert(Cert("viewer"));
  options.alpn = {std::string(kUpdateProtocol)};
  std::vector<std::unique_ptr<Viewer>> inside;
  for (int i = 0; i < 4; ++i) inside.push_back(Dial(options));
  (void)Eventually([&] { return UpdateConnections() >= 4; });
  // The four held connections are counted once they reach the hook; Eventually gives them time to
  // get there.
  ASSERT_EQ(UpdateConnections(), 4);
  std::unique_ptr<Viewer> fifth = Dial(options);
  ASSERT_TRUE(fifth);
  std::vector<uint8_t> header(5);
  (void)fifth->Conn().SetReadDeadline(net::After(20s));
  ASSERT_FALSE(net::ReadFull(fifth->Conn(), header));
  // The body length is taken from the fifth byte of the header.
  std::vector<uint8_t> body(header[4]);
  ASSERT_FALSE(net::ReadFull(fifth->Conn(), body));
  EXPECT_EQ(std::string(body.begin(), body.end()),
            R"({"state":"refused","code":"busy","text":"Another update is talking to this computer. Try again in a moment."})");
  EXPECT_TRUE(fifth->ClosedWithin(20s));
  // The refused fifth connection never raised the count.
  EXPECT_EQ(UpdateConnections(), 4);
  release.Set();
  (void)Eventually([&] { return UpdateConnections() == 0; });
  EXPECT_EQ(UpdateConnections(), 0);
}

TEST_F(ServerTest, SyncChannelJoinsARunningSession) {
  base::Queue<std::shared_ptr<SyncQueue>> expecting(1);
  base::Event expect;
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  // The handler registers the sync expectation only after expect is set, so the test can first try
  // a sync channel while none is expected.
  handler = [&](const std::shared_ptr<Session>& session) {
    expect.WaitSet();
    ASSERT_FALSE(expecting.Push(session->Context, session->ExpectSyncContext(session->Context, 0)));
    (void)session->Context.WaitDone();
  };
  Start();
  const Options options = WithCert(Cert("viewer"));
  std::unique_ptr<Viewer> video, control, early, stranger, other;
  ASSERT_EQ(Channel(video, ScreenHello(IDOf(3), ChannelRole::Video), options).Code, 0);
  ASSERT_EQ(Channel(control, ScreenHello(IDOf(3), ChannelRole::Control), options).Code, 0);

  // Session 3 is running but expects no sync yet.
  EXPECT_EQ(Channel(early, ScreenHello(IDOf(3), ChannelRole::Sync), options),
            (proto::Status{2, "Sync was not requested"}));
  // No session with ID 4 exists, so the sync channel has nothing to join.
  EXPECT_EQ(Channel(stranger, ScreenHello(IDOf(4), ChannelRole::Sync), options),
            (proto::Status{2, "No session for this sync connection"}));
  expect.Set();
  base::Result<std::shared_ptr<SyncQueue>> queue = expecting.Pop(base::Context::Background());
  ASSERT_TRUE(queue.ok());
  // A sync channel must come from the same viewer identity as the session's channels.
  EXPECT_EQ(Channel(other, ScreenHello(IDOf(3), ChannelRole::Sync), WithCert(Cert("someone else"))),
            (proto::Status{2, "Session viewer identities differ"}));

  std::unique_ptr<Viewer> sync;
  proto::Hello agentHello;
  EXPECT_EQ(Channel(sync, ScreenHello(IDOf(3), ChannelRole::Sync), options, &agentHello),
            (proto::Status{0, "Accepted"}));
  EXPECT_EQ(agentHello.Role, ChannelRole::Sync);
  // The accepted sync channel is delivered through the queue the expectation returned.
  base::Result<std::shared_ptr<Peer>> peer = (*queue)->Pop(base::Context::Background());
  ASSERT_TRUE(peer.ok());
  ASSERT_FALSE((*peer)->Send(proto::Status{0, "sync works"}));
  EXPECT_EQ(sync->ReadStatus()->Text, "sync works");
  // The expectation is used up.
  std::unique_ptr<Viewer> again;
  // One expectation admits one sync channel; a second attempt is refused as not requested.
  EXPECT_EQ(Channel(again, ScreenHello(IDOf(3), ChannelRole::Sync), options).Text, "Sync was not requested");
  // The sync channel ends with its expectation's context.
  EXPECT_FALSE(sync->ClosedWithin(50ms));
  // Stopping the server ends the session's context, and the sync channel, tied to the context its
  // expectation was given, closes with it.
  Stop();
  EXPECT_TRUE(sync->ClosedWithin(20s));
}

// A relayed data connection as the relay client would hand it over: an
// in-memory pipe that answers the relay probes.
class RelayedConn final : public net::Conn, public RelayPeerProbe, public RelaySessionProbe,
                          public SyncAttemptProbe, public AcceptSyncProbe {
 public:
  // attempt is the sync attempt this connection reports; the session's own request for a sync goes
  // to AcceptSync and is kept in acceptedAttempt.
  RelayedConn(std::unique_ptr<net::Conn> inner, std::string relaySession, uint64_t attempt)
      : inner_(std::move(inner)), relaySession_(std::move(relaySession)), attempt_(attempt) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  base::Error Close() override { return inner_->Close(); }
  base::Error SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return "relay"; }
  std::string RemoteAddr() const override { return "relay"; }
  // Every relayed connection reports the same announced peer, so channels opened with the same
  // certificate agree on it.
  std::string RelayPeer() const override { return "announced"; }
  std::string RelaySession() const override { return relaySession_; }
  uint64_t SyncAttempt() const override { return attempt_; }
  base::Error AcceptSync(const base::Context&, uint64_t attempt) override {
    // Only records the attempt the session asked for, so the test can check which channel the
    // request went through.
    acceptedAttempt = attempt;
    return base::Error();
  }
  // Atomic because the server's thread writes it and the test's thread reads it.
  std::atomic<uint64_t> acceptedAttempt{0};

 private:
  std::unique_ptr<net::Conn> inner_;
  std::string relaySession_;
  uint64_t attempt_;
};

// The relay client's listener: connections the test hands in.
class RelayListener final : public net::Listener {
 public:
  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    base::Result<std::unique_ptr<net::Conn>> conn = queue_.Pop(base::Context::Background());
    // Close closes the queue, so a blocked Accept returns ErrClosed and the server's accept loop
    // can end.
    if (!conn.ok()) return base::ErrClosed();
    return conn;
  }
  base::Error Close() override {
    queue_.Close();
    return base::Error();
  }
  std::string Addr() const override { return "relay"; }

  // A viewer whose channel reaches the server through the relay.
  std::unique_ptr<Viewer> Open(const Options& options, std::string relaySession, uint64_t attempt,
                               RelayedConn** agentEnd = nullptr) {
    // A socket pair rather than an unbuffered pipe, so that a close notice
    // never waits for a reader, as on a real relay.
    int fds[2];
    // Non-blocking, as the net::TcpConn wrappers below are given.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::shared_ptr<net::Conn> viewerEnd = std::make_shared<net::TcpConn>(fds[0]);
    auto relayed =
        std::make_unique<RelayedConn>(std::make_unique<net::TcpConn>(fds[1]), std::move(relaySession), attempt);
    // Lets the test read acceptedAttempt on the agent's end after handing it over.
    if (agentEnd) *agentEnd = relayed.get();
    // The agent's end is queued for Accept before the viewer end is used, so the server can answer
    // the viewer's first bytes.
    Hand(std::move(relayed));
    base::Result<std::unique_ptr<Viewer>> viewer = Viewer::Over(std::move(viewerEnd), options);
    EXPECT_TRUE(viewer.ok()) << viewer.error().Text();
    return viewer.ok() ? std::move(*viewer) : nullptr;
  }

  // Hands the server the agent's end of a connection the test made.
  void Hand(std::unique_ptr<net::Conn> conn) { EXPECT_TRUE(queue_.TryPush(conn)) << "relay queue full"; }

 private:
  // Holds up to eight connections not yet accepted; Hand fails the test when it is full.
  base::Queue<std::unique_ptr<net::Conn>> queue_{8};
};

// Serves a merged listener of the loopback one and a relay listener.
class RelayedTest : public ServerTest {
 protected:
  void StartMerged() {
    tcp = net::ListenTcp("127.0.0.1:0").value();
    // Direct viewers dial the loopback half, so Dial and Channel keep working on a merged server.
    address = "127.0.0.1:" + std::to_string(tcp->Port());
    auto relayOwned = std::make_shared<RelayListener>();
    // A raw pointer into the listener that the merged listener now owns; valid while merged is
    // alive.
    relay = relayOwned.get();
    merged = Listeners({tcp, relayOwned});
    auto [c, cancelFn] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel = cancelFn;
    serving = std::thread([this] { served = server.Serve(ctx, *merged, handler); });
  }

  // Like Channel, but for a viewer already opened over the relay listener.
  proto::Status Answer(std::unique_ptr<Viewer>& viewer, const proto::Hello& hello) {
    if (!viewer) return {255, "no viewer"};
    EXPECT_FALSE(viewer->Send(hello));
    base::Result<proto::Status> status = viewer->ReadAnswer();
    return status.ok() ? *status : proto::Status{255, status.error().Text()};
  }

  // Stops the server while merged and tcp still exist; ServerTest's destructor would run only
  // after these members are destroyed.
  ~RelayedTest() override { Stop(); }

  std::shared_ptr<net::TcpListener> tcp;
  RelayListener* relay = nullptr;
  std::unique_ptr<net::Listener> merged;
};

TEST_F(RelayedTest, RelayedSyncChannelMustMatchRouteRelaySessionAndAttempt) {
  base::Queue<std::shared_ptr<SyncQueue>> expecting(1);
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  handler = [&](const std::shared_ptr<Session>& session) {
    {
      std::lock_guard lock(mu);
      handled.push_back(session);
    }
    handledCount.fetch_add(1);
    // The session expects sync attempt 7, which the relayed sync channels below are compared
    // against.
    ASSERT_FALSE(expecting.Push(session->Context, session->ExpectSyncContext(session->Context, 7)));
    (void)session->Context.WaitDone();
  };
  StartMerged();
  const Options options = WithCert(Cert("viewer"));
  RelayedConn* controlEnd = nullptr;
  std::unique_ptr<Viewer> video = relay->Open(options, "rs1", 0);
  ASSERT_EQ(Answer(video, ScreenHello(IDOf(1), ChannelRole::Video)).Code, 0);
  std::unique_ptr<Viewer> control = relay->Open(options, "rs1", 0, &controlEnd);
  ASSERT_EQ(Answer(control, ScreenHello(IDOf(1), ChannelRole::Control)).Code, 0);
  ASSERT_TRUE(expecting.Pop(base::Context::Background()).ok());
  ASSERT_TRUE(WaitHandled(1));
  std::shared_ptr<Session> session = Handled(0);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Authenticated);
  EXPECT_EQ(session->RelaySession(), "rs1");
  // The session asks for sync attempt 7 through its control channel's connection, which records
  // it.
  EXPECT_FALSE(session->AcceptRelaySync(base::Context::Background(), 7));
  EXPECT_EQ(controlEnd->acceptedAttempt.load(), 7u);

  std::unique_ptr<Viewer> direct;
  // A direct sync channel cannot join a session whose channels came through the relay.
  EXPECT_EQ(Channel(direct, ScreenHello(IDOf(1), ChannelRole::Sync), options),
            (proto::Status{2, "Sync route differs"}));
  struct Case {
    std::string relaySession;
    uint64_t attempt;
    proto::Status answer;
  };
  // An empty relay session counts as different; a matching session with attempt 6 fails on the
  // attempt; only rs1 with attempt 7 is accepted.
  const std::vector<Case> cases = {
      {"rs2", 7, {2, "Relay session differs"}},
      {"", 7, {2, "Relay session differs"}},
      {"rs1", 6, {2, "Sync attempt differs"}},
      {"rs1", 7, {0, "Accepted"}},
  };
  std::vector<std::unique_ptr<Viewer>> syncs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relaySession + " " + std::to_string(c.attempt));
    syncs.push_back(relay->Open(options, c.relaySession, c.attempt));
    EXPECT_EQ(Answer(syncs.back(), ScreenHello(IDOf(1), ChannelRole::Sync)), c.answer);
  }
  Stop();
}

TEST_F(RelayedTest, RelayedFirstChannelWaitsTenSeconds) {
  base::FakeClock clock;
  server.Clock = &clock;
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  StartMerged();
  std::unique_ptr<Viewer> video = relay->Open(WithCert(Cert("viewer")), "rs1", 0);
  ASSERT_EQ(Answer(video, ScreenHello(IDOf(1), ChannelRole::Video)).Code, 0);
  clock.WaitForTimers(1);
  // A relayed first channel waits ten seconds for its partner: at 9 s it is still open, and one
  // more second closes it.
  clock.Advance(9s);
  EXPECT_FALSE(video->ClosedWithin(100ms));
  clock.Advance(1s);
  EXPECT_TRUE(video->ClosedWithin(20s));
}

// A direct connection the test shapes: clearing its read deadline can fail,
// clearing its write deadline can be held until the connection is closed,
// its Close can be held until the test lets it go, and each write notes how
// many update connections were counted at that moment.
class ShapedConn final : public net::Conn {
 public:
  explicit ShapedConn(std::unique_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  ~ShapedConn() override {
    if (gone) gone->Set();
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  // Records the highest count of update connections seen during any write, before the bytes go
  // out.
  base::Error Write(std::span<const uint8_t> data) override {
    int seen = UpdateConnections();
    int most = updatesAtWrite->load();
    // On failure compare_exchange_weak reloads most, so the loop ends once seen is stored or a
    // larger value is already there.
    while (seen > most && !updatesAtWrite->compare_exchange_weak(most, seen)) {
    }
    return inner_->Write(data);
  }
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override { return inner_->TryWrite(data); }
  base::Error Close() override {
    // closing is set before the hold, so a test can tell that Close has started and is now
    // blocked.
    closing.Set();
    if (holdClose) holdClose->WaitSet();
    base::Error err = inner_->Close();
    closed.Set();
    return err;
  }
  base::Error SetReadDeadline(net::Deadline d) override {
    // A zero Deadline is how the server clears a deadline; only that call is made to fail.
    if (failClear && d == net::Deadline{}) return base::Error("shaped: cannot clear the deadline");
    return inner_->SetReadDeadline(d);
  }
  base::Error SetWriteDeadline(net::Deadline d) override {
    // The clearing call blocks until Close has finished, so the connection is already closed when
    // the server gets to clear the deadline.
    if (holdWriteClear && d == net::Deadline{}) closed.WaitSet();
    return inner_->SetWriteDeadline(d);
  }
  std::string LocalAddr() const override { return "shaped"; }
  std::string RemoteAddr() const override { return "shaped"; }

  bool failClear = false;
  // From when it is set, a clearing of the write deadline waits until the
  // connection has been closed.
  std::atomic<bool> holdWriteClear{false};
  std::shared_ptr<base::Event> holdClose;
  base::Event closing;
  base::Event closed;
  // Set when the server has let go of the connection.
  std::shared_ptr<base::Event> gone;
  // Shared, as the server may free the connection once it closed it.
  std::shared_ptr<std::atomic<int>> updatesAtWrite = std::make_shared<std::atomic<int>>(0);

 private:
  std::unique_ptr<net::Conn> inner_;
};

// Serves loopback TCP and connections the test hands over.
class ShapedTest : public RelayedTest {
 protected:
  // A viewer over a socket pair whose agent end is shaped by shape.
  std::unique_ptr<Viewer> Open(const Options& options, const std::function<void(ShapedConn&)>& shape) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    auto agentEnd = std::make_unique<ShapedConn>(std::make_unique<net::TcpConn>(fds[1]));
    // The shaping runs before the connection is handed in, so its settings are in place before the
    // server first touches it.
    shape(*agentEnd);
    relay->Hand(std::move(agentEnd));
    base::Result<std::unique_ptr<Viewer>> viewer = Viewer::Over(std::make_shared<net::TcpConn>(fds[0]), options);
    EXPECT_TRUE(viewer.ok()) << viewer.error().Text();
    return viewer.ok() ? std::move(*viewer) : nullptr;
  }
};

TEST_F(ShapedTest, ClosingASessionNeverHoldsUpPairing) {
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  StartMerged();
  const Options options = WithCert(Cert("viewer"));
  auto hold = std::make_shared<base::Event>();
  ShapedConn* held = nullptr;
  // The video channel's Close will block on hold, and held lets the test wait until that Close has
  // begun.
  std::unique_ptr<Viewer> video = Open(options, [&](ShapedConn& c) {
    c.holdClose = hold;
    held = &c;
  });
  ASSERT_EQ(Answer(video, ScreenHello(IDOf(1), ChannelRole::Video)).Code, 0);
  std::unique_ptr<Viewer> control = Open(options, [](ShapedConn&) {});
  ASSERT_EQ(Answer(control, ScreenHello(IDOf(1), ChannelRole::Control)).Code, 0);
  ASSERT_TRUE(WaitHandled(1));
  // The session is closed on its own thread because the call blocks inside the held Close.
  std::thread closer([session = Handled(0)] { session->Close(); });
  held->closing.WaitSet();
  // The session's close is stuck in a channel's Close; another viewer
  // pairs meanwhile.
  std::unique_ptr<Viewer> other;
  // A new session pairs while the other session's close is still blocked.
  EXPECT_EQ(Channel(other, ScreenHello(IDOf(2), ChannelRole::Video), options, nullptr).Code, 0);
  // Letting the held Close finish lets the closer thread return and the first viewer's video
  // channel close.
  hold->Set();
  closer.join();
  EXPECT_TRUE(video->ClosedWithin(20s));
}

TEST_F(ShapedTest, AStalledViewersSessionClosesAtOnce) {
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  StartMerged();
  const Options options = WithCert(Cert("viewer"));
  // Over unbuffered pipes a viewer that stops reading leaves no room for
  // anything more, as a full socket buffer does.
  std::vector<std::unique_ptr<Viewer>> channels;
  for (ChannelRole role : {ChannelRole::Video, ChannelRole::Control}) {
    // net::Pipe is unbuffered, so the agent's writes block as soon as the viewer stops reading.
    auto [agentEnd, viewerEnd] = net::Pipe();
    relay->Hand(std::move(agentEnd));
    base::Result<std::unique_ptr<Viewer>> viewer = Viewer::Over(std::move(viewerEnd), options);
    ASSERT_TRUE(viewer.ok()) << viewer.error().Text();
    channels.push_back(std::move(*viewer));
    ASSERT_EQ(Answer(channels.back(), ScreenHello(IDOf(3), role)).Code, 0);
  }
  ASSERT_TRUE(WaitHandled(1));
  const auto start = std::chrono::steady_clock::now();
  Handled(0)->Close();
  // Close must not wait on the blocked writes; it has to return within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ShapedTest, ACompletingChannelWhoseDeadlineCannotBeClearedFreesItsSlot) {
  base::FakeClock clock;
  server.Clock = &clock;
  server.MaxSessions = 1;
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  StartMerged();
  const Options options = WithCert(Cert("viewer"));
  std::unique_ptr<Viewer> video, control;
  ASSERT_EQ(Channel(video, ScreenHello(IDOf(1), ChannelRole::Video), options).Code, 0);
  // Clearing the control channel's read deadline fails as the pair completes, so the session
  // cannot be started.
  control = Open(options, [](ShapedConn& c) { c.failClear = true; });
  ASSERT_EQ(Answer(control, ScreenHello(IDOf(1), ChannelRole::Control)).Code, 0);
  EXPECT_TRUE(video->ClosedWithin(20s));
  EXPECT_TRUE(control->ClosedWithin(20s));
  // Both channels are closed and the handler never ran.
  EXPECT_EQ(handledCount.load(), 0);
  // No timer has run; the slot is free all the same.
  std::unique_ptr<Viewer> next;
  // With MaxSessions 1, this acceptance shows the failed session gave its slot back at once.
  EXPECT_EQ(Channel(next, ScreenHello(IDOf(2), ChannelRole::Video), options).Code, 0);
  // A first channel in the same plight leaves no session behind either.
  clock.Advance(3s);
  ASSERT_TRUE(next->ClosedWithin(20s));
  // A first channel whose deadline cannot be cleared is closed at once and leaves no session
  // holding the slot.
  std::unique_ptr<Viewer> lone = Open(options, [](ShapedConn& c) { c.failClear = true; });
  ASSERT_EQ(Answer(lone, ScreenHello(IDOf(3), ChannelRole::Video)).Code, 0);
  EXPECT_TRUE(lone->ClosedWithin(20s));
  std::unique_ptr<Viewer> after;
  EXPECT_EQ(Channel(after, ScreenHello(IDOf(4), ChannelRole::Video), options).Code, 0);
}

TEST_F(ShapedTest, AViewerThatHangsUpAsItIsAcceptedFreesItsSlotAtOnce) {
  base::FakeClock clock;
  server.Clock = &clock;
  server.MaxSessions = 1;
  ShapedConn* completing = nullptr;
  // Authorize runs when the control channel completes the pair; by then Open has set completing to
  // that channel's agent end.
  server.Authorize = [&](const base::Context&, const proto::Hello&, const std::string&, bool) {
    // The acceptance goes out whole; the viewer's hang-up then closes the
    // channel before its write deadline is cleared.
    completing->holdWriteClear = true;
    return base::Error();
  };
  StartMerged();
  const Options options = WithCert(Cert("viewer"));
  std::unique_ptr<Viewer> video;
  ASSERT_EQ(Channel(video, ScreenHello(IDOf(1), ChannelRole::Video), options).Code, 0);
  auto gone = std::make_shared<base::Event>();
  std::unique_ptr<Viewer> control = Open(options, [&](ShapedConn& c) {
    c.gone = gone;
    completing = &c;
  });
  // Status 3 while Authorize runs, then the grant follows as a separate status.
  ASSERT_EQ(Answer(control, ScreenHello(IDOf(1), ChannelRole::Control)).Code, 3);
  base::Result<proto::Status> verdict = control->ReadStatus();
  ASSERT_TRUE(verdict.ok()) << verdict.error().Text();
  ASSERT_EQ(*verdict, (proto::Status{0, "Accepted"}));
  (void)video->Close();
  // The server lets go of the session's channels once it has taken the
  // session out of its table; a leaked slot would keep them for good.
  ASSERT_EQ(base::Wait(*gone, base::After(base::SystemClock(), 20s)), 0u) << "the session was never let go";
  // Its acceptance could not be finished, so its handler never ran.
  EXPECT_EQ(handledCount.load(), 0);
  // No timer has run; the slot is free all the same.
  std::unique_ptr<Viewer> next;
  // The single slot is free again without advancing the fake clock.
  EXPECT_EQ(Channel(next, ScreenHello(IDOf(2), ChannelRole::Video), options).Code, 0);
}

TEST_F(ShapedTest, TheBusyUpdateAnswerIsWrittenUncounted) {
  base::Event release;
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  // Holds each update connection in the hook so four stay counted.
  server.Update = [&](const base::Context&, const UpdatePeer&) { release.WaitSet(); };
  StartMerged();
  Options options = WithCert(Cert("viewer"));
  options.alpn = {std::string(kUpdateProtocol)};
  std::vector<std::unique_ptr<Viewer>> inside;
  for (int i = 0; i < 4; ++i) inside.push_back(Dial(options));
  (void)Eventually([&] { return UpdateConnections() >= 4; });
  ASSERT_EQ(UpdateConnections(), 4);
  std::shared_ptr<std::atomic<int>> updatesAtWrite;
  // The fifth update connection arrives over a shaped connection so its writes can be observed.
  std::unique_ptr<Viewer> fifth = Open(options, [&](ShapedConn& c) { updatesAtWrite = c.updatesAtWrite; });
  ASSERT_TRUE(fifth);
  EXPECT_TRUE(fifth->ClosedWithin(20s));
  // The highest count seen at any write is 4, so the busy answer went out without the fifth
  // connection being counted.
  EXPECT_EQ(updatesAtWrite->load(), 4);
  release.Set();
  (void)Eventually([&] { return UpdateConnections() == 0; });
}

// A server configuration, the viewer's certificate and Hello, and the one
// answer the viewer must get.
struct Refusal {
  std::string name;
  // Sets the server's hooks for one case; the home group is passed for cases that install it.
  std::function<void(Server&, TestHomeGroup&)> configure;
  // Chooses the viewer's certificate for the case; nullopt means the viewer presents none.
  std::function<std::optional<net::TlsCertificate>(TestHomeGroup&)> certificate;
  proto::SessionKind kind = proto::SessionKind::Screen;
  // The text expected with status code 2.
  std::string text;
};

std::function<void(Server&, TestHomeGroup&)> consentOnly() {
  return [](Server& s, TestHomeGroup&) {
    // Authorize always grants, so a refusal in these cases comes from an identity check rather
    // than consent.
    s.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
      return base::Error();
    };
  };
}

std::optional<net::TlsCertificate> noCert(TestHomeGroup&) { return std::nullopt; }
std::optional<net::TlsCertificate> plainCert(TestHomeGroup&) { return Cert("viewer"); }
std::optional<net::TlsCertificate> aiCert(TestHomeGroup&) { return AICert(); }

// AI hooks on a server that would admit AI accounts if the hook agreed.
void aiServer(Server& s, std::function<base::Result<AIViewer>()> admit) {
  // Only admit decides the AI outcome; every other AI hook accepts.
  s.AuthenticateAI = [admit](const base::Context&, const PeerIdentity&) { return admit(); };
  s.RenewAI = [](const base::Context&, const net::Certificate& c, const relay::AIGrant&, bool) {
    return base::Result<net::Certificate>(c);
  };
  s.Consent = [](const base::Context&, const std::shared_ptr<Session>&) { return base::Error(); };
  s.AI.Label = [](const relay::AIGrant&) { return std::string("grant"); };
  s.AI.Control = [](const relay::AIGrant&) { return true; };
  s.AI.Same = [](const relay::AIGrant* a, const relay::AIGrant* b) { return a == b; };
  s.AI.Right = [](const relay::AIGrant&, proto::SessionKind, proto::ChannelRole) { return base::Error(); };
  s.AI.SameRoute = [](const net::Conn&, const net::Conn&) { return true; };
  s.AI.Maintain = [](const std::shared_ptr<Session>&) {};
}

// The text a five-minute clock error gives; both the AI hook and the peer hook are expected to
// pass it to the viewer unchanged.
const std::string kClockText = relay::ClockError{5min, false, ""}.For("the remote computer").Error();

std::vector<Refusal> Refusals() {
  return {
      {"fail closed without any hook", [](Server&, TestHomeGroup&) {}, plainCert, proto::SessionKind::Screen,
       "Not authorised."},
      {"AI certificate on a server without AI hooks", consentOnly(), aiCert, proto::SessionKind::Screen,
       "This agent does not accept AI accounts."},
      {"AI admission refused with a text",
       [](Server& s, TestHomeGroup&) {
         aiServer(s, [] { return base::Result<AIViewer>(base::Error("The grant has expired.")); });
       },
       aiCert, proto::SessionKind::Screen, "The grant has expired."},
      {"AI admission refused by the clock",
       [](Server& s, TestHomeGroup&) {
         aiServer(s, [] { return base::Result<AIViewer>(relay::ClockErrorOf({5min, false, ""})); });
       },
       aiCert, proto::SessionKind::Screen, kClockText},
      {"AI admission without a grant",
       [](Server& s, TestHomeGroup&) { aiServer(s, [] { return base::Result<AIViewer>(AIViewer{"a@b", {}}); }); },
       aiCert, proto::SessionKind::Screen, "This AI account is not authorised."},
      {"home group without a certificate",
       [](Server& s, TestHomeGroup& home) {
         consentOnly()(s, home);
         // The no-op deleter leaves home to the loop iteration that owns it.
         s.HomeGroup = std::shared_ptr<const HomeGroupIdentity>(&home, [](const HomeGroupIdentity*) {});
       },
       noCert, proto::SessionKind::Screen,
       "This computer is in a different home group. Load its home group file or ask its administrator for access."},
      {"home group with a stranger's certificate and a peer hook that refuses",
       [](Server& s, TestHomeGroup& home) {
         consentOnly()(s, home);
         s.HomeGroup = std::shared_ptr<const HomeGroupIdentity>(&home, [](const HomeGroupIdentity*) {});
         s.AuthenticatePeer = [](const base::Context&, const PeerIdentity&) {
           return base::Result<std::string>(relay::ClockErrorOf({5min, false, ""}));
         };
       },
       plainCert, proto::SessionKind::Screen,
       "This computer is in a different home group. Load its home group file or ask its administrator for access."},
      {"peer hook refuses",
       [](Server& s, TestHomeGroup& home) {
         consentOnly()(s, home);
         s.AuthenticatePeer = [](const base::Context&, const PeerIdentity&) {
           return base::Result<std::string>(relay::ErrNotTrusted());
         };
       },
       plainCert, proto::SessionKind::Screen, "Not authorised."},
      {"peer hook refuses by the clock",
       [](Server& s, TestHomeGroup&) {
         s.AuthenticatePeer = [](const base::Context&, const PeerIdentity&) {
           return base::Result<std::string>(relay::ClockErrorOf({5min, false, ""}));
         };
       },
       plainCert, proto::SessionKind::Screen, kClockText},
      {"peer hook set, no certificate",
       [](Server& s, TestHomeGroup&) {
         s.AuthenticatePeer = [](const base::Context&, const PeerIdentity&) {
           return base::Result<std::string>(std::string("who@example.com"));
         };
       },
       noCert, proto::SessionKind::Screen, "Not authorised."},
      {"fingerprint check refuses",
       [](Server& s, TestHomeGroup&) {
         s.Authenticate = [](const base::Context&, const std::string&) { return base::Error("unknown key"); };
       },
       plainCert, proto::SessionKind::Screen, "Not authorised."},
      {"fingerprint check without a certificate",
       [](Server& s, TestHomeGroup&) {
         s.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
       },
       noCert, proto::SessionKind::Screen, "Not authorised."},
      {"still session without an AI account",
       [](Server& s, TestHomeGroup& home) {
         consentOnly()(s, home);
         s.Still = true;
       },
       plainCert, proto::SessionKind::Still, "Still sessions require an AI account and a compatible installed agent."},
      {"hello check refuses",
       [](Server& s, TestHomeGroup& home) {
         consentOnly()(s, home);
         s.CheckHello = [](const base::Context&, const proto::Hello& hello) {
           return hello.Kind == proto::SessionKind::Shell ? base::Error("Shell access is disabled on this computer.")
                                                          : base::Error();
         };
       },
       plainCert, proto::SessionKind::Shell, "Shell access is disabled on this computer."},
  };
}

TEST_F(ServerTest, EveryRefusalText) {
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.name);
    TestHomeGroup home;
    Server base = server;
    // A fresh home group and a restored copy of server each time, so no case's hooks leak into the
    // next.
    r.configure(server, home);
    Start();
    Options options;
    options.certificate = r.certificate(home);
    proto::Hello hello = ScreenHello(IDOf(1), ChannelRole::Video);
    hello.Kind = r.kind;
    std::unique_ptr<Viewer> viewer;
    EXPECT_EQ(Channel(viewer, hello, options), (proto::Status{2, r.text}));
    EXPECT_TRUE(viewer->ClosedWithin(20s));
    // The run ends before home goes out of scope, since server.HomeGroup points at it without
    // owning it.
    cancel();
    serving.join();
    EXPECT_FALSE(served);
    server = base;
  }
}

TEST_F(ServerTest, HomeGroupMemberIsAdmittedAndAPeerHookNamesTheViewer) {
  TestHomeGroup home;
  server.HomeGroup = std::shared_ptr<const HomeGroupIdentity>(&home, [](const HomeGroupIdentity*) {});
  // Grants only authenticated viewers, so admission shows that the home group check marked the
  // member as authenticated.
  server.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool authenticated) {
    return authenticated ? base::Error() : base::Error("connection refused");
  };
  Start();
  Options member = WithCert(home.Member());
  std::string agentKey;
  // Captures the agent's leaf so the test can check the server presented the home group's
  // certificate instead of its own TLS certificate.
  member.verifyAgent = [&](const std::vector<net::Certificate>& chain) {
    agentKey = chain.front().PublicKeyFingerprint();
    return base::Error();
  };
  std::unique_ptr<Viewer> video, control;
  ASSERT_EQ(Channel(video, ScreenHello(IDOf(1), ChannelRole::Video), member).Code, 0);
  EXPECT_EQ(agentKey, home.Certificate().Leaf().PublicKeyFingerprint());
  ASSERT_EQ(Channel(control, ScreenHello(IDOf(1), ChannelRole::Control), member).Code, 3);
  EXPECT_EQ(*control->ReadStatus(), (proto::Status{0, "Accepted"}));
  ASSERT_TRUE(WaitHandled(1));
  std::shared_ptr<Session> session = Handled(0);
  ASSERT_TRUE(session);
  // The session records that its viewer was admitted as a member of the home group.
  EXPECT_TRUE(session->ViewerHome);
}

TEST_F(ServerTest, PeerLabelBecomesTheShownName) {
  server.AuthenticatePeer = [](const base::Context&, const PeerIdentity& identity) {
    // The fingerprint passed to the peer hook has 64 characters, as the Authenticate checks above
    // assume.
    EXPECT_EQ(identity.Fingerprint.size(), 64u);
    return base::Result<std::string>(std::string("who@example.com"));
  };
  std::string shown;
  server.Consent = [&](const base::Context&, const std::shared_ptr<Session>& session) {
    // Consent already sees the peer hook's label in the Hello's Username.
    shown = session->ClientHello.Username;
    return base::Error();
  };
  Start();
  const Options options = WithCert(Cert("viewer"));
  std::unique_ptr<Viewer> video, control;
  ASSERT_EQ(Channel(video, ScreenHello(IDOf(1), ChannelRole::Video), options).Code, 0);
  ASSERT_EQ(Channel(control, ScreenHello(IDOf(1), ChannelRole::Control), options).Code, 3);
  EXPECT_EQ(control->ReadStatus()->Code, 0);
  ASSERT_TRUE(WaitHandled(1));
  EXPECT_EQ(shown, "who@example.com");
  std::shared_ptr<Session> session = Handled(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ViewerEmail, "who@example.com");
  // ClaimedName still returns the name the viewer sent, separate from the label shown.
  EXPECT_EQ(session->ClaimedName(), "viewer");
}

TEST_F(ServerTest, ViewerHangingUpDuringConsentEndsTheSessionSilently) {
  base::Event asked;
  std::atomic<bool> sawEnd{false};
  server.Authorize = [&](const base::Context& hookCtx, const proto::Hello&, const std::string&, bool) {
    asked.Set();
    // Blocks until the pairing's context ends, which here happens only when the viewer hangs up.
    base::Error err = hookCtx.WaitDone();
    sawEnd = true;
    return err;
  };
  Start();
  std::unique_ptr<Viewer> video, control;
  ASSERT_EQ(Channel(video, ScreenHello(IDOf(1), ChannelRole::Video)).Code, 0);
  ASSERT_EQ(Channel(control, ScreenHello(IDOf(1), ChannelRole::Control)).Code, 3);
  asked.WaitSet();
  (void)video->Close();
  // After the hang-up the control channel gets no verdict; the read ends with an error.
  base::Result<proto::Message> more = control->Read(2s);
  EXPECT_FALSE(more.ok());
  // Stop makes sure the hook has returned before sawEnd is read.
  Stop();
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(handledCount.load(), 0);
}

TEST_F(ServerTest, HalfOpenConnectionsAreCapped) {
  // At most two connections may be in their handshake at once.
  server.MaxHandshakes = 2;
  server.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
    return base::Error();
  };
  Start();
  base::LogCapture log;
  std::vector<std::unique_ptr<net::TcpConn>> silent;
  // Plain TCP connections that never start TLS, each holding a handshake place.
  for (int i = 0; i < 2; ++i) silent.push_back(net::DialTcp(address, net::After(2s)).value());
  // The two are inside their handshake once a third is turned away.
  std::unique_ptr<net::TcpConn> over;
  // The two silent connections may not be counted yet, so dialing is retried until one is closed
  // rather than left waiting.
  for (int attempt = 0; attempt < 50; ++attempt) {
    over = net::DialTcp(address, net::After(2s)).value();
    (void)over->SetReadDeadline(net::After(200ms));
    uint8_t byte;
    base::Result<size_t> n = over->Read(std::span(&byte, 1));
    // A timed-out read means the connection is still open; any other error means the server closed
    // it.
    if (!n.ok() && !n.error().Is(base::ErrTimeout())) break;
    over.reset();
  }
  ASSERT_TRUE(over) << "a connection over the cap was not closed";
  EXPECT_TRUE(log.WaitFor("[TRANSPORT] too many connections before their Hello", 20s));
  // Closing the silent connections frees their places; Eventually retries until a viewer gets
  // through.
  for (auto& conn : silent) (void)conn->Close();
  // Once the silent ones are gone the server takes viewers again.
  std::unique_ptr<Viewer> viewer;
  ASSERT_TRUE(Eventually([&] {
    base::Result<std::unique_ptr<Viewer>> dialed = Viewer::Dial(address);
    if (dialed.ok()) viewer = std::move(*dialed);
    return viewer != nullptr;
  }));
  ASSERT_TRUE(viewer);
  ASSERT_FALSE(viewer->Send(ScreenHello(IDOf(1), ChannelRole::Video)));
  EXPECT_EQ(viewer->ReadAnswer()->Code, 0);
}

// A TCP connection to address from the loopback address from.
std::unique_ptr<net::TcpConn> DialFrom(const std::string& from, uint16_t port) {
  // Binds to a given loopback source address before connecting, so the server sees connections
  // from different addresses.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ADD_FAILURE() << "cannot connect from " << from;
    close(fd);
    return nullptr;
  }
  // Switched to non-blocking only after the blocking connect has finished, to match what
  // net::TcpConn is given elsewhere.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::make_unique<net::TcpConn>(fd);
}

// Whether the agent closes conn within timeout, rather than waiting for
// its Hello.
bool ClosedByAgent(net::Conn& conn, std::chrono::milliseconds timeout) {
  (void)conn.SetReadDeadline(net::After(timeout));
  uint8_t byte;
  base::Result<size_t> n = conn.Read(std::span(&byte, 1));
  // A read that times out means the agent is still waiting for a Hello.
  return !n.ok() && !n.error().Is(base::ErrTimeout());
}

TEST_F(ServerTest, OneAddressFloodingHandshakesLocksNoOtherViewerOut) {
  base::FakeClock clock;
  server.Clock = &clock;
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  Start();
  base::LogCapture log;
  // Silent connections from one address, past its bound and past the old
  // global one; every one over eight is closed at once.
  std::vector<std::unique_ptr<net::TcpConn>> silent;
  for (int i = 0; i < 70; ++i) silent.push_back(DialFrom("127.0.0.2", listener->Port()));
  ASSERT_TRUE(ClosedByAgent(*silent.back(), 20s));
  // The eighth connection, index 7, is within the bound and stays open.
  EXPECT_FALSE(ClosedByAgent(*silent[7], 100ms));
  // A viewer from another address is served meanwhile.
  std::unique_ptr<Viewer> viewer;
  EXPECT_EQ(Channel(viewer, ScreenHello(IDOf(1), ChannelRole::Video), WithCert(Cert("viewer"))).Code, 0);
  // One line for the whole flood until a second has passed; then the next
  // refusal's line counts those left unlogged.
  ASSERT_TRUE(log.WaitFor("[TRANSPORT] too many connections before their Hello; closed 1 (the last from "
                          "127.0.0.2:", 20s));
  // After a second the log may speak again: 61 refusals went unlogged after the first line, and
  // the late connection makes 62.
  clock.Advance(1s);
  std::unique_ptr<net::TcpConn> late = DialFrom("127.0.0.2", listener->Port());
  ASSERT_TRUE(ClosedByAgent(*late, 20s));
  EXPECT_TRUE(log.WaitFor("[TRANSPORT] too many connections before their Hello; closed 62 (the last from "
                          "127.0.0.2:", 20s));
  const std::vector<std::string> lines = log.Lines();
  // The whole flood produced two log lines, the first refusal and the summary.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("[TRANSPORT] too many connections") != std::string::npos;
                          }),
            2);
}

TEST_F(ServerTest, ShutdownClosesEveryChannelAndServeReturnsSuccess) {
  server.Authenticate = [](const base::Context&, const std::string&) { return base::Error(); };
  Start();
  const Options options = WithCert(Cert("viewer"));
  std::unique_ptr<Viewer> waiting, video, control;
  // Session 1 has only its first channel, still waiting for a partner.
  ASSERT_EQ(Channel(waiting, ScreenHello(IDOf(1), ChannelRole::Video), options).Code, 0);
  ASSERT_EQ(Channel(video, ScreenHello(IDOf(2), ChannelRole::Video), options).Code, 0);
  ASSERT_EQ(Channel(control, ScreenHello(IDOf(2), ChannelRole::Control), options).Code, 0);
  ASSERT_TRUE(WaitHandled(1));
  // Cancelling the server closes the lone channel and both channels of the running session, and
  // Serve still returns no error.
  cancel();
  serving.join();
  EXPECT_FALSE(served);
  EXPECT_TRUE(waiting->ClosedWithin(20s));
  EXPECT_TRUE(video->ClosedWithin(20s));
  EXPECT_TRUE(control->ClosedWithin(20s));
}

}  // namespace
}  // namespace kiv::transport
