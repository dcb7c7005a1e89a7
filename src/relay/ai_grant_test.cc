/*
 * Tests the decoding of the grant extension from hand-built DER, the AIGrant helpers, and the
 * trust and time checks on issued certificates. GrantDer holds each encoded field separately, so a
 * case changes one part and Encode reassembles the whole. The table tests apply each change to a
 * fresh default. A random-mutation test checks that whatever the decoder accepts still meets its
 * rules. AIViewerTest issues short-lived certificates from a test root CA with the grant as a
 * critical extension.
 */
#include "relay/ai_grant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "net/test_certs.h"
#include "relay/test_der.h"
#include "relay/viewer_trust.h"

namespace kiv::relay {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testder::Bytes;
using testder::Cat;
using testder::Int;
using testder::Seq;
using testder::Str;
using testder::Tlv;

const std::string kAccount = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
// It uses the URL-only characters '-' and '_', which PrintableString cannot hold, and ends in 'A',
// so its stray bits are zero.
const std::string kRevision = "_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-A";
// 64 lower-case hex digits, a valid "m:" fingerprint.
const std::string kFingerprint = std::string(64, 'a');
const std::string kGroup = "Z3JvdXAtaWQtZ3JvdXAtaWQtZ3JvdXAtaWQtZ3JvdXA";

// The parts of a grant extension, each spelled as the test needs.
struct GrantDer {
  // The defaults mix string tags on purpose, showing that IDs and targets accept several string
  // types while names stay UTF8String.
  Bytes version = Int(1);
  Bytes account = Str(kAccount, kTagIA5String);
  Bytes revision = Str(kRevision, kTagUTF8String);
  Bytes name = Str("Helper");
  Bytes parent = Str("Ann Lee");
  Bytes rights = Int(AIGrant::Picture | AIGrant::Control);
  std::vector<Bytes> targets = {Str("m:" + kFingerprint, kTagPrintableString), Str("g:" + kGroup)};
  Bytes extra;    // inside the SEQUENCE, after the targets
  Bytes trailer;  // after the SEQUENCE

