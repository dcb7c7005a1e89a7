#include "transport/ai_session.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "net/pipe.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "relay/ai_grant.h"
#include "relay/relay_clock.h"
#include "relay/viewer_trust.h"
#include "proto/frame.h"
#include "transport/handshake.h"
#include "transport/identity.h"
#include "transport/pairer.h"
#include "transport/peer.h"
#include "net/tcp.h"
#include "transport/relay_probe.h"
#include "transport/server.h"
#include "viewer/viewer.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using proto::SessionKind;
using relay::AIGrant;

constexpr int64_t kPicture = AIGrant::Picture;
constexpr int64_t kControl = AIGrant::Control;
constexpr int64_t kShell = AIGrant::Shell;
constexpr int64_t kSync = AIGrant::Sync;

AIGrant GrantWith(int64_t rights) {
  AIGrant grant;
  grant.Version = 1;
  grant.Account = std::string(43, 'A');
  grant.Revision = std::string(43, 'B');
  grant.Name = "Helper";
  grant.ParentName = "Ann";
  grant.Rights = rights;
  grant.Targets = {"m:" + std::string(64, 'a')};
  return grant;
}

struct RightCase {
  int64_t rights;
  SessionKind kind;
  ChannelRole role;
  std::string_view refusal;  // empty: allowed
};

TEST(AISessionRight, RightsPerSessionKindAndChannelRole) {
  const RightCase cases[] = {
      {kPicture, SessionKind::Screen, ChannelRole::Video, ""},
      {kPicture, SessionKind::Screen, ChannelRole::Control, ""},
      {kPicture, SessionKind::Still, ChannelRole::Video, ""},
      {kPicture, SessionKind::Still, ChannelRole::Control, ""},
      {kPicture, SessionKind::Screen, ChannelRole::Sync, kNoSyncAccess},
      {kPicture | kSync, SessionKind::Screen, ChannelRole::Sync, ""},
      {kPicture | kSync, SessionKind::Still, ChannelRole::Sync, ""},
      // Without the picture right not even the video channel of a screen
      // session opens; a sync channel also needs its session kind's right.
      {kSync, SessionKind::Screen, ChannelRole::Video, kNoPictureAccess},
      {kSync, SessionKind::Screen, ChannelRole::Sync, kNoPictureAccess},
      {kSync | kControl, SessionKind::Still, ChannelRole::Control, kNoPictureAccess},
      {kShell, SessionKind::Shell, ChannelRole::Video, ""},
      {kShell, SessionKind::Shell, ChannelRole::Control, ""},
      {kShell, SessionKind::Screen, ChannelRole::Video, kNoPictureAccess},
      {kShell, SessionKind::Still, ChannelRole::Control, kNoPictureAccess},
      {kPicture | kSync | kControl, SessionKind::Shell, ChannelRole::Control, kNoShellAccess},
      // The sync test comes first.
      {0, SessionKind::Screen, ChannelRole::Sync, kNoSyncAccess},
      {kShell, SessionKind::Shell, ChannelRole::Sync, kNoSyncAccess},
      {kSync, SessionKind::Shell, ChannelRole::Sync, kNoShellAccess},
      {kShell | kSync, SessionKind::Shell, ChannelRole::Sync, ""},
      // 64 allows nothing; every bit together allows everything.
      {64, SessionKind::Screen, ChannelRole::Video, kNoPictureAccess},
      {64, SessionKind::Shell, ChannelRole::Video, kNoShellAccess},
      {127, SessionKind::Still, ChannelRole::Sync, ""},
      {127, SessionKind::Shell, ChannelRole::Control, ""},
      {AIGrant::Assist | kControl | AIGrant::LAN, SessionKind::Screen, ChannelRole::Control, kNoPictureAccess},
  };
  for (const RightCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rights " << c.rights << " kind " << static_cast<int>(c.kind) << " role "
                                      << static_cast<int>(c.role));
    proto::Hello hello;
    hello.Kind = c.kind;
    hello.Role = c.role;
    EXPECT_EQ(aiSessionRight(hello, GrantWith(c.rights)).Text(), c.refusal);
    // The server's rule for kind and role gives the same answer.
    AIRules rules = WithSessionAIRules({}, {});
    EXPECT_EQ(rules.Right(GrantWith(c.rights), c.kind, c.role).Text(), c.refusal);
  }
}

