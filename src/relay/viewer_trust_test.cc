/*
 * Tests VerifyViewer and its helpers with certificates issued on the fly. The fixture makes a
 * group CA around a whole-second now_, issues viewer certificates shaped by ViewerOptions and
 * checks them against members_ and trusted_ at now_. Each test changes one option, list or CA,
 * then checks whether the e-mail comes back or which error does: ErrNotTrusted by identity, or a
 * ClockError by its fields and text.
 */
#include "relay/viewer_trust.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/test_certs.h"

namespace kiv::relay {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const char kAnn[] = "ann@example.com";

// Whole seconds, as certificate times hold, so now_ plus whole minutes reads back from a
// certificate exactly equal, which IssuedTime and the slack edges rely on.
net::WallTime WholeSecondsNow() { return std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now()); }

// A CA with the validity a test asks for.
net::TestCa MakeCa(const std::string& name, net::WallTime notBefore, net::WallTime notAfter) {
  net::CertOptions opts;
  opts.commonName = name;
  opts.isCA = true;
  opts.keyUsage = net::kKeyUsageCertSign | net::kKeyUsageCRLSign | net::kKeyUsageDigitalSignature;
  opts.notBefore = notBefore;
  opts.notAfter = notAfter;
  auto made = net::SelfSigned(opts);
  // EXPECT, not ASSERT, since gtest's fatal assertions need a void function; on failure the
  // dereference below still runs.
  EXPECT_TRUE(made.ok());
  return net::TestCa{made->Leaf(), made->key};
}

class ViewerTrustTest : public ::testing::Test {
 protected:
  // now_ is set by its initializer before SetUp, so the group CA spans a day before to thirty days
  // after the same now_ the certificates use.
  void SetUp() override { group_ = MakeCa("group", now_ - hours(24), now_ + hours(24 * 30)); }

  // A relayed viewer's certificate as the relay issues it.
  net::CertOptions ViewerOptions(const std::string& email = kAnn) const {
    net::CertOptions opts;
    opts.emails = {email};
    opts.keyUsage = net::kKeyUsageDigitalSignature;
    opts.extKeyUsage = {std::string(net::kOidClientAuth)};
    // Ten minutes back to an hour ahead, so at now_ neither the not-yet-valid nor the expiry check
    // applies unless a test moves these.
    opts.notBefore = now_ - minutes(10);
    opts.notAfter = now_ + hours(1);
    return opts;
  }

  net::Certificate Issue(const net::CertOptions& opts, const net::TestCa* ca = nullptr) const {
    auto made = (ca ? *ca : group_).Issue(opts);
    EXPECT_TRUE(made.ok());
    return made->Leaf();
  }

  base::Result<std::string> Verify(const net::Certificate& cert, const std::vector<net::Certificate>& cas) const {
    return VerifyViewer(cert, cas, members_, trusted_, now_);
  }
  base::Result<std::string> Verify(const net::Certificate& cert) const { return Verify(cert, {group_.cert}); }

  net::WallTime now_ = WholeSecondsNow();
  net::TestCa group_;
  // Ann and bob are in both lists, eve only in members_, zed only in trusted_.
  std::vector<std::string> members_ = {"bob@example.com", kAnn, "eve@example.com"};
  std::vector<std::string> trusted_ = {kAnn, "bob@example.com", "zed@example.com"};
};

TEST_F(ViewerTrustTest, AcceptsMemberOnTrustedList) {
  auto got = Verify(Issue(ViewerOptions()));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, kAnn);
}

TEST_F(ViewerTrustTest, RefusesCertificateShape) {
  struct Case {
    const char* what;
    void (*change)(net::CertOptions&);
  } cases[] = {
      {"two e-mails", [](net::CertOptions& o) { o.emails.push_back("bob@example.com"); }},
      {"no e-mail", [](net::CertOptions& o) { o.emails.clear(); }},
      {"key encipherment too",
       [](net::CertOptions& o) { o.keyUsage = net::kKeyUsageDigitalSignature | net::kKeyUsageKeyEncipherment; }},
      {"no key usage", [](net::CertOptions& o) { o.keyUsage = 0; }},
      {"server auth too", [](net::CertOptions& o) { o.extKeyUsage.push_back(std::string(net::kOidServerAuth)); }},
      {"no extended key usage", [](net::CertOptions& o) { o.extKeyUsage.clear(); }},
      {"unknown extended key usage", [](net::CertOptions& o) { o.extKeyUsage.push_back("1.2.3.4.5"); }},
      {"domain with capitals", [](net::CertOptions& o) { o.emails = {"ann@Example.com"}; }},
      {"a CA",
       [](net::CertOptions& o) {
         // Key usage stays digital signature alone, so the CA flag by itself gets it refused.
         o.isCA = true;
         o.keyUsage = net::kKeyUsageDigitalSignature;
       }},
  };
  for (const Case& c : cases) {
    net::CertOptions opts = ViewerOptions();
    c.change(opts);
    auto got = Verify(Issue(opts));
    ASSERT_FALSE(got.ok()) << c.what;
    // Each shape must give ErrNotTrusted itself, compared by identity.
    EXPECT_TRUE(got.error().Is(ErrNotTrusted())) << c.what << ": " << got.error().Text();
  }
}