  // The targets are concatenated and wrapped in their own SEQUENCE; extra lands inside the outer
  // SEQUENCE after that list, and trailer lands after it.
  Bytes Encode() const {
    Bytes list;
    for (const Bytes& t : targets) list = Cat({list, t});
    return Cat({Seq({version, account, revision, name, parent, rights, Tlv(kTagSequence, list), extra}), trailer});
  }
};

bool Accepted(const Bytes& der) { return decodeAIGrant(der).ok(); }

TEST(AIGrantDecodeTest, WellFormed) {
  auto grant = decodeAIGrant(GrantDer().Encode());
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(grant->Version, 1);
  EXPECT_EQ(grant->Account, kAccount);
  EXPECT_EQ(grant->Revision, kRevision);
  EXPECT_EQ(grant->Name, "Helper");
  EXPECT_EQ(grant->ParentName, "Ann Lee");
  // Picture | Control is 1 | 4 = 5.
  EXPECT_EQ(grant->Rights, 5);
  EXPECT_EQ(grant->Targets, (std::vector<std::string>{"m:" + kFingerprint, "g:" + kGroup}));
  EXPECT_EQ(grant->Label(), "Helper (AI) for Ann Lee");
}

TEST(AIGrantDecodeTest, AcceptedVariants) {
  struct Case {
    const char* what;
    void (*change)(GrantDer&);
  } cases[] = {
      {"rights 0", [](GrantDer& g) { g.rights = Int(0); }},
      {"rights 127", [](GrantDer& g) { g.rights = Int(127); }},
      {"rights 64", [](GrantDer& g) { g.rights = Int(64); }},
      {"no targets", [](GrantDer& g) { g.targets.clear(); }},
      {"32 targets", [](GrantDer& g) { g.targets.assign(32, Str("g:" + kGroup)); }},
      {"name of 80 bytes", [](GrantDer& g) { g.name = Str(std::string(80, 'n')); }},
      {"name with inner space and accents", [](GrantDer& g) { g.name = Str("J\xc3\xb6rg the helper"); }},
      {"account as PrintableString",
       [](GrantDer& g) { g.account = Str("AAAA-" + std::string(38, 'A'), kTagPrintableString); }},
      {"account as NumericString", [](GrantDer& g) { g.account = Str(std::string(43, '0'), kTagNumericString); }},
      {"account as T61String", [](GrantDer& g) { g.account = Str(kAccount, kTagT61String); }},
      {"account as GeneralString", [](GrantDer& g) { g.account = Str(kAccount, kTagGeneralString); }},
      {"target as BMPString",
       [](GrantDer& g) {
         Bytes utf16;
         // A BMPString is UTF-16 big-endian, so each ASCII character becomes a zero byte followed
         // by the character.
         for (char c : "g:" + kGroup) utf16.insert(utf16.end(), {0, static_cast<uint8_t>(c)});
         g.targets = {Tlv(kTagBMPString, utf16)};
       }},
  };
  for (const Case& c : cases) {
    // A fresh GrantDer for each case keeps changes from piling up across cases.
    GrantDer g;
    c.change(g);
    EXPECT_TRUE(Accepted(g.Encode())) << c.what;
  }
}

TEST(AIGrantDecodeTest, RefusedFaults) {
  struct Case {
    const char* what;
    void (*change)(GrantDer&);
  } cases[] = {
      {"byte after the SEQUENCE", [](GrantDer& g) { g.trailer = {0x00}; }},
      {"element after the targets", [](GrantDer& g) { g.extra = Int(0); }},
      {"version 2", [](GrantDer& g) { g.version = Int(2); }},
      {"version 0", [](GrantDer& g) { g.version = Int(0); }},
      {"version as a string", [](GrantDer& g) { g.version = Str("1"); }},
      {"version not minimal",
       [](GrantDer& g) {
         // A leading 0x00 before 0x01 is not the minimal DER form.
         g.version = Tlv(kTagInteger, {0x00, 0x01});
       }},
      {"version of 9 bytes",
       [](GrantDer& g) {
         // Nine content bytes cannot fit an int64.
         g.version = Tlv(kTagInteger, {1, 0, 0, 0, 0, 0, 0, 0, 1});
       }},
      {"empty INTEGER", [](GrantDer& g) { g.version = Tlv(kTagInteger, {}); }},
      {"rights 128", [](GrantDer& g) { g.rights = Int(128); }},
      {"rights -1", [](GrantDer& g) { g.rights = Int(-1); }},
      {"rights negative, not minimal",
       [](GrantDer& g) {
         // 0xFF 0xFF is -1 with a redundant leading byte.
         g.rights = Tlv(kTagInteger, {0xFF, 0xFF});
       }},
      {"33 targets", [](GrantDer& g) { g.targets.assign(33, Str("g:" + kGroup)); }},
      {"target with another prefix", [](GrantDer& g) { g.targets = {Str("x:" + kGroup)}; }},
      {"m: target in upper case", [](GrantDer& g) { g.targets = {Str("m:" + std::string(64, 'A'))}; }},
      {"m: target of 63 digits", [](GrantDer& g) { g.targets = {Str("m:" + std::string(63, 'a'))}; }},
      {"g: target with a bad ID", [](GrantDer& g) { g.targets = {Str("g:" + kGroup.substr(1))}; }},
      {"target as an INTEGER", [](GrantDer& g) { g.targets = {Int(1)}; }},
      {"name of 81 bytes", [](GrantDer& g) { g.name = Str(std::string(81, 'n')); }},
      {"empty name", [](GrantDer& g) { g.name = Str(""); }},
      {"name with a leading space", [](GrantDer& g) { g.name = Str(" Helper"); }},
      {"name with a trailing no-break space", [](GrantDer& g) { g.parent = Str("Ann\xc2\xa0"); }},
      {"name with U+2028",
       [](GrantDer& g) {
         // The literal is split because a hex escape consumes every following hex digit, and 'e'
         // is one; the same holds for the split names below.
         g.name =
             Str("Help\xe2\x80\xa8"
                 "er");
       }},
      {"name with U+2029", [](GrantDer& g) { g.parent = Str("Ann\xe2\x80\xa9Lee"); }},
      {"name with a zero-width space",
       [](GrantDer& g) {
         g.name =
             Str("Help\xe2\x80\x8b"
                 "er");
       }},
      {"name with a bidi override",
       [](GrantDer& g) {
         g.name =
             Str("Help\xe2\x80\xae"
                 "er");
       }},
      {"name with a tag character", [](GrantDer& g) { g.name = Str("Helper\xf3\xa0\x80\x81"); }},
      {"name with a control", [](GrantDer& g) { g.name = Str("Help\ter"); }},
      {"name with C1 control",
       [](GrantDer& g) {
         g.name =
             Str("Help\xc2\x85"
                 "er");
       }},
      {"name of invalid UTF-8", [](GrantDer& g) { g.name = Str("Help\xff"); }},
      {"name as PrintableString", [](GrantDer& g) { g.name = Str("Helper", kTagPrintableString); }},
      {"ID with stray bits", [](GrantDer& g) { g.account = Str(kAccount.substr(0, 42) + "9", kTagIA5String); }},
      {"ID with padding", [](GrantDer& g) { g.account = Str(kAccount + "=", kTagIA5String); }},
      {"ID of 42 characters", [](GrantDer& g) { g.account = Str(kAccount.substr(0, 42)); }},
      {"ID in standard base64", [](GrantDer& g) { g.revision = Str("+" + kRevision.substr(1)); }},
      {"ID with a line break", [](GrantDer& g) { g.revision = Str(kRevision.substr(0, 42) + "\n"); }},
      {"ID as PrintableString with _", [](GrantDer& g) { g.revision = Str(kRevision, kTagPrintableString); }},
      {"NumericString with a letter",
       [](GrantDer& g) { g.account = Str(std::string(42, '0') + "A", kTagNumericString); }},
      {"IA5String with a high byte",
       [](GrantDer& g) { g.account = Str(kAccount.substr(0, 42) + "\xc1", kTagIA5String); }},
      {"BMPString of odd length",
       [](GrantDer& g) {
         // Three bytes cannot be whole UTF-16 units.
         g.targets = {Tlv(kTagBMPString, {0, 'g', 0})};
       }},
      {"constructed string", [](GrantDer& g) { g.account = Tlv(0x36, Str(kAccount, kTagIA5String)); }},
      {"account missing", [](GrantDer& g) { g.account.clear(); }},
  };
  for (const Case& c : cases) {
    GrantDer g;
    c.change(g);
    auto got = decodeAIGrant(g.Encode());
    ASSERT_FALSE(got.ok()) << c.what;
    // Each refusal must be exactly ErrNotTrusted, not some other error.
    EXPECT_TRUE(got.error().Is(ErrNotTrusted())) << c.what;
  }
}

TEST(AIGrantDecodeTest, RefusedEncodings) {
  Bytes good = GrantDer().Encode();
  // Every proper prefix of a good grant is refused.
  for (size_t n = 0; n < good.size(); ++n) {
    // This includes the empty prefix at n = 0.
    EXPECT_FALSE(Accepted(Bytes(good.begin(), good.begin() + static_cast<long>(n)))) << n;
  }
  // The same content with a long-form length where the short form fits, and
  // with a leading zero in a long-form length.
  GrantDer small;
  small.targets.clear();
  Bytes smallDer = small.Encode();
  ASSERT_TRUE(Accepted(smallDer));
  // Without targets the body is under 128 bytes, so the good encoding uses the short form that the
  // next check lengthens.
  ASSERT_LT(smallDer[1], 0x80);
  Bytes smallBody(smallDer.begin() + 2, smallDer.end());
  // 0x81 followed by one byte is the long form where the short form fits, which DER forbids.
  EXPECT_FALSE(Accepted(Cat({{0x30, 0x81, static_cast<uint8_t>(smallBody.size())}, smallBody})));
  // The good grant's length is 0x81 and one byte, so its body starts at index 3; it is re-sent
  // with 0x82 and a leading zero byte.
  ASSERT_EQ(good[1], 0x81);
  Bytes body(good.begin() + 3, good.end());
  EXPECT_FALSE(Accepted(Cat({{0x30, 0x82, 0x00, static_cast<uint8_t>(body.size())}, body})));
  // Indefinite length, and a SET in place of the SEQUENCE.
  EXPECT_FALSE(Accepted(Cat({{0x30, 0x80}, body, {0x00, 0x00}})));
  // 0x31 is the SET tag.
  EXPECT_FALSE(Accepted(Cat({{0x31, static_cast<uint8_t>(body.size())}, body})));
  // A length that claims more than there is.
  EXPECT_FALSE(Accepted(Cat({{0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, body})));
  EXPECT_FALSE(Accepted({}));
  // The target list is not optional.
  GrantDer g;
  // A SEQUENCE that stops after rights lacks the target list.
  EXPECT_FALSE(Accepted(Seq({g.version, g.account, g.revision, g.name, g.parent, g.rights})));
}

TEST(AIGrantDecodeTest, LongFormLengthsAccepted) {
  GrantDer g;
  // Each target is 68 encoded bytes, so 32 of them need a two-byte long-form length; this shows
  // the minimal long form is accepted.
  g.targets.assign(32, Str("m:" + kFingerprint));  // over 2 KiB of targets
  auto got = decodeAIGrant(g.Encode());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Targets.size(), 32u);
}

// Checks what an accepted grant must satisfy, independently of the decoder.
void ExpectSound(const AIGrant& g) {
  // These checks restate the rules without calling the decoder's helpers, so a lax decoder cannot
  // hide behind its own code.
  EXPECT_EQ(g.Version, 1);
  EXPECT_EQ(g.Account.size(), 43u);
  EXPECT_EQ(g.Revision.size(), 43u);
  EXPECT_GE(g.Rights, 0);
  EXPECT_LE(g.Rights, 127);
  EXPECT_LE(g.Targets.size(), 32u);
  for (const std::string* name : {&g.Name, &g.ParentName}) {
    EXPECT_FALSE(name->empty());
    EXPECT_LE(name->size(), 80u);
    EXPECT_TRUE(base::utf8::Valid(*name));
  }
  for (const std::string& t : g.Targets) {
    EXPECT_TRUE((t.starts_with("m:") && t.size() == 66) || (t.starts_with("g:") && t.size() == 45)) << t;
  }
}

TEST(AIGrantDecodeTest, RandomMutationsNeverCrashNorPassUnsound) {
  Bytes good = GrantDer().Encode();
  // A fixed seed keeps the mutations the same on every run.
  std::mt19937 rng(20261215);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes der = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // at may equal the size so that bytes can be inserted at the end; a replace or erase at that
      // position does nothing.
      size_t at = rng() % (der.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < der.size()) der[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          der.insert(der.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
          break;
        default:
          if (at < der.size()) der.erase(der.begin() + static_cast<long>(at));
      }
    }
    auto got = decodeAIGrant(der);
    if (got.ok()) {
      ++accepted;
      ExpectSound(*got);
    }
  }
  // Most single-byte changes land in text or numbers that stay valid or get
  // refused; the test is about soundness, so a few acceptances are expected.
  EXPECT_LT(accepted, 20000);
}