TEST(AISessionRules, TheStandardRulesNameAndCompareGrants) {
  const AIRules rules = WithSessionAIRules({}, {});
  const AIGrant grant = GrantWith(kPicture | kControl);
  AIGrant otherRevision = grant;
  otherRevision.Revision = std::string(43, 'C');
  EXPECT_EQ(rules.Label(grant), "Helper (AI) for Ann");
  EXPECT_TRUE(rules.Control(grant));
  EXPECT_FALSE(rules.Control(GrantWith(kPicture | kSync)));
  EXPECT_TRUE(rules.Same(nullptr, nullptr));
  EXPECT_FALSE(rules.Same(&grant, nullptr));
  EXPECT_TRUE(rules.Same(&grant, &grant));
  EXPECT_FALSE(rules.Same(&grant, &otherRevision));
  // A member the caller sets stays.
  AIRules given;
  given.Label = [](const AIGrant&) { return std::string("given"); };
  EXPECT_EQ(WithSessionAIRules(given, {}).Label(grant), "given");
}

// A connection that forwards to another, as the relay's data connections
// wrap theirs.
class ForwardConn : public net::Conn {
 public:
  explicit ForwardConn(std::unique_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  base::Error Close() override { return inner_->Close(); }
  base::Error SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return "relay"; }
  std::string RemoteAddr() const override { return "relay"; }

 private:
  std::unique_ptr<net::Conn> inner_;
};

// Relayed, but without a relay session to tell.
class RelayedOnly : public ForwardConn, public RelayPeerProbe {
 public:
  using ForwardConn::ForwardConn;
  std::string RelayPeer() const override { return "announced"; }
};

// A relayed data connection of one relay session.
class RelayedConn final : public RelayedOnly, public RelaySessionProbe {
 public:
  RelayedConn(std::unique_ptr<net::Conn> inner, std::string relaySession)
      : RelayedOnly(std::move(inner)), relaySession_(std::move(relaySession)) {}
  std::string RelaySession() const override { return relaySession_; }

 private:
  std::string relaySession_;
};

std::unique_ptr<net::Conn> PipeEnd() { return std::move(net::Pipe().first); }

std::shared_ptr<net::Conn> Direct() { return PipeEnd(); }
std::shared_ptr<net::Conn> RelayedIn(const std::string& relaySession) {
  return std::make_shared<RelayedConn>(PipeEnd(), relaySession);
}
std::shared_ptr<net::Conn> RelayedWithoutSession() { return std::make_shared<RelayedOnly>(PipeEnd()); }

// conn inside a server-side TLS connection, never handshaken: only what lies
// beneath it matters here.
std::shared_ptr<net::Conn> UnderTLS(std::shared_ptr<net::Conn> conn) {
  static const net::TlsCertificate cert = net::SelfSigned({}).value();
  return net::TlsConn::Server(std::move(conn), net::TlsServerConfig{cert, {SessionProtocol()}});
}

struct RouteCase {
  std::string name;
  std::shared_ptr<net::Conn> present;
  std::shared_ptr<net::Conn> incoming;
  bool same;
};

TEST(SameAIRoute, BothDirectOrBothInTheSameRelaySession) {
  const std::string s1(43, 'x');
  const std::string s2(43, 'y');
  const RouteCase cases[] = {
      {"both direct", Direct(), Direct(), true},
      {"direct then relayed", Direct(), RelayedIn(s1), false},
      {"relayed then direct", RelayedIn(s1), Direct(), false},
      {"one relay session", RelayedIn(s1), RelayedIn(s1), true},
      {"two relay sessions", RelayedIn(s1), RelayedIn(s2), false},
      {"present relay session empty", RelayedIn(""), RelayedIn(""), false},
      {"incoming relay session empty", RelayedIn(s1), RelayedIn(""), false},
      {"present without a relay session", RelayedWithoutSession(), RelayedIn(s1), false},
      {"incoming without a relay session", RelayedIn(s1), RelayedWithoutSession(), false},
      {"beneath TLS, one relay session", UnderTLS(RelayedIn(s1)), UnderTLS(RelayedIn(s1)), true},
      {"beneath TLS, two relay sessions", UnderTLS(RelayedIn(s1)), UnderTLS(RelayedIn(s2)), false},
      {"beneath TLS, direct then relayed", UnderTLS(Direct()), UnderTLS(RelayedIn(s1)), false},
      {"beneath TLS, both direct", UnderTLS(Direct()), UnderTLS(Direct()), true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameAIRoute(*c.present, *c.incoming), c.same);
  }
}