TEST_F(ViewerTrustTest, NeedsMemberAndTrusted) {
  // With zed made a member and eve trusted, zed passes; popping both restores the fixture.
  members_.push_back("zed@example.com");
  trusted_.push_back("eve@example.com");
  EXPECT_TRUE(Verify(Issue(ViewerOptions("zed@example.com"))).ok());
  members_.pop_back();
  trusted_.pop_back();
  // A member but not trusted, and trusted but not a member.
  EXPECT_TRUE(Verify(Issue(ViewerOptions("eve@example.com"))).error().Is(ErrNotTrusted()));
  EXPECT_TRUE(Verify(Issue(ViewerOptions("zed@example.com"))).error().Is(ErrNotTrusted()));
  // Compared exactly: the local part keeps its case.
  EXPECT_TRUE(Verify(Issue(ViewerOptions("Ann@example.com"))).error().Is(ErrNotTrusted()));
}

TEST_F(ViewerTrustTest, MembersAsBothLists) {
  trusted_ = members_;
  EXPECT_TRUE(Verify(Issue(ViewerOptions("eve@example.com"))).ok());
}

TEST_F(ViewerTrustTest, ExpiryHasFiveMinutesOfSlack) {
  net::CertOptions opts = ViewerOptions();
  // The chain check runs at now_ moved into the validity period, so only inTime judges expiry:
  // NotAfter five minutes back plus five minutes of slack still covers now_, six minutes back does
  // not.
  opts.notBefore = now_ - hours(1);
  opts.notAfter = now_ - minutes(4);
  EXPECT_TRUE(Verify(Issue(opts)).ok());
  opts.notAfter = now_ - minutes(5);
  EXPECT_TRUE(Verify(Issue(opts)).ok());
  opts.notAfter = now_ - minutes(6);
  EXPECT_TRUE(Verify(Issue(opts)).error().Is(ErrNotTrusted()));
}

TEST_F(ViewerTrustTest, NotYetValidIsClockError) {
  net::CertOptions opts = ViewerOptions();
  // A minute early: trust passes since the chain time is moved into the period, then inTime with
  // no slack gives Skew as Issued, NotBefore plus 5 minutes, less now_: 1 + 5 = 6 minutes,
  // positive, so behind.
  opts.notBefore = now_ + minutes(1);
  auto got = Verify(Issue(opts));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(ErrNotTrusted()));
  const ClockError* clock = got.error().As<ClockError>();
  ASSERT_NE(clock, nullptr);
  EXPECT_TRUE(clock->AtLeast);
  EXPECT_EQ(clock->Skew, minutes(6));
  EXPECT_TRUE(clock->Computer.empty());
  EXPECT_EQ(got.error().Text(),
            "this computer's clock is at least 6 minutes behind the relay's; set it right (Windows: Settings "
            "\u2192 Time & language \u2192 Date & time \u2192 Sync now)");
  EXPECT_EQ(clock->For("the remote computer").Error(),
            "the remote computer's clock is at least 6 minutes behind the relay's; set it right (Windows: "
            "Settings \u2192 Time & language \u2192 Date & time \u2192 Sync now)");
}

TEST_F(ViewerTrustTest, NotYetValidButUntrustedIsNotTrusted) {
  net::CertOptions opts = ViewerOptions("eve@example.com");
  opts.notBefore = now_ + minutes(1);
  // Trust is checked before time, so the untrusted e-mail is refused before any ClockError.
  EXPECT_TRUE(Verify(Issue(opts)).error().Is(ErrNotTrusted()));
}