TEST(AIGrantTest, PermitsTargetExactly) {
  AIGrant g;
  g.Targets = {"m:" + kFingerprint, "g:" + kGroup};
  EXPECT_TRUE(g.PermitsTarget("other", kFingerprint));
  EXPECT_TRUE(g.PermitsTarget(kGroup, "other"));
  EXPECT_FALSE(g.PermitsTarget("other", "other"));
  EXPECT_FALSE(g.PermitsTarget(kFingerprint, kGroup));  // prefixes are not interchangeable
  EXPECT_FALSE(g.PermitsTarget(kGroup.substr(1), std::string(63, 'a')));
  // An empty grant permits nothing, even with empty arguments.
  EXPECT_FALSE(AIGrant().PermitsTarget("", ""));
}

TEST(AIGrantTest, Allows) {
  AIGrant g;
  // Bit 64 is set, but no requested mask depends on it.
  g.Rights = AIGrant::Picture | AIGrant::Control | 64;
  EXPECT_TRUE(g.Allows(AIGrant::Picture));
  EXPECT_TRUE(g.Allows(AIGrant::Picture | AIGrant::Control));
  EXPECT_FALSE(g.Allows(AIGrant::Picture | AIGrant::Shell));
  EXPECT_FALSE(g.Allows(AIGrant::LAN));
  // An empty mask is always allowed.
  EXPECT_TRUE(g.Allows(0));
}