// One renewal as the fake relay saw it.
struct RenewCall {
  base::Context ctx;
  net::Certificate cert;
  AIGrant grant;
  bool lan = false;
  base::TimePoint at;
};

// The relay's side of the renewals: records every call and answers it with
// the test's answer function.
class FakeRenewals {
 public:
  using Answer = std::function<base::Result<net::Certificate>(const RenewCall&)>;

  explicit FakeRenewals(base::Clock& clock) : clock_(clock) {}

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  RenewAIGrant Hook() {
    return [this](const base::Context& ctx, const net::Certificate& cert, const AIGrant& grant, bool lan) {
      RenewCall call{ctx, cert, grant, lan, clock_.Now()};
      Answer answer;
      {
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        answer = answer_;
      }
      cv_.notify_all();
      return answer ? answer(call) : base::Result<net::Certificate>(base::Error("relay: not reachable"));
    };
  }

  // Waits until the n-th renewal has been asked for; nothing after 5 s.
  std::optional<RenewCall> WaitCalled(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; })) return std::nullopt;
    return calls_[n - 1];
  }

  // Waits until the n-th renewal has been asked for and the upkeep has
  // settled it (its context ended); false after 5 s.
  bool WaitSettled(size_t n) {
    std::optional<RenewCall> call = WaitCalled(n);
    return call && base::Wait(call->ctx.Done(), base::After(base::SystemClock(), 5s)) == 0;
  }

  std::vector<RenewCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RenewCall> calls_;  // under mu_
  Answer answer_;                 // under mu_
};

// The viewer's end of one channel: reads the agent's messages until the
// channel ends.
class Drain {
 public:
  explicit Drain(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)), thread_([this] { run(); }) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain() {
    (void)conn_->Close();
    thread_.join();
  }

  bool EndedWithin(std::chrono::milliseconds timeout) {
    return base::Wait(ended_, base::After(base::SystemClock(), timeout)) == 0;
  }

  // What came, one line a message: "Hello" or "Status CODE TEXT".
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  void run() {
    ConnReader reader(*conn_);
    for (;;) {
      base::Result<proto::Message> message = proto::ReadMsg(reader);
      if (!message.ok()) break;
      std::string line = "other";
      if (message->As<proto::Hello>()) line = "Hello";
      if (const auto* status = message->As<proto::Status>()) {
        line = "Status " + std::to_string(status->Code) + " " + status->Text;
      }
      std::lock_guard lock(mu_);
      messages_.push_back(line);
    }
    ended_.Set();
  }

  std::unique_ptr<net::Conn> conn_;
  std::mutex mu_;
  std::vector<std::string> messages_;  // under mu_
  base::Event ended_;
  std::thread thread_;
};

// Wraps the agent's end of a channel, as the relay's data connections wrap
// theirs.
using Wrap = std::function<std::shared_ptr<net::Conn>(std::unique_ptr<net::Conn>)>;

// A paired AI session made by a real pairer over in-memory channels, and its
// upkeep on a fake clock. The wall clock moves with the fake clock.
class Upkeep {
 public:
  Upkeep() : renewals(clock) {
    upkeep.Renew = renewals.Hook();
    upkeep.Clock = &clock;
    upkeep.RelayClock = &relayClock;
    upkeep.Wall = [this] { return Wall(); };
  }
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  ~Upkeep() {
    if (session) session->Close();
    if (upkeeping.joinable()) upkeeping.join();
    // The ticker and the deadline's timer are gone with the upkeep.
    EXPECT_EQ(clock.PendingTimers(), 0u);
    server.second();
  }

  net::WallTime Wall() const { return wallStart + std::chrono::duration_cast<net::WallTime::duration>(Elapsed()); }
  base::Duration Elapsed() const { return clock.Now() - steadyStart; }

  // An AI certificate on the fake wall clock, valid from a minute ago until
  // validFor from now.
  net::Certificate CertValidFor(base::Duration validFor) const {
    net::CertOptions options;
    options.commonName = "ai";
    options.key = key;
    options.notBefore = Wall() - 1min;
    options.notAfter = Wall() + std::chrono::duration_cast<net::WallTime::duration>(validFor);
    return net::SelfSigned(options).value().Leaf();
  }