TEST_F(ViewerTrustTest, WrongCaRefused) {
  net::TestCa other = MakeCa("other", now_ - hours(1), now_ + hours(24));
  auto got = Verify(Issue(ViewerOptions(), &other));
  EXPECT_TRUE(got.error().Is(ErrNotTrusted()));
  // The same certificate passes once its CA is in the group.
  EXPECT_TRUE(Verify(Issue(ViewerOptions(), &other), {group_.cert, other.cert}).ok());
}

TEST_F(ViewerTrustTest, SecondCaSigning) {
  net::TestCa second = MakeCa("second", now_ - hours(1), now_ + hours(24));
  // The null certificate and group_, which did not sign, are passed over before second is tried.
  auto got = Verify(Issue(ViewerOptions(), &second), {net::Certificate(), group_.cert, second.cert});
  ASSERT_TRUE(got.ok()) << got.error().Text();
}

TEST_F(ViewerTrustTest, ExpiredCaSkippedEvenWhenItSigned) {
  net::TestCa old = MakeCa("old", now_ - hours(48), now_ - minutes(1));
  // A CA gets no slack after NotAfter, so one expired a minute ago is no candidate though its
  // signature holds.
  EXPECT_TRUE(Verify(Issue(ViewerOptions(), &old), {old.cert}).error().Is(ErrNotTrusted()));
}

TEST_F(ViewerTrustTest, CaValidSoonIsUsed) {
  // A CA may start up to five minutes ahead: soon at four is used, with the chain time moved to
  // its NotBefore; later at six is refused.
  net::TestCa soon = MakeCa("soon", now_ + minutes(4), now_ + hours(24));
  net::CertOptions opts = ViewerOptions();
  opts.notBefore = now_ - minutes(30);
  auto got = Verify(Issue(opts, &soon), {soon.cert});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  net::TestCa later = MakeCa("later", now_ + minutes(6), now_ + hours(24));
  EXPECT_TRUE(Verify(Issue(opts, &later), {later.cert}).error().Is(ErrNotTrusted()));
}

TEST_F(ViewerTrustTest, IntermediateCaIsAnAnchor) {
  auto root = net::TestCa::Root("relay root");
  ASSERT_TRUE(root.ok());
  auto intermediate = root->Intermediate("group intermediate");
  ASSERT_TRUE(intermediate.ok());
  // Only the intermediate is given, and it serves as the anchor without the root.
  auto got = Verify(Issue(ViewerOptions(), &*intermediate), {intermediate->cert});
  ASSERT_TRUE(got.ok()) << got.error().Text();
}

TEST_F(ViewerTrustTest, SignerThatIsNoCaSkipped) {
  auto leaf = net::SelfSigned(ViewerOptions("bob@example.com"));
  ASSERT_TRUE(leaf.ok());
  // A self-signed viewer certificate signs as issuer but is no CA, so it is passed over.
  net::TestCa notCa{leaf->Leaf(), leaf->key};
  EXPECT_TRUE(Verify(Issue(ViewerOptions(), &notCa), {notCa.cert}).error().Is(ErrNotTrusted()));
}

TEST_F(ViewerTrustTest, NoCertificateOrNoCas) {
  // A null certificate has no viewer e-mail; with no CAs no candidate is found.
  EXPECT_TRUE(Verify(net::Certificate()).error().Is(ErrNotTrusted()));
  EXPECT_TRUE(Verify(Issue(ViewerOptions()), {}).error().Is(ErrNotTrusted()));
}

TEST_F(ViewerTrustTest, AICertificateGoesThroughAIChecksOnly) {
  net::CertOptions opts = ViewerOptions();
  // Non-critical, so the chain check needs no allowance and only the AI refusal stops it.
  opts.extensions = {{std::string(kAIGrantOID), false, {0x05, 0x00}}};
  net::Certificate cert = Issue(opts);
  EXPECT_TRUE(IsAICertificate(cert));
  EXPECT_TRUE(Verify(cert).error().Is(ErrNotTrusted()));
  // Without the AI refusal the same checks would pass.
  EXPECT_TRUE(trustViewer(cert, {group_.cert}, members_, trusted_, now_).ok());
  EXPECT_FALSE(IsAICertificate(Issue(ViewerOptions())));
  EXPECT_FALSE(IsAICertificate(net::Certificate()));
}