TEST(AIGrantTest, Same) {
  AIGrant a;
  a.Targets = {"g:" + kGroup, "m:" + kFingerprint};
  AIGrant b = a;
  EXPECT_TRUE(Same(std::nullopt, std::nullopt));
  EXPECT_FALSE(Same(a, std::nullopt));
  EXPECT_FALSE(Same(std::nullopt, a));
  EXPECT_TRUE(Same(a, b));
  // Swapping the targets alone breaks equality, because order counts.
  std::swap(b.Targets[0], b.Targets[1]);
  EXPECT_FALSE(Same(a, b));
  b = a;
  b.Revision = "x";
  EXPECT_FALSE(Same(a, b));
  b = a;
  b.Rights = 1;
  EXPECT_FALSE(Same(a, b));
}

// AI certificates as the relay issues them, under a group CA.
class AIViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = net::TestCa::Root("group");
    ASSERT_TRUE(ca.ok());
    group_ = *ca;
  }

  net::CertOptions Options(const Bytes& grant, bool critical = true) const {
    net::CertOptions opts;
    opts.emails = {"ann@example.com"};
    opts.keyUsage = net::kKeyUsageDigitalSignature;
    opts.extKeyUsage = {std::string(net::kOidClientAuth)};
    // A 5-minute lifetime stays within the 6-minute cap.
    opts.notBefore = start_;
    opts.notAfter = start_ + minutes(5);
    opts.extensions = {{std::string(kAIGrantOID), critical, grant}};
    return opts;
  }

  net::Certificate Issue(const net::CertOptions& opts) const {
    auto made = group_.Issue(opts);
    EXPECT_TRUE(made.ok());
    return made->Leaf();
  }

  base::Result<AIViewer> Trust(const net::Certificate& cert, net::WallTime at) const {
    return TrustAIViewer(cert, {group_.cert}, members_, members_, at);
  }

  // Cut to whole seconds because certificate times have second precision, so the checks compare
  // exact values.
  net::WallTime start_ = std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now());
  net::TestCa group_;
  std::vector<std::string> members_ = {"ann@example.com"};
};