  // Pairs a still session of an AI viewer presenting cert over in-memory
  // channels, the agent's ends wrapped by wrap.
  void Pair(const net::Certificate& cert, const Wrap& wrap = {}) {
    proto::Hello agent;
    agent.Hostname = "mac";
    pairer_ = std::make_shared<pairer>(server.first, agent, 4, false, WithSessionAIRules({}, upkeep), clock);
    auto grant = std::make_shared<const AIGrant>(GrantWith(kPicture | kControl));
    proto::Hello hello;
    hello.Kind = SessionKind::Still;
    hello.SessionID = proto::SessionID{1, 2, 3};
    hello.Username = "ai";
    for (ChannelRole role : {ChannelRole::Video, ChannelRole::Control}) {
      auto [agentEnd, viewerEnd] = net::Pipe();
      drains.push_back(std::make_unique<Drain>(std::move(viewerEnd)));
      auto peer = std::make_shared<Peer>(wrap ? wrap(std::move(agentEnd)) : std::move(agentEnd));
      peer->Certificate = cert;
      peer->Fingerprint = cert ? cert.PublicKeyFingerprint() : "";
      peer->Label = "ai@example.com";
      peer->AI = grant;
      hello.Role = role;
      base::Result<std::shared_ptr<Session>> added = pairer_->add(peer, hello, 3s, true);
      ASSERT_TRUE(added.ok()) << added.error().Text();
      session = *added;
    }
    ASSERT_TRUE(session);
  }

  // Starts the upkeep and, unless it is to end at once, waits until it
  // waits for its first tick.
  void Start(bool endsAtOnce = false) {
    upkeeping = std::thread([this] { maintainAI(session, upkeep); });
    if (!endsAtOnce) clock.WaitForTimers(2);
  }

  // Moves the clock by d, in which the n-th renewal falls due, and waits
  // until the upkeep has settled it.
  void RenewalAfter(base::Duration d, size_t n) {
    clock.Advance(d);
    ASSERT_TRUE(renewals.WaitSettled(n)) << "renewal " << n;
  }

  bool ClosedWithin(std::chrono::milliseconds timeout) {
    return base::Wait(session->Context.Done(), base::After(base::SystemClock(), timeout)) == 0;
  }
  bool StaysOpen() { return !ClosedWithin(50ms); }

  // The session ended as its close function ends it: both channels closed,
  // nothing sent after the pairing's answers.
  void ExpectClosedQuietly() {
    EXPECT_TRUE(ClosedWithin(5s));
    for (const std::unique_ptr<Drain>& drain : drains) {
      ASSERT_TRUE(drain->EndedWithin(5s));
      EXPECT_EQ(drain->Messages(), (std::vector<std::string>{"Hello", "Status 0 Accepted"}));
    }
  }

  base::FakeClock clock;
  const base::TimePoint steadyStart = clock.Now();
  const net::WallTime wallStart = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const net::PrivateKey key = net::SelfSigned({}).value().key;
  relay::RelayClock relayClock;
  FakeRenewals renewals;
  AIUpkeep upkeep;
  std::pair<base::Context, base::CancelFunc> server = base::WithCancel(base::Context::Background());
  std::shared_ptr<pairer> pairer_;
  std::vector<std::unique_ptr<Drain>> drains;
  std::shared_ptr<Session> session;
  std::thread upkeeping;
};

base::Duration Since(base::TimePoint start, base::TimePoint t) { return t - start; }

TEST(MaintainAI, RenewalsThatExtendTheGrantKeepTheSession) {
  Upkeep u;
  const net::Certificate first = u.CertValidFor(6min);
  u.Pair(first);
  u.renewals.SetAnswer([&u](const RenewCall&) { return u.CertValidFor(6min); });
  u.Start();
  for (size_t n = 1; n <= 8; ++n) u.RenewalAfter(15s, n);
  EXPECT_TRUE(u.StaysOpen());

  const std::vector<RenewCall> calls = u.renewals.Calls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].cert, first);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Since(u.steadyStart, calls[i].at), 15s * (i + 1));
    EXPECT_EQ(calls[i].grant, *u.session->AI);
    EXPECT_TRUE(calls[i].lan);
    // 60 s from the start, then 60 s from each renewal that extended it.
    EXPECT_EQ(Since(u.steadyStart, calls[i].ctx.Deadline().value()), 60s + 15s * i);
    if (i > 0) {
      EXPECT_GT(calls[i].cert.NotAfter(), calls[i - 1].cert.NotAfter());
    }
  }

  // The relay stops answering: the session ends 60 s after the last
  // renewal that extended the grant, at 120 s.
  u.renewals.SetAnswer([](const RenewCall&) { return base::Error("relay: connection refused"); });
  for (size_t n = 9; n <= 11; ++n) u.RenewalAfter(15s, n);
  u.clock.Advance(14s);
  EXPECT_TRUE(u.StaysOpen());
  u.clock.Advance(1s);
  u.ExpectClosedQuietly();
  EXPECT_EQ(u.Elapsed(), 180s);
}