TEST_F(ViewerTrustTest, IssuedTime) {
  net::CertOptions opts = ViewerOptions();
  opts.notBefore = now_;
  opts.notAfter = now_ + minutes(5);
  // Ordinary: NotBefore plus 5 minutes whatever NotAfter is; with the extension, critical here,
  // NotAfter less 1 minute.
  EXPECT_EQ(Issued(Issue(opts)), now_ + minutes(5));
  opts.notAfter = now_ + hours(1);
  EXPECT_EQ(Issued(Issue(opts)), now_ + minutes(5));
  opts.extensions = {{std::string(kAIGrantOID), true, {0x05, 0x00}}};
  EXPECT_EQ(Issued(Issue(opts)), now_ + hours(1) - minutes(1));
}

TEST_F(ViewerTrustTest, InTimeSlacks) {
  net::CertOptions opts = ViewerOptions();
  opts.notBefore = now_ + seconds(30);
  opts.notAfter = now_ + minutes(5);
  net::Certificate cert = Issue(opts);
  // NotBefore 30 s ahead: 30 s of slack reaches it exactly; 29 s falls short and gives Skew 30 s +
  // 5 min.
  EXPECT_FALSE(inTime(cert, now_, seconds(30), base::Duration::zero()));
  base::Error early = inTime(cert, now_, seconds(29), base::Duration::zero());
  ASSERT_NE(early.As<ClockError>(), nullptr);
  EXPECT_EQ(early.As<ClockError>()->Skew, seconds(30) + minutes(5));
  // NotAfter plus one minute is now_ + 6 min, still accepted; one second more is refused.
  EXPECT_FALSE(inTime(cert, now_ + minutes(6), base::Duration::zero(), minutes(1)));
  EXPECT_TRUE(inTime(cert, now_ + minutes(6) + seconds(1), base::Duration::zero(), minutes(1)).Is(ErrNotTrusted()));
}

TEST(ParseCAsTest, LeavesOutWhatDoesNotParse) {
  auto a = net::TestCa::Root("a");
  auto c = net::TestCa::Root("c");
  ASSERT_TRUE(a.ok() && c.ok());
  std::vector<net::Certificate> got =
      ParseCAs({{"a", a->cert.Der()}, {"b", {0x30, 0x03, 0x02, 0x01}}, {"c", c->cert.Der()}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == a->cert);
  EXPECT_TRUE(got[1] == c->cert);
  EXPECT_TRUE(ParseCAs({}).empty());
}

TEST(ClockErrorTest, Texts) {
  const std::string tail =
      " the relay's; set it right (Windows: Settings \u2192 Time & language \u2192 Date & time \u2192 Sync now)";
  using std::chrono::milliseconds;
  struct Case {
    base::Duration skew;
    bool atLeast;
    std::string computer;
    std::string want;
  } cases[] = {
      {seconds(90), false, "", "this computer's clock is 90 seconds behind"},
      {milliseconds(9500), false, "", "this computer's clock is 9.5 seconds behind"},
      {-milliseconds(9500), false, "", "this computer's clock is 9.5 seconds ahead of"},
      {milliseconds(9960), false, "", "this computer's clock is 10.0 seconds behind"},
      {seconds(10), false, "", "this computer's clock is 10 seconds behind"},
      {seconds(119), false, "", "this computer's clock is 119 seconds behind"},
      {seconds(120), true, "", "this computer's clock is at least 2 minutes behind"},
      {minutes(200), false, "", "this computer's clock is 3 hours behind"},
      {-hours(2), false, "the remote computer", "the remote computer's clock is 2 hours ahead of"},
      {base::Duration::zero(), false, "", "this computer's clock is 0.0 seconds behind"},
      {base::Duration(std::numeric_limits<int64_t>::min()), false, "",
       "this computer's clock is 2562048 hours ahead of"},
  };
  // Below 10 s one decimal, so 9960 ms prints 10.0 since the unit is chosen before rounding; under
  // 2 min whole seconds, under 2 h minutes, then hours, 200 min giving 3. The int64 minimum cannot
  // be negated and is taken as the maximum, about 2562047.8 hours, printed 2562048.
  for (const Case& c : cases) {
    ClockError e{c.skew, c.atLeast, c.computer};
    EXPECT_EQ(e.Error(), c.want + tail);
    EXPECT_EQ(ClockErrorOf(e).Text(), c.want + tail);
  }
}

}  // namespace
}  // namespace kiv::relay
