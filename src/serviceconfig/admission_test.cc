/*
 * Tests Store's admission decisions with certificates issued on the fly by a test group CA and a
 * foreign CA, under a wall clock frozen at now_ and a relay clock that reads it. A table-driven
 * test covers the trusted-viewer path, the relay path and each AI entry point. Further tests check
 * that trust-list and CA-set changes apply at once and that clock refusals are logged and
 * detectable through wrapping. Others check that announced and renewed AI certificates teach the
 * relay clock, that AdmitAIViewer asks the relay only about trusted viewers, and that concurrent
 * CA-set pushes never expose a half-applied set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/test_certs.h"
#include "relay/test_der.h"
#include "relay/viewer_trust.h"
#include "serviceconfig/store.h"
#include "serviceconfig/test_folder.h"

namespace kiv::serviceconfig {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Fixed-shape filler identifiers; kAgentString is a relay agent string that RelaySet accepts, and
// kAgent is the agent fingerprint the AI calls present.
const std::string kPin(64, 'c');
const std::string kAgentString = "relay.example.com:4223#" + kPin + "!token";
const std::string kAgent(64, 'a');
const std::string kOtherAgent(64, 'b');
const std::string kGroupID = std::string(42, 'G') + "A";
const std::string kOtherGroupID = std::string(42, 'H') + "A";
const std::string kAccount = std::string(42, 'c') + "A";

constexpr int64_t kPicture = relay::AIGrant::Picture;
constexpr int64_t kLAN = relay::AIGrant::LAN;

// The DER value of a grant extension.
net::Bytes GrantDer(int64_t rights, const std::vector<std::string>& targets) {
  using namespace relay::testder;
  // Targets are concatenated as strings inside one SEQUENCE; the cases use "m:" with an agent
  // fingerprint to name one computer and "g:" with a group ID to name a group.
  Bytes list;
  for (const std::string& t : targets) list = Cat({list, Str(t)});
  // The second field becomes Grant.Account, which the tests compare with kAccount; the rights
  // integer and the targets are the parts the cases vary.
  return Seq({Int(1), Str(kAccount, relay::kTagIA5String), Str(std::string(42, 'r') + "A"), Str("Helper"),
              Str("Ann Lee"), Int(rights), Tlv(relay::kTagSequence, list)});
}

// A viewer certificate as a test wants it. issued is the relay's issue time
// against the test's clock: for an AI certificate its NotAfter less 1 minute,
// for any other its NotBefore plus 5 minutes.
struct Leaf {
  bool foreign = false;
  std::string email = "ann@example.com";
  bool ai = false;
  // By default both rights are granted, so AI cases pass on the LAN unless a case removes LAN.
  int64_t rights = kPicture | kLAN;
  // The default target names kAgent, so the grant permits the agent the tests present.
  std::vector<std::string> targets = {"m:" + kAgent};
  base::Duration issued{};
  // Read only for AI certificates; any other leaf lives 24 hours.
  base::Duration lifetime = minutes(5);
  // A key of its own instead of the test's one key.
  bool ownKey = false;
};

// An AI leaf with the default email, rights, target and five-minute lifetime, issued at the given
// offset from the test's clock.
Leaf AI(base::Duration issued = {}) {
  Leaf l;
  l.ai = true;
  l.issued = issued;
  return l;
}

// Certificates from a group CA and a foreign one, and stores over a relay
// folder whose clocks the test sets: the wall clock stands at now_, and the
// relay clock reads the same wall clock.
class AdmissionTest : public RelayFolderTest {
 protected:
  void SetUp() override {
    RelayFolderTest::SetUp();
    base::Result<net::TestCa> group = net::TestCa::Root("group");
    base::Result<net::TestCa> foreign = net::TestCa::Root("foreign");
    ASSERT_TRUE(group.ok() && foreign.ok());
    group_ = *group;
    foreign_ = *foreign;
  }

  // Every leaf is a client-authentication certificate with a digital-signature key usage and the
  // leaf's one email.
  net::Certificate Make(const Leaf& l) const {
    net::CertOptions opts;
    opts.emails = {l.email};
    opts.keyUsage = net::kKeyUsageDigitalSignature;
    opts.extKeyUsage = {std::string(net::kOidClientAuth)};
    if (l.ai) {
      // Example: AI() gives NotAfter t0+1 min and NotBefore t0-4 min; AI(minutes(2)) shifts both
      // by 2 min, which the relay clock later learns as a skew of 2 min.
      opts.notAfter = t0_ + l.issued + minutes(1);
      opts.notBefore = opts.notAfter - l.lifetime;
      opts.extensions = {{std::string(relay::kAIGrantOID), true, GrantDer(l.rights, l.targets)}};
    } else {
      // Example: issued 10 min gives NotBefore t0+5 min, so at now_ = t0 the leaf is not yet
      // valid.
      opts.notBefore = t0_ + l.issued - minutes(5);
      opts.notAfter = opts.notBefore + hours(24);
    }
    // Sharing key_ gives every leaf the fingerprint ViewerStore lists; ownKey yields a fingerprint
    // that is not listed.
    if (!l.ownKey) opts.key = key_;
    base::Result<net::TlsCertificate> made = (l.foreign ? foreign_ : group_).Issue(opts);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    return made->Leaf();
  }

  Clocks TestClocks() {
    // The store gets a raw pointer to clock_, so clock_ must outlive it and a new store must be
    // opened after each Reset.
    return Clocks{[this] { return now_; }, clock_.get()};
  }

  // An empty relay folder and a relay clock that has learned nothing.
  void Reset() {
    ResetFolder();
    clock_ = NewClock();
  }

  std::unique_ptr<relay::RelayClock> NewClock() {
    return std::make_unique<relay::RelayClock>([this] { return now_; });
  }

  // A store with a relay: ann is a member on the trusted list, bob only
  // trusted, carol only a member, dave both.
  std::shared_ptr<Store> RelayStore() {
    // The revision is read from a fresh snapshot before each change.
    std::shared_ptr<Store> store = MustOpen(TestClocks());
    EXPECT_FALSE(store->RelaySet(1, kAgentString));
    for (const char* email : {"ann@example.com", "bob@example.com", "dave@example.com"}) {
      EXPECT_FALSE(store->EmailAdd(store->Snapshot().Revision, email));
    }
    // Generation 1 holds an entry that does not parse followed by the group CA; with the trusted
    // list above, ann and dave pass, bob lacks membership and carol trust.
    EXPECT_FALSE(store->SetCASet(kGroupID, 1, {{0x30, 0x00}, group_.cert.Der()},
                                 {"ann@example.com", "carol@example.com", "dave@example.com"}));
    return store;
  }

  // A store without a relay whose trusted-viewer list holds the test key.
  std::shared_ptr<Store> ViewerStore() {
    Settings s;
    // The settings are written before the store opens, so it starts with this list and no relay.
    s.Viewers = std::vector<Viewer>{{"Ann's Mac", KeyFingerprint(), {}}};
    Write(kSettingsFile, EncodeSettings(s));
    return MustOpen(TestClocks());
  }

  std::string KeyFingerprint() const { return net::Fingerprint(key_.Public().SpkiDer()); }

  // Teaches the relay clock a skew of zero.
  void LearnNoSkew() { ASSERT_FALSE(clock_->Learn(Make(AI()), t0_)); }

  // Cut to whole seconds so certificate times, which X.509 stores to the second, land exactly on
  // offsets such as 300 s against 301 s.
  net::WallTime t0_ = std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now());
  net::WallTime now_ = t0_;
  std::unique_ptr<relay::RelayClock> clock_ = NewClock();
  net::TestCa group_;
  net::TestCa foreign_;
  net::PrivateKey key_ = *net::PrivateKey::GenerateP256();
};

// The entry point a table case calls and the outcome it expects.
enum class Call { kAdmit, kTrustAI, kAdmitAIPeer, kAnnounced };
enum class Want { kOK, kNotTrusted, kNotAuthorised, kOutside, kNoLAN, kClock };

// Sentinels are matched with Is; a clock refusal only by its type through As, since its text
// varies.
void ExpectOutcome(const base::Error& err, Want want, const std::string& name) {
  switch (want) {
    case Want::kOK:
      EXPECT_FALSE(err) << name << ": " << err.Text();
      return;
    case Want::kNotTrusted:
      EXPECT_TRUE(err.Is(relay::ErrNotTrusted())) << name << ": " << err.Text();
      return;
    case Want::kNotAuthorised:
      EXPECT_TRUE(err.Is(ErrNotAuthorised())) << name << ": " << err.Text();
      return;
    case Want::kOutside:
      EXPECT_TRUE(err.Is(ErrOutsideGrant())) << name << ": " << err.Text();
      return;
    case Want::kNoLAN:
      EXPECT_TRUE(err.Is(ErrNoLANAccess())) << name << ": " << err.Text();
      return;
    case Want::kClock:
      EXPECT_NE(err.As<relay::ClockError>(), nullptr) << name << ": " << err.Text();
      return;
  }
}

TEST_F(AdmissionTest, Decisions) {
  struct Case {
    std::string name;
    bool relay;       // a relay is stored; else the trusted-viewer list decides
    bool learned;     // the relay clock has learned a skew of zero
    Call call;
    std::optional<Leaf> leaf;  // none: no certificate
    bool relayed;
    Want want;
    std::string email;  // for kOK
  };
  Leaf foreign;
  foreign.foreign = true;
  Leaf unlisted;
  unlisted.ownKey = true;
  Leaf bob, carol, early, far, group, noLAN, expired, longLived;
  bob.email = "bob@example.com";
  carol.email = "carol@example.com";
  // early becomes valid only at t0+5 min.
  early.issued = minutes(10);
  far = AI();
  far.targets = {"m:" + kOtherAgent, "g:" + kOtherGroupID};
  group = AI();
  group.targets = {"g:" + kGroupID};
  noLAN = AI();
  noLAN.rights = kPicture;
  // NotAfter lies at t0-9 min, already past at now_.
  expired = AI(-minutes(10));
  longLived = AI();
  // One second over six minutes, which TrustAI refuses while the default five minutes passes.
  longLived.lifetime = minutes(6) + seconds(1);
  // Example: "AI 301 s ahead before learning" has NotAfter t0+302 s and exceeds the unlearned
  // clock's 300 s, while learned cases allow only 5 s. "AI expired, window not judged" passes
  // because TrustAI ignores the validity period. "AI certificate to Admit" shows that Admit
  // refuses AI certificates. Announcements are bounded at 5 min by Learn.
  const Case cases[] = {
      {"listed key on the LAN", false, false, Call::kAdmit, Leaf{}, false, Want::kOK, ""},
      {"listed key relayed", false, false, Call::kAdmit, Leaf{}, true, Want::kNotTrusted, ""},
      {"no certificate without relay", false, false, Call::kAdmit, std::nullopt, false, Want::kNotTrusted, ""},
      {"unlisted key", false, false, Call::kAdmit, unlisted, false, Want::kNotAuthorised, ""},
      {"AI without relay", false, false, Call::kTrustAI, AI(), true, Want::kNotTrusted, ""},
      {"AI peer without relay", false, false, Call::kAdmitAIPeer, AI(), true, Want::kNotTrusted, ""},
      {"announced without relay", false, false, Call::kAnnounced, Leaf{}, true, Want::kNotTrusted, ""},
      {"member on the list, LAN", true, false, Call::kAdmit, Leaf{}, false, Want::kOK, "ann@example.com"},
      {"member on the list, relayed", true, false, Call::kAdmit, Leaf{}, true, Want::kOK, "ann@example.com"},
      {"foreign CA", true, false, Call::kAdmit, foreign, false, Want::kNotTrusted, ""},
      {"trusted but no member", true, false, Call::kAdmit, bob, false, Want::kNotTrusted, ""},
      {"member not trusted", true, false, Call::kAdmit, carol, false, Want::kNotTrusted, ""},
      {"no certificate with relay", true, false, Call::kAdmit, std::nullopt, false, Want::kNotTrusted, ""},
      {"AI certificate to Admit", true, false, Call::kAdmit, AI(), true, Want::kNotTrusted, ""},
      {"viewer not yet valid", true, false, Call::kAdmit, early, false, Want::kClock, ""},
      {"announced viewer", true, false, Call::kAnnounced, Leaf{}, true, Want::kOK, ""},
      {"AI 300 s ahead before learning", true, false, Call::kAdmitAIPeer, AI(seconds(300)), true, Want::kOK,
       "ann@example.com"},
      {"AI 301 s ahead before learning", true, false, Call::kAdmitAIPeer, AI(seconds(301)), true, Want::kClock, ""},
      {"AI 5 s ahead once learned", true, true, Call::kAdmitAIPeer, AI(seconds(5)), true, Want::kOK,
       "ann@example.com"},
      {"AI 6 s ahead once learned", true, true, Call::kAdmitAIPeer, AI(seconds(6)), true, Want::kClock, ""},
      {"AI expired", true, false, Call::kAdmitAIPeer, expired, true, Want::kNotTrusted, ""},
      {"AI expired, window not judged", true, false, Call::kTrustAI, expired, true, Want::kOK, "ann@example.com"},
      {"AI living too long", true, false, Call::kTrustAI, longLived, true, Want::kNotTrusted, ""},
      {"AI of a foreign CA", true, false, Call::kTrustAI, Leaf{.foreign = true, .ai = true}, true,
       Want::kNotTrusted, ""},
      {"AI for another computer and group", true, false, Call::kAdmitAIPeer, far, true, Want::kOutside, ""},
      {"AI for the group", true, false, Call::kAdmitAIPeer, group, false, Want::kOK, "ann@example.com"},
      {"AI without LAN right on the LAN", true, false, Call::kAdmitAIPeer, noLAN, false, Want::kNoLAN, ""},
      {"AI without LAN right relayed", true, false, Call::kAdmitAIPeer, noLAN, true, Want::kOK, "ann@example.com"},
      {"announced AI 5 min ahead", true, false, Call::kAnnounced, AI(minutes(5)), true, Want::kOK, ""},
      {"announced AI more than 5 min ahead", true, false, Call::kAnnounced, AI(minutes(5) + seconds(1)), true,
       Want::kClock, ""},
      {"announced AI outside the grant", true, false, Call::kAnnounced, far, true, Want::kOutside, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty folder and an unlearned clock, so no settings or skew carry
    // over between cases.
    Reset();
    std::shared_ptr<Store> store = c.relay ? RelayStore() : ViewerStore();
    if (c.learned) LearnNoSkew();
    // A default-constructed Certificate is the empty one the no-certificate cases pass.
    const net::Certificate cert = c.leaf ? Make(*c.leaf) : net::Certificate();
    base::Error err;
    std::string email;
    switch (c.call) {
      case Call::kAdmit: {
        base::Result<std::string> got = store->Admit(cert, c.relayed, now_);
        err = got.error();
        email = got.value_or("");
        break;
      }
      case Call::kTrustAI: {
        base::Result<relay::AIViewer> got = store->TrustAI(cert, kAgent, c.relayed);
        err = got.error();
        if (got.ok()) email = got->Email;
        break;
      }
      case Call::kAdmitAIPeer: {
        base::Result<relay::AIViewer> got = store->AdmitAIPeer(cert, kAgent, c.relayed);
        err = got.error();
        if (got.ok()) email = got->Email;
        break;
      }
      // Announced returns only an error, so its OK cases expect an empty email.
      case Call::kAnnounced:
        err = store->Announced(cert, kAgent);
        break;
    }
    ExpectOutcome(err, c.want, c.name);
    if (c.want == Want::kOK) {
      EXPECT_EQ(email, c.email) << c.name;
    }
  }
}

// Admit reads the current lists on every call: removing ann's email refuses her, adding it back
// admits her, a generation without her refuses her, and one whose only CA fails to parse refuses
// her though she is a member.
TEST_F(AdmissionTest, TrustListAndGroupChangesTakeEffect) {
  std::shared_ptr<Store> store = RelayStore();
  const net::Certificate ann = Make(Leaf{});
  ASSERT_TRUE(store->Admit(ann, false, now_).ok());
  ASSERT_FALSE(store->EmailRemove(store->Snapshot().Revision, "ann@example.com"));
  EXPECT_TRUE(store->Admit(ann, false, now_).error().Is(relay::ErrNotTrusted()));
  ASSERT_FALSE(store->EmailAdd(store->Snapshot().Revision, "ann@example.com"));
  ASSERT_TRUE(store->Admit(ann, false, now_).ok());
  ASSERT_FALSE(store->SetCASet(kGroupID, 2, {group_.cert.Der()}, {"dave@example.com"}));
  EXPECT_TRUE(store->Admit(ann, false, now_).error().Is(relay::ErrNotTrusted()));
  ASSERT_FALSE(store->SetCASet(kGroupID, 3, {{0x01}}, {"ann@example.com"}));
  EXPECT_TRUE(store->Admit(ann, false, now_).error().Is(relay::ErrNotTrusted()))
      << "a CA that does not parse vouches for nobody";
}

TEST_F(AdmissionTest, CASetFromTheFileIsUsedWithoutItsBrokenEntry) {
  RelayStore();
  // Reopening reads the CA set RelayStore wrote and admits ann through the parsable CA, while the
  // entry that does not parse is kept in the file.
  std::shared_ptr<Store> reopened = MustOpen(TestClocks());
  base::Result<std::string> got = reopened->Admit(Make(Leaf{}), false, now_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "ann@example.com");
  EXPECT_NE(Read(kCASetFile).find("\"Certificates\":[\"MAA=\","), std::string::npos)
      << "the entry that does not parse stays in the set";
}

TEST_F(AdmissionTest, AuthenticateByTheTrustedViewerList) {
  std::shared_ptr<Store> store = ViewerStore();
  std::string upper = KeyFingerprint();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case and a leading blank still match, because Authenticate compares the canonical
  // fingerprint.
  EXPECT_FALSE(store->Authenticate(" " + upper, now_));
  EXPECT_TRUE(store->Authenticate(kOtherAgent, now_).Is(ErrNotAuthorised()));
  EXPECT_TRUE(store->Authenticate("abc", now_).Is(ErrBadFingerprint()));
  ASSERT_FALSE(store->RelaySet(1, kAgentString));
  // Once a relay is stored, the listed key no longer authenticates.
  EXPECT_TRUE(store->Authenticate(KeyFingerprint(), now_).Is(ErrNotAuthorised())) << "a relay replaces the list";
}

TEST_F(AdmissionTest, ClockRefusalsAreLoggedAndStayFindable) {
  base::LogCapture log;
  std::shared_ptr<Store> store = RelayStore();
  Leaf early;
  early.issued = minutes(10);
  const base::Error err = store->Admit(Make(early), false, now_).error();
  ASSERT_NE(err.As<relay::ClockError>(), nullptr);
  EXPECT_NE(base::Error::Wrap(err, "relay").As<relay::ClockError>(), nullptr);
  // The foreign-CA refusal is not a clock error, so it adds no log line.
  EXPECT_TRUE(store->Admit(Make(Leaf{.foreign = true}), false, now_).error());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "[RELAY] viewer certificate refused: " + err.Text());

  // Of these three direct calls only the wrapped clock error logs, and its text includes the
  // wrapping prefix.
  logClock("thing", base::Error::Wrap(err, "wrapped"));
  logClock("thing", relay::ErrNotTrusted());
  logClock("thing", base::Error());
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[1], "[RELAY] thing refused: wrapped: " + err.Text());
}

TEST_F(AdmissionTest, AnnouncedAICertificateTeachesTheRelayClock) {
  std::shared_ptr<Store> store = RelayStore();
  ASSERT_FALSE(clock_->Learned());
  // AI(minutes(2)) has NotAfter t0+3 min; learning reads it as issued at t0+2 min, giving a skew
  // of 2 min.
  ASSERT_FALSE(store->Announced(Make(AI(minutes(2))), kAgent));
  EXPECT_TRUE(clock_->Learned());
  EXPECT_EQ(clock_->Skew(), minutes(2));
  // Against the learned clock, the tolerance is 5 s either way.
  EXPECT_TRUE(store->AdmitAIPeer(Make(AI(minutes(2) + seconds(5))), kAgent, true).ok());
  EXPECT_NE(store->AdmitAIPeer(Make(AI(minutes(2) + seconds(6))), kAgent, true).error().As<relay::ClockError>(),
            nullptr);

  // Six minutes is refused by Learn, so the skew learned earlier is kept.
  EXPECT_NE(store->Announced(Make(AI(minutes(6))), kAgent).As<relay::ClockError>(), nullptr);
  EXPECT_EQ(clock_->Skew(), minutes(2)) << "a refused skew is not stored";
}

TEST_F(AdmissionTest, AdmitAIViewerAsksTheRelay) {
  std::shared_ptr<Store> store = RelayStore();
  base::LogCapture log;
  const net::Certificate cert = Make(AI());
  // Records each renew call so the test can see what AdmitAIViewer handed to the relay.
  struct Asked {
    int calls = 0;
    bool lan = false;
    std::string account;
    net::Certificate current;
  } asked;
  base::Result<net::Certificate> answer = cert;
  const RenewFunc renew = [&](const base::Context&, const net::Certificate& current, const relay::AIGrant& grant,
                              bool lan) -> base::Result<net::Certificate> {
    ++asked.calls;
    asked.current = current;
    asked.lan = lan;
    asked.account = grant.Account;
    return answer;
  };

  // relayed is false, so renew is asked with lan true.
  base::Result<relay::AIViewer> got = store->AdmitAIViewer(base::Context(), cert, kAgent, false, renew);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Email, "ann@example.com");
  EXPECT_EQ(got->Grant.Account, kAccount);
  EXPECT_EQ(asked.calls, 1);
  EXPECT_EQ(asked.current, cert);
  EXPECT_TRUE(asked.lan);
  EXPECT_EQ(asked.account, kAccount);

  // A revocation is logged with account and email but reported only as ErrNotConfirmed.
  answer = relay::ErrRevoked();
  EXPECT_TRUE(store->AdmitAIViewer(base::Context(), cert, kAgent, true, renew).error().Is(ErrNotConfirmed()));
  EXPECT_FALSE(asked.lan);
  EXPECT_TRUE(log.WaitFor("[AI] the relay did not confirm AI account " + kAccount +
                              " for ann@example.com: the relay revoked this AI grant",
                          std::chrono::milliseconds(0)));

  // A wrapped clock error from the relay still reaches the caller as a ClockError.
  const base::Error skew = relay::ClockErrorOf(relay::ClockError{minutes(7), false, ""});
  answer = base::Error::Wrap(skew, "renewal");
  EXPECT_NE(store->AdmitAIViewer(base::Context(), cert, kAgent, true, renew).error().As<relay::ClockError>(),
            nullptr);

  asked.calls = 0;
  // A foreign AI certificate fails TrustAI, so renew is never called.
  EXPECT_TRUE(
      store->AdmitAIViewer(base::Context(), Make(Leaf{.foreign = true, .ai = true}), kAgent, true, renew)
          .error()
          .Is(relay::ErrNotTrusted()));
  EXPECT_EQ(asked.calls, 0) << "an untrusted viewer is not put to the relay";

  answer = cert;
  // The relay confirms, but the certificate is 400 s ahead of an unlearned clock allowing 300 s,
  // so AdmitAIPeer refuses it.
  EXPECT_NE(store->AdmitAIViewer(base::Context(), Make(AI(seconds(400))), kAgent, true, renew)
                .error()
                .As<relay::ClockError>(),
            nullptr)
      << "the presented certificate is judged after the confirmation";
}

TEST_F(AdmissionTest, RenewedAIMustBeTheSameGrantForTheSameAccount) {
  std::shared_ptr<Store> store = RelayStore();
  base::LogCapture log;
  const net::Certificate current = Make(AI());
  // The grant as TrustAI reads it from the current certificate, taken as relayed.
  const relay::AIGrant grant = store->TrustAI(current, kAgent, true)->Grant;

  Leaf otherRights = AI(seconds(30));
  otherRights.rights = kPicture;
  Leaf dave = AI(seconds(30));
  dave.email = "dave@example.com";
  Leaf foreign = AI(seconds(30));
  foreign.foreign = true;
  // Other rights, another member's email and a foreign CA each fail before Learn, so the clock
  // stays unlearned.
  for (const Leaf& l : {otherRights, dave, foreign}) {
    EXPECT_TRUE(store->RenewedAI(Make(l), current, grant, kAgent, false).Is(relay::ErrRevoked()));
  }
  EXPECT_FALSE(clock_->Learned());

  // Six minutes ahead is more than Learn takes, so a clock error is returned and logged under the
  // grant label.
  const base::Error skew = store->RenewedAI(Make(AI(minutes(6))), current, grant, kAgent, false);
  ASSERT_NE(skew.As<relay::ClockError>(), nullptr) << skew.Text();
  EXPECT_TRUE(log.WaitFor("[RELAY] the relay's AI grant refused: ", std::chrono::milliseconds(0)));

  // Thirty seconds ahead is learned as a skew of 30 s and then admitted.
  ASSERT_FALSE(store->RenewedAI(Make(AI(seconds(30))), current, grant, kAgent, false));
  EXPECT_TRUE(clock_->Learned());
  EXPECT_EQ(clock_->Skew(), seconds(30));

  Leaf noLAN = AI(seconds(30));
  noLAN.rights = kPicture;
  const net::Certificate relayedCurrent = Make(noLAN);
  const relay::AIGrant relayedGrant = store->TrustAI(relayedCurrent, kAgent, true)->Grant;
  // lan false makes TrustAI treat the renewal as relayed, where the missing LAN right does not
  // matter; lan true yields ErrNoLANAccess, which RenewedAI turns into ErrRevoked.
  EXPECT_FALSE(store->RenewedAI(Make(noLAN), relayedCurrent, relayedGrant, kAgent, false));
  EXPECT_TRUE(store->RenewedAI(Make(noLAN), relayedCurrent, relayedGrant, kAgent, true).Is(relay::ErrRevoked()))
      << "on the LAN the renewed grant needs the LAN right";
}

// Pushes of the CA set race the admission of a viewer it names or not: every
// decision sees one whole set.
TEST_F(AdmissionTest, SetCASetRacingAdmit) {
  std::shared_ptr<Store> store = RelayStore();
  const net::Certificate ann = Make(Leaf{});
  const net::Bytes ca = group_.cert.Der();
  // Starts the race from a set with only the group CA and both members.
  ASSERT_FALSE(store->SetCASet(kGroupID, 1, {ca}, {"dave@example.com", "ann@example.com"}));
  std::atomic<bool> done{false};
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> viewers;
  // Each answer must be ann's email or ErrNotTrusted and the member count one or two; anything
  // else would show a partly applied set.
  for (int i = 0; i < 4; ++i) {
    viewers.emplace_back([&] {
      while (!done.load()) {
        base::Result<std::string> got = store->Admit(ann, true, now_);
        if (got.ok()) {
          EXPECT_EQ(*got, "ann@example.com");
          ++admitted;
        } else {
          EXPECT_TRUE(got.error().Is(relay::ErrNotTrusted())) << got.error().Text();
          ++refused;
        }
        const size_t members = store->Members().size();
        EXPECT_TRUE(members == 1 || members == 2) << members;
      }
    });
  }
  // Even generations carry the CA and name ann, odd ones neither; the last, 41, is odd, so ann is
  // refused after the race.
  for (int generation = 2; generation < 42; ++generation) {
    const bool withAnn = generation % 2 == 0;
    std::vector<std::string> members = {"dave@example.com"};
    if (withAnn) members.push_back("ann@example.com");
    ASSERT_FALSE(store->SetCASet(kGroupID, generation, withAnn ? std::vector<net::Bytes>{ca} : std::vector<net::Bytes>{},
                                 members));
    std::this_thread::yield();
  }
  done = true;
  for (std::thread& t : viewers) t.join();
  // At least one decision ran during the race.
  EXPECT_GT(admitted.load() + refused.load(), 0);
  EXPECT_TRUE(store->Admit(ann, true, now_).error().Is(relay::ErrNotTrusted()));
  EXPECT_EQ(store->CAGeneration().Generation, 41);
}

}  // namespace
}  // namespace kiv::serviceconfig