TEST_F(AIViewerTest, TrustsGrantUnderGroupCa) {
  net::Certificate cert = Issue(Options(GrantDer().Encode()));
  auto got = Trust(cert, start_ + minutes(1));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Email, "ann@example.com");
  EXPECT_EQ(got->Grant.Name, "Helper");
  auto parsed = parseAIGrant(cert);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(Same(*parsed, got->Grant));
  // The tolerance of the grant extension belongs to the AI checks alone.
  EXPECT_TRUE(trustViewer(cert, {group_.cert}, members_, members_, start_ + minutes(1)).error().Is(ErrNotTrusted()));
}

TEST_F(AIViewerTest, RefusesExtensionFaults) {
  // The extension is marked non-critical here.
  EXPECT_TRUE(parseAIGrant(Issue(Options(GrantDer().Encode(), false))).error().Is(ErrNotTrusted()));
  GrantDer bad;
  bad.trailer = {0x00};
  EXPECT_TRUE(Trust(Issue(Options(bad.Encode())), start_).error().Is(ErrNotTrusted()));
  net::CertOptions plain = Options({});
  plain.extensions.clear();
  EXPECT_TRUE(parseAIGrant(Issue(plain)).error().Is(ErrNotTrusted()));
  EXPECT_TRUE(parseAIGrant(net::Certificate()).error().Is(ErrNotTrusted()));
}