// Answers that do not extend the grant leave the deadline 60 s after the
// start, whatever they are.
TEST(MaintainAI, OnlyALaterExpiryMovesTheDeadline) {
  struct Case {
    std::string name;
    std::function<base::Result<net::Certificate>(Upkeep&, const RenewCall&)> answer;
  };
  const Case cases[] = {
      {"an ordinary error", [](Upkeep&, const RenewCall&) { return base::Error("relay login unavailable"); }},
      {"a wrapped clock error",
       [](Upkeep&, const RenewCall&) -> base::Result<net::Certificate> {
         return base::Error::Wrap(relay::ClockErrorOf({6min, false, ""}), "relay");
       }},
      {"the same certificate", [](Upkeep&, const RenewCall& call) { return call.cert; }},
      {"an earlier expiry", [](Upkeep& u, const RenewCall&) { return u.CertValidFor(2min); }},
      {"no certificate", [](Upkeep&, const RenewCall&) { return net::Certificate(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upkeep u;
    const net::Certificate first = u.CertValidFor(6min);
    u.Pair(first);
    u.renewals.SetAnswer([&u, &c](const RenewCall& call) { return c.answer(u, call); });
    u.Start();
    for (size_t n = 1; n <= 3; ++n) u.RenewalAfter(15s, n);
    u.clock.Advance(14s);
    EXPECT_TRUE(u.StaysOpen());
    u.clock.Advance(1s);
    u.ExpectClosedQuietly();
    for (const RenewCall& call : u.renewals.Calls()) {
      EXPECT_EQ(call.cert, first);
      EXPECT_EQ(Since(u.steadyStart, call.ctx.Deadline().value()), 60s);
    }
  }
}

TEST(MaintainAI, RevocationClosesAtOnce) {
  for (const base::Error& revoked : {relay::ErrRevoked(), base::Error::Wrap(relay::ErrRevoked(), "relay")}) {
    SCOPED_TRACE(revoked.Text());
    Upkeep u;
    u.Pair(u.CertValidFor(6min));
    size_t answers = 0;
    u.renewals.SetAnswer([&](const RenewCall&) -> base::Result<net::Certificate> {
      if (++answers == 1) return u.CertValidFor(6min);
      return revoked;
    });
    u.Start();
    u.RenewalAfter(15s, 1);
    u.RenewalAfter(15s, 2);
    u.ExpectClosedQuietly();
    EXPECT_EQ(u.Elapsed(), 30s);
  }
}

// A revocation text from anywhere else is an ordinary error: only the
// relay's own value ends the session early.
TEST(MaintainAI, TheRevocationTextAloneIsAnOrdinaryError) {
  Upkeep u;
  u.Pair(u.CertValidFor(6min));
  u.renewals.SetAnswer([](const RenewCall&) { return base::Error("the relay revoked this AI grant"); });
  u.Start();
  u.RenewalAfter(15s, 1);
  EXPECT_TRUE(u.StaysOpen());
}

TEST(MaintainAI, TheCertificateExpiryOnThisClockBoundsTheDeadline) {
  struct Case {
    std::string name;
    base::Duration relayAhead;  // zero: nothing learned
    base::Duration notAfter;    // the expiry as written, from now
    base::Duration closesAt;
  };
  const Case cases[] = {
      {"expiry before the 60 s", 0s, 40s, 40s},
      {"relay clock 30 s ahead", 30s, 80s, 50s},
      {"relay clock 30 s behind", -30s, 20s, 50s},
      {"expired on this clock", 2min, 90s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upkeep u;
    if (c.relayAhead != 0s) {
      // Any other certificate counts as issued 5 minutes after it became valid.
      net::CertOptions options;
      options.notBefore = u.Wall() + std::chrono::duration_cast<net::WallTime::duration>(c.relayAhead) - 5min;
      ASSERT_FALSE(u.relayClock.Learn(net::SelfSigned(options).value().Leaf(), u.Wall()));
      ASSERT_EQ(u.relayClock.Skew(), c.relayAhead);
    }
    u.Pair(u.CertValidFor(c.notAfter));
    u.Start(c.closesAt == 0s);
    size_t n = 0;
    while (u.Elapsed() + 15s < c.closesAt) u.RenewalAfter(15s, ++n);
    if (c.closesAt > u.Elapsed() + 1s) {
      u.clock.Advance(c.closesAt - u.Elapsed() - 1s);
      EXPECT_TRUE(u.StaysOpen());
    }
    u.clock.Advance(c.closesAt - u.Elapsed());
    u.ExpectClosedQuietly();
    EXPECT_EQ(u.Elapsed(), c.closesAt);
  }
}

// A renewal that hangs is bounded by the deadline, and the session ends with
// it.
TEST(MaintainAI, AHangingRenewalEndsAtTheDeadline) {
  Upkeep u;
  u.Pair(u.CertValidFor(6min));
  u.renewals.SetAnswer([](const RenewCall& call) { return base::Result<net::Certificate>(call.ctx.WaitDone()); });
  u.Start();
  u.clock.Advance(15s);
  ASSERT_TRUE(u.renewals.WaitCalled(1));
  u.clock.Advance(44s);
  EXPECT_TRUE(u.StaysOpen());
  u.clock.Advance(1s);
  u.ExpectClosedQuietly();
  const std::vector<RenewCall> calls = u.renewals.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ctx.Err().Is(base::ErrDeadlineExceeded()));
}

TEST(MaintainAI, TheSessionsEndStopsTheUpkeep) {
  Upkeep u;
  u.Pair(u.CertValidFor(6min));
  u.renewals.SetAnswer([&u](const RenewCall&) { return u.CertValidFor(6min); });
  u.Start();
  u.RenewalAfter(15s, 1);
  u.session->Close();
  u.upkeeping.join();
  u.clock.Advance(5min);
  EXPECT_EQ(u.renewals.Calls().size(), 1u);
}

// The LAN flag tells the relay whether the control channel came directly.
TEST(MaintainAI, ARelayedSessionIsNotOnTheLAN) {
  Upkeep u;
  const std::string relaySession(43, 'r');
  u.Pair(u.CertValidFor(6min), [&](std::unique_ptr<net::Conn> conn) -> std::shared_ptr<net::Conn> {
    return std::make_shared<RelayedConn>(std::move(conn), relaySession);
  });
  u.renewals.SetAnswer([&u](const RenewCall&) { return u.CertValidFor(6min); });
  u.Start();
  u.RenewalAfter(15s, 1);
  ASSERT_EQ(u.renewals.Calls().size(), 1u);
  EXPECT_FALSE(u.renewals.Calls()[0].lan);
}

TEST(MaintainAI, AnAISessionWithoutItsCertificateIsClosed) {
  Upkeep u;
  u.Pair(net::Certificate());
  u.Start(true);
  u.ExpectClosedQuietly();
  EXPECT_TRUE(u.renewals.Calls().empty());
}

// The session server on loopback with the relay mode's AI hooks faked and
// its AI rules left to the server: an AI viewer over real TLS.
class AIServer {
 public:
  explicit AIServer(int64_t rights) : renewals(clock), grant(std::make_shared<const AIGrant>(GrantWith(rights))) {
    server.TLS = net::TlsServerConfig{net::SelfSigned({}).value(), {SessionProtocol()}, net::ClientAuth::kRequest};
    server.MaxSessions = 4;
    server.Hello.Hostname = "mac";
    server.Hello.Codecs = {proto::Codec::H264};
    server.Clock = &clock;
    server.AuthenticateAI = [this](const base::Context&, const PeerIdentity& identity) {
      EXPECT_EQ(identity.Certificate, viewerCert.Leaf());
      return base::Result<AIViewer>(AIViewer{"ai@example.com", grant});
    };
    server.RenewAI = renewals.Hook();
    server.Consent = [](const base::Context&, const std::shared_ptr<Session>&) { return base::Error(); };

    net::CertOptions options;
    options.commonName = "ai";
    options.notAfter = std::chrono::system_clock::now() + 6min;
    options.extensions.push_back({std::string(relay::kAIGrantOID), false, {0x05, 0x00}});
    viewerCert = net::SelfSigned(options).value();

    listener = net::ListenTcp("127.0.0.1:0").value();
    serving = std::thread([this] {
      served = server.Serve(ctx.first, *listener, [this](const std::shared_ptr<Session>& session) {
        handled.Set();
        (void)session->Context.WaitDone();
      });
    });
  }
  AIServer(const AIServer&) = delete;
  AIServer& operator=(const AIServer&) = delete;
  ~AIServer() {
    ctx.second();
    serving.join();
    EXPECT_FALSE(served) << served.Text();
  }

  // Opens a channel of a screen session and sends its Hello.
  std::unique_ptr<testviewer::Viewer> Open(ChannelRole role) {
    testviewer::Options options;
    options.certificate = viewerCert;
    base::Result<std::unique_ptr<testviewer::Viewer>> viewer =
        testviewer::Viewer::Dial("127.0.0.1:" + std::to_string(listener->Port()), options);
    EXPECT_TRUE(viewer.ok()) << viewer.error().Text();
    if (!viewer.ok()) return nullptr;
    EXPECT_FALSE((*viewer)->Send(testviewer::ScreenHello(testviewer::IDOf(7), role)));
    return std::move(*viewer);
  }

  // Pairs both channels and waits until the session reaches its handler and
  // its upkeep waits for the first tick.
  void Pair(std::unique_ptr<testviewer::Viewer>& video, std::unique_ptr<testviewer::Viewer>& control) {
    video = Open(ChannelRole::Video);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->ReadAnswer().value(), (proto::Status{0, "Accepted"}));
    control = Open(ChannelRole::Control);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->ReadAnswer().value(), (proto::Status{3, "Waiting for permission on the remote computer"}));
    EXPECT_EQ(control->ReadStatus().value(), (proto::Status{0, "Accepted"}));
    ASSERT_EQ(base::Wait(handled, base::After(base::SystemClock(), 5s)), 0u);
    clock.WaitForTimers(2);
  }

  base::FakeClock clock;
  FakeRenewals renewals;
  std::shared_ptr<const AIGrant> grant;
  net::TlsCertificate viewerCert;
  Server server;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::unique_ptr<net::TcpListener> listener;
  base::Event handled;
  base::Error served;
  std::thread serving;
};

// The channel ends without another message.
void ExpectEnded(testviewer::Viewer& viewer) {
  base::Result<proto::Message> more = viewer.Read(5s);
  ASSERT_FALSE(more.ok());
  EXPECT_FALSE(more.error().Is(base::ErrTimeout())) << more.error().Text();
}

TEST(AISessionServer, RenewsThroughTheHookAndEndsTheSessionWhenRenewalsFail) {
  AIServer s(kPicture | kControl);
  std::unique_ptr<testviewer::Viewer> video, control;
  s.Pair(video, control);
  const base::TimePoint start = s.clock.Now();
  for (size_t n = 1; n <= 3; ++n) {
    s.clock.Advance(15s);
    ASSERT_TRUE(s.renewals.WaitSettled(n));
  }
  s.clock.Advance(14s);
  EXPECT_TRUE(video->Read(50ms).error().Is(base::ErrTimeout()));
  const std::vector<RenewCall> calls = s.renewals.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const RenewCall& call : calls) {
    EXPECT_EQ(call.cert, s.viewerCert.Leaf());
    EXPECT_EQ(call.grant, *s.grant);
    EXPECT_TRUE(call.lan);
    EXPECT_EQ(Since(start, call.ctx.Deadline().value()), 60s);
  }
  s.clock.Advance(1s);
  ExpectEnded(*video);
  ExpectEnded(*control);
}

TEST(AISessionServer, ARevokedGrantEndsTheSessionAtOnce) {
  AIServer s(kPicture);
  s.renewals.SetAnswer([](const RenewCall&) { return base::Error::Wrap(relay::ErrRevoked(), "relay"); });
  std::unique_ptr<testviewer::Viewer> video, control;
  s.Pair(video, control);
  s.clock.Advance(15s);
  ExpectEnded(*video);
  ExpectEnded(*control);
  EXPECT_EQ(s.renewals.Calls().size(), 1u);
}

TEST(AISessionServer, TheServerJudgesChannelsByTheGrantsRights) {
  AIServer s(kShell | kSync);
  std::unique_ptr<testviewer::Viewer> video = s.Open(ChannelRole::Video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->ReadAnswer().value(), (proto::Status{2, std::string(kNoPictureAccess)}));
}

}  // namespace
}  // namespace kiv::transport
