/*
 * Tests how dropHelp admits a viewer. admitAnnounced checks a relay's announced certificate and
 * key against the stored group. admitPeer accepts only a relayed connection carrying that key and
 * returns its email. consent asks the window and turns the answer into the session's view-only
 * flag. Other tests cover consentDetail's wording, the quit after a relay admin ends the wait,
 * serve's relay-login log and showRelayState's sentences.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/drophelp_mode.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/wall_time.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "relay/viewer_trust.h"
#include "transport/relay_probe.h"
#include "transport/test_relayed_conn.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;
using transport::testing::RelayedConn;

// The group's only member; Issue puts it in the certificate's email, so a certificate for any
// other address is a non-member.
const std::string kAnn = "ann@example.com";

// A window that answers every question as told and records what it shows.
class recordingWindow final : public supportWindow {
 public:
  base::Result<agentui::Consent> Ask(const base::Context&, const std::string& who,
                                     const std::string& detail) override {
    std::lock_guard lock(mu);
    asked.push_back(who + " | " + detail);
    if (whileAsked) whileAsked();
    // A set refusal wins over answer, so consent sees a failed question rather than a choice.
    if (refusal) return refusal;
    return answer;
  }
  void Close() override {}
  std::function<void()> Connected(const std::string&, bool, std::function<void()>, std::function<void()>) override {
    return [] {};
  }
  void Recording(const std::string&, bool) override {}
  void SetKivID(const std::string&) override {}
  void SetState(const std::string& sentence) override {
    std::lock_guard lock(mu);
    states.push_back(sentence);
  }

  std::mutex mu;
  agentui::Consent answer = agentui::Consent::Deny;
  base::Error refusal;
  // Runs while the person is asked, before the answer.
  std::function<void()> whileAsked;
  std::vector<std::string> asked;
  std::vector<std::string> states;
};

class DrophelpAdmission : public testing::Test {
 protected:
  void SetUp() override {
    ca_ = net::TestCa::Root("relay group").value();
    window_ = std::make_shared<recordingWindow>();
    // The quit callback only counts calls; clock_ is fake, so timed quits fire only when a test
    // advances it.
    drop_ = std::make_unique<dropHelp>([this] { ++quits_; }, clock_);
    drop_->ui = window_;
    relay::Group group;
    group.GroupID = "group-1";
    group.Generation = 3;
    // Besides the CA that issues every test certificate, the group holds an entry whose DER cannot
    // parse; admission still succeeds, so one unusable CA does not block the others.
    group.CAs = {{"ca-1", ca_.cert.Der()}, {"broken", {1, 2, 3}}};
    group.Members = {kAnn};
    drop_->storeGroup(group);
  }

  // notBefore defaults to an hour ago so the certificate is already valid; a later value makes one
  // that is not yet valid.
  net::TlsCertificate Issue(const std::string& email, net::WallTime notBefore = base::WallNow() - 1h) {
    net::CertOptions options;
    options.commonName = "viewer";
    options.emails = {email};
    options.extKeyUsage = {std::string(net::kOidClientAuth)};
    options.notBefore = notBefore;
    return ca_.Issue(options).value();
  }

  relay::Open OpenOf(const net::Certificate& cert, const std::string& viewer) {
    return relay::Open{std::string(43, 'S'), viewer, cert.Der(), "group-1"};
  }

  net::TestCa ca_;
  base::FakeClock clock_;
  std::atomic<int> quits_{0};
  std::shared_ptr<recordingWindow> window_;
  std::unique_ptr<dropHelp> drop_;
};

TEST_F(DrophelpAdmission, TheAnnouncedViewerMustBeTheCertificatesKeyAndAGroupMember) {
  net::Certificate ann = Issue(kAnn).Leaf();
  net::Certificate bob = Issue("bob@example.com").Leaf();
  // A second certificate for the same email has its own key, so its fingerprint differs from ann's
  // while the email still matches a member.
  net::Certificate other = Issue(kAnn).Leaf();
  EXPECT_FALSE(drop_->admitAnnounced(OpenOf(ann, ann.PublicKeyFingerprint())));

  struct Case {
    const char* name;
    relay::Open open;
  };
  const std::vector<Case> refused = {
      {"a key that differs", OpenOf(ann, other.PublicKeyFingerprint())},
      {"bad DER", relay::Open{std::string(43, 'S'), ann.PublicKeyFingerprint(), {0x30, 0x03, 1, 2}, "group-1"}},
      {"a non-member", OpenOf(bob, bob.PublicKeyFingerprint())},
  };
  // A mismatched key, unparsable DER and a non-member each give ErrNotTrusted.
  for (const Case& c : refused) {
    base::Error err = drop_->admitAnnounced(c.open);
    EXPECT_TRUE(err.Is(relay::ErrNotTrusted())) << c.name << ": " << err.Text();
  }
}

TEST_F(DrophelpAdmission, ACertificateNotYetValidGivesTheClockError) {
  net::Certificate early = Issue(kAnn, base::WallNow() + 2h).Leaf();
  base::Error err = drop_->admitAnnounced(OpenOf(early, early.PublicKeyFingerprint()));
  ASSERT_TRUE(err);
  // A certificate valid two hours from now is reported as a ClockError, separate from
  // ErrNotTrusted.
  EXPECT_NE(err.As<relay::ClockError>(), nullptr) << err.Text();
}

TEST_F(DrophelpAdmission, ThePeerHookTakesRelayedViewersWithTheAnnouncedKeyOnly) {
  net::Certificate ann = Issue(kAnn).Leaf();
  auto [direct, unused] = net::Pipe();
  transport::PeerIdentity peer{std::shared_ptr<net::Conn>(std::move(direct)), ann, ann.PublicKeyFingerprint()};
  // A plain pipe connection is refused before any key is compared.
  base::Result<std::string> got = drop_->admitPeer(base::Context::Background(), peer);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "Drophelp accepts relayed viewers only");

  // A relayed connection carrying a different key than the peer's announced fingerprint is
  // refused; with the matching key the result is the certificate's email.
  peer.Conn = std::make_shared<RelayedConn>(Issue(kAnn).Leaf().PublicKeyFingerprint());
  got = drop_->admitPeer(base::Context::Background(), peer);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "relayed peer is not the announced key");

  peer.Conn = std::make_shared<RelayedConn>(ann.PublicKeyFingerprint());
  got = drop_->admitPeer(base::Context::Background(), peer);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, kAnn);
}

// consentDetail joins the user name and "from" the host with " · ", and falls back to "through the
// support server" when both are empty.
TEST(DrophelpConsentDetail, NamesWhoAndWhereFrom) {
  struct Case {
    std::string user, host, detail;
  };
  const std::vector<Case> cases = {
      {"", "", "through the support server"},
      {"", "desk-7", "from desk-7"},
      {"Ann", "", "Ann"},
      {"Ann", "desk-7", "Ann · from desk-7"},
  };
  for (const Case& c : cases) {
    proto::Hello hello;
    hello.Username = c.user;
    hello.Hostname = c.host;
    EXPECT_EQ(consentDetail(hello), c.detail) << c.user << "/" << c.host;
  }
}

// Each answer is logged as a number, 1 for ViewOnly, 2 for Control and 0 for Deny, and a failed
// question logs 0 with the error's text; Deny and a failure both return "connection refused".
TEST_F(DrophelpAdmission, TheAnswerBecomesTheViewOnlyFlagAndDenyOrFailureRefuses) {
  base::LogCapture log;
  auto session = std::make_shared<transport::Session>();
  session->ViewerEmail = kAnn;

  window_->answer = agentui::Consent::ViewOnly;
  EXPECT_FALSE(drop_->consent(base::Context::Background(), session));
  // ViewOnly sets the session's flag and the later Control clears it on the same session.
  EXPECT_TRUE(session->ViewOnly());
  window_->answer = agentui::Consent::Control;
  EXPECT_FALSE(drop_->consent(base::Context::Background(), session));
  EXPECT_FALSE(session->ViewOnly());
  window_->answer = agentui::Consent::Deny;
  EXPECT_EQ(drop_->consent(base::Context::Background(), session).Text(), "connection refused");
  window_->refusal = base::Error("another supporter is connected");
  EXPECT_EQ(drop_->consent(base::Context::Background(), session).Text(), "connection refused");

  std::vector<std::string> lines = log.Lines();
  const std::vector<std::string> expected = {
      "[DROPHELP] request from ann@example.com: answer=1 err=<nil>",
      "[DROPHELP] request from ann@example.com: answer=2 err=<nil>",
      "[DROPHELP] request from ann@example.com: answer=0 err=<nil>",
      "[DROPHELP] request from ann@example.com: answer=0 err=another supporter is connected",
  };
  EXPECT_EQ(lines, expected);
}

// The viewer left, or a relay admin ended the session, while the person
// clicked: the answer that comes then admits nobody and the question's
// session is no longer tracked.
TEST_F(DrophelpAdmission, AnAnswerGivenAsTheSessionEndsAdmitsNobody) {
  // whileAsked cancels ctx during the question, so the end comes before the answer; both admitting
  // answers are refused, and activeCount drops back to zero so no ended session stays tracked.
  for (agentui::Consent given : {agentui::Consent::ViewOnly, agentui::Consent::Control}) {
    auto session = std::make_shared<transport::Session>();
    session->ViewerEmail = kAnn;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    window_->answer = given;
    window_->whileAsked = cancel;
    EXPECT_EQ(drop_->consent(ctx, session).Text(), "connection refused") << static_cast<int>(given);
    EXPECT_EQ(drop_->activeCount(), 0u) << static_cast<int>(given);
  }
}

TEST_F(DrophelpAdmission, ARelayEndOfTheWaitQuitsFiveSecondsLaterAndAnUnknownSessionChangesNothing) {
  base::LogCapture log;
  // An id the relay does not know leaves the window untouched and starts no quit.
  drop_->relayEnded(std::string(43, 'X'));
  EXPECT_TRUE(window_->states.empty());

  // An empty id means the wait itself ended: the window shows the sentence and a quit is scheduled
  // on clock_.
  drop_->relayEnded("");
  EXPECT_EQ(window_->states, std::vector<std::string>{"Session ended by relay admin. Drophelp closes."});
  // WaitFor with no timeout passes only because relayEnded logs before it returns.
  EXPECT_TRUE(log.WaitFor("[DROPHELP] a relay admin ended the wait; quitting", 0ms));
  // The quit fires at exactly 5000 ms: at 4999 ms nothing, one more millisecond makes the count
  // one.
  clock_.Advance(4999ms);
  EXPECT_EQ(quits_.load(), 0);
  clock_.Advance(1ms);
  EXPECT_EQ(quits_.load(), 1);
}

TEST_F(DrophelpAdmission, TheEndWaitsAtMostThreeSecondsForTheRelayLogin) {
  // Runs once with relayDone already set and once without, each on its own dropHelp and log
  // capture.
  for (bool done : {true, false}) {
    base::LogCapture log;
    dropHelp drop([] {}, clock_);
    drop.ui = window_;
    base::Result<std::unique_ptr<net::TcpListener>> listener = net::Listen(0);
    ASSERT_TRUE(listener.ok());
    drop.listener = std::move(*listener);
    if (done) drop.relayDone->Set();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // ctx is cancelled before serve starts, so serve goes straight to its end and returns no
    // error.
    cancel();
    networkConfig settings;
    EXPECT_FALSE(drop.serve(ctx, nullptr, transport::Server{}, settings));
    // Which line is logged depends on whether relayDone was set before serve ended.
    EXPECT_TRUE(log.WaitFor(done ? "[DROPHELP] relay login ended"
                                 : "[DROPHELP] relay login still closing; the process exit ends it",
                            0ms))
        << done << "\n" << testing::PrintToString(log.Lines());
  }
}

TEST(DrophelpRelayState, AWindowWithoutARelayLineGetsTheSentence) {
  recordingWindow window;
  relay::AgentState state;
  state.Connected = true;
  // Connected shows the ready sentence; not connected and no error shows the connecting sentence;
  // with an error its text is appended in parentheses.
  showRelayState(window, "relay.example", state);
  state.Connected = false;
  showRelayState(window, "relay.example", state);
  state.Error = "connection refused";
  showRelayState(window, "relay.example", state);
  const std::vector<std::string> expected = {
      "Ready. Your supporter can connect now; you will be asked first.",
      "Connecting to the support server…",
      "Cannot reach the support server; trying again. (connection refused)",
  };
  EXPECT_EQ(window.states, expected);
}

}  // namespace
}  // namespace kiv::agent