TEST_F(AIViewerTest, OnlyTheFirstGrantExtensionCounts) {
  net::CertOptions opts = Options(GrantDer().Encode());
  GrantDer other;
  other.name = Str("Other");
  opts.extensions.push_back({std::string(kAIGrantOID), true, other.Encode()});
  auto made = group_.Issue(opts);
  // The case is skipped when the test CA cannot issue duplicate extensions.
  if (!made.ok()) GTEST_SKIP() << "duplicate extensions cannot be made: " << made.error().Text();
  auto parsed = parseAIGrant(made->Leaf());
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  // The first extension's name is read, not "Other".
  EXPECT_EQ(parsed->Name, "Helper");
}

TEST_F(AIViewerTest, AnotherUnknownCriticalExtensionRefused) {
  net::CertOptions opts = Options(GrantDer().Encode());
  // The tolerance covers only the grant OID, so a second unknown critical extension is still
  // refused.
  opts.extensions.push_back({"1.3.6.1.4.1.55555.1", true, {0x05, 0x00}});
  EXPECT_TRUE(Trust(Issue(opts), start_ + minutes(1)).error().Is(ErrNotTrusted()));
}

TEST_F(AIViewerTest, LifetimeAtMostSixMinutes) {
  net::CertOptions opts = Options(GrantDer().Encode());
  opts.notAfter = start_ + minutes(6);
  EXPECT_TRUE(Trust(Issue(opts), start_ + minutes(1)).ok());
  // One second past 6 minutes makes the lifetime too long.
  opts.notAfter = start_ + minutes(6) + seconds(1);
  EXPECT_TRUE(Trust(Issue(opts), start_ + minutes(1)).error().Is(ErrNotTrusted()));
}

TEST_F(AIViewerTest, TrustNeedsMemberAndCa) {
  net::Certificate cert = Issue(Options(GrantDer().Encode()));
  // The member list lacks ann, while the trusted list still holds her.
  EXPECT_TRUE(TrustAIViewer(cert, {group_.cert}, {"bob@example.com"}, members_, start_).error().Is(ErrNotTrusted()));
  auto other = net::TestCa::Root("other");
  ASSERT_TRUE(other.ok());
  // The chain is checked against a different root.
  EXPECT_TRUE(TrustAIViewer(cert, {other->cert}, members_, members_, start_).error().Is(ErrNotTrusted()));
}

TEST_F(AIViewerTest, VerifyTimeChecks) {
  net::Certificate cert = Issue(Options(GrantDer().Encode()));  // 0:00 to 5:00, issued at 4:00
  auto verify = [&](net::WallTime at, base::Duration slack) {
    return VerifyAIViewer(cert, {group_.cert}, members_, members_, at, slack);
  };
  EXPECT_TRUE(verify(start_ + minutes(4), seconds(5)).ok());
  // 5:05 is NotAfter plus the slack, and the bound is inclusive.
  EXPECT_TRUE(verify(start_ + minutes(5) + seconds(5), seconds(5)).ok());
  // Past the widened period the error is ErrNotTrusted, not a ClockError.
  EXPECT_TRUE(verify(start_ + minutes(5) + seconds(6), seconds(5)).error().Is(ErrNotTrusted()));
  // Issued after the time plus the slack: the relay's clock is ahead.
  auto ahead = verify(start_ + minutes(3) + seconds(54), seconds(5));
  ASSERT_FALSE(ahead.ok());
  const ClockError* clock = ahead.error().As<ClockError>();
  ASSERT_NE(clock, nullptr);
  EXPECT_FALSE(clock->AtLeast);
  EXPECT_EQ(clock->Skew, seconds(6));
  // At 3:55 the skew is 5s, not more than the slack, so it passes.
  EXPECT_TRUE(verify(start_ + minutes(3) + seconds(55), seconds(5)).ok());
  // Before NotBefore less the slack: at least the issue time ahead.
  auto early = verify(start_ - seconds(6), seconds(5));
  ASSERT_NE(early.error().As<ClockError>(), nullptr);
  EXPECT_TRUE(early.error().As<ClockError>()->AtLeast);
  EXPECT_EQ(early.error().As<ClockError>()->Skew, minutes(4) + seconds(6));
  // With the unlearned slack of 5 minutes an early certificate passes.
  EXPECT_TRUE(verify(start_ - minutes(1), minutes(5)).ok());
}

}  // namespace
}  // namespace kiv::relay
