/*
 * Tests Read and Group::Issue with files written into a temporary home: accepted layouts, refused
 * line layouts, refused content and roots, the size limit, file-system errors, and the key, serial
 * and validity window of issued leaves. GroupFileTest makes a fresh root CA and its base64 group
 * value in SetUp; IssueTest adds a self-signed agent identity and builds groups around roots with
 * chosen lifetimes.
 */
#include "homegroup/group_file.h"

#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "homegroup/test_group.h"
#include "homegroup/trust.h"
#include "net/crypto.h"
#include "net/test_certs.h"

namespace kiv::homegroup {
namespace {

using namespace std::chrono_literals;
using testing::GroupFile;
using testing::GroupValue;

class GroupFileTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    base::Result<net::TestCa> made = net::TestCa::Root("Home");
    ASSERT_TRUE(made.ok());
    ca = *made;
    value = GroupValue(ca.cert, ca.key);
  }

  // Goes through Read on the path Put returns and keeps only the error; an empty error means the
  // group was accepted, which is how EXPECT_FALSE(ReadText(...)) checks success.
  base::Error ReadText(const std::string& text) {
    base::Result<Group> group = Read(Put("group.kivhome", text), std::chrono::system_clock::now());
    return group.error();
  }

  net::TestCa ca;
  std::string value;
};

TEST_F(GroupFileTest, ReadsFileWithMarkCommentsAndWindowsLineEnds) {
  // Mixes every allowed extra at once: leading mark, both comment signs, blank lines, CRLF ends
  // and padding around section, key and value, all removed by trimming.
  const std::string text = "\xEF\xBB\xBF# home group\r\n\r\n; exported\r\n  [kiv-remote]  \r\n\t home_group =  " +
                           value + " \r\n\r\n# end\r\n";
  base::Result<Group> group = Read(Put("group.kivhome", text), std::chrono::system_clock::now());
  ASSERT_TRUE(group.ok()) << group.error().Text();
  EXPECT_EQ(group->root, ca.cert);
  EXPECT_EQ(group->key.Public(), ca.key.Public());
}

TEST_F(GroupFileTest, MemberNamesIgnoreCaseAndOtherMembersAreIgnored) {
  const std::string object = "{\"version\":1,\"Comment\":\"x\",\"rootder\":\"" + net::Base64Encode(ca.cert.Der()) +
                             "\",\"KEYDER\":\"" + net::Base64Encode(ca.key.Pkcs8Der()) + "\"}";
  // The file is expected to load although member names differ in case from Version, RootDER and
  // KeyDER and an unknown Comment member is present.
  EXPECT_FALSE(ReadText("[kiv-remote]\nhome_group=" + net::Base64Encode(net::AsBytes(object))));
}

TEST_F(GroupFileTest, RefusesFilesThatBreakTheLineRules) {
  const std::string entry = "home_group = " + value + "\n";
  // Each text breaks one line rule; the last two yield no value or an empty one, and both must
  // still end as kInvalidGroupFile.
  const std::vector<std::string> texts = {
      "[kiv-remote]\nHome_Group = " + value + "\n",  // the key in another letter case
      entry + "[kiv-remote]\n",                    // the entry before any section
      "[kiv-remote]\n" + entry + "other = 1\n",    // an extra key
      "[kiv-remote]\n" + entry + entry,            // a second entry
      "[kiv-remote]\n" + entry + "[other]\n" + entry,
      "[kiv-remote\n" + entry,   // a section line without its bracket
      "[other]\n" + entry,       // the entry in another section
      "[Kiv-Remote]\n" + entry,  // the section in another letter case
      "[kiv-remote]\n" + entry + "just words\n",
      "[kiv-remote]\nhome_group =\n",
      "[kiv-remote]\n# no entry\n",
      "",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(ReadText(text).Text(), kInvalidGroupFile) << text;
  }
}

TEST_F(GroupFileTest, RefusesBadContent) {
  base::Result<net::TestCa> other = net::TestCa::Root("Other");
  ASSERT_TRUE(other.ok());
  // Failures in turn of base64, JSON syntax, JSON shape (an array), version, key ownership, a
  // missing key and a version of the wrong type.
  const std::vector<std::string> values = {
      "not base64!",
      value.substr(0, value.size() - 1),  // padding lost
      net::Base64Encode(net::AsBytes(std::string("{\"Version\":1"))),
      net::Base64Encode(net::AsBytes(std::string("[1,2]"))),
      GroupValue(ca.cert, ca.key, 2),
      GroupValue(ca.cert, ca.key, 0),
      GroupValue(ca.cert, other->key),  // a key that is not the root's
      net::Base64Encode(net::AsBytes("{\"Version\":1,\"RootDER\":\"" + net::Base64Encode(ca.cert.Der()) + "\"}")),
      net::Base64Encode(net::AsBytes("{\"Version\":\"1\",\"RootDER\":\"" + net::Base64Encode(ca.cert.Der()) +
                                     "\",\"KeyDER\":\"" + net::Base64Encode(ca.key.Pkcs8Der()) + "\"}")),
  };
  for (const std::string& bad : values) {
    EXPECT_EQ(ReadText("[kiv-remote]\nhome_group = " + bad + "\n").Text(), kInvalidGroupFile) << bad;
  }
}

// Roots the factory makes to order: each breaks one rule of a home root.
TEST_F(GroupFileTest, RefusesRootsThatAreNotHomeRoots) {
  const auto now = std::chrono::system_clock::now();
  // A root every home check accepts, valid an hour back and a year ahead; each case below changes
  // one field of a fresh copy.
  auto rootOptions = [&] {
    net::CertOptions opts;
    opts.commonName = "Root";
    opts.isCA = true;
    opts.keyUsage = net::kKeyUsageCertSign | net::kKeyUsageDigitalSignature;
    opts.notBefore = now - 1h;
    opts.notAfter = now + 24h * 365;
    return opts;
  };
  struct Case {
    const char* name;
    net::CertOptions opts;
  };
  std::vector<Case> cases;
  cases.push_back({"not yet valid", rootOptions()});
  cases.back().opts.notBefore = now + 1h;
  cases.push_back({"expired", rootOptions()});
  cases.back().opts.notBefore = now - 48h;
  cases.back().opts.notAfter = now - 1h;
  cases.push_back({"P-384 key", rootOptions()});
  cases.back().opts.p384 = true;
  cases.push_back({"not a CA", rootOptions()});
  cases.back().opts.isCA = false;
  cases.push_back({"no certificate signing", rootOptions()});
  cases.back().opts.keyUsage = net::kKeyUsageDigitalSignature;
  for (const Case& c : cases) {
    base::Result<net::TlsCertificate> root = net::SelfSigned(c.opts);
    ASSERT_TRUE(root.ok()) << c.name;
    const std::string text = "[kiv-remote]\nhome_group = " + GroupValue(root->Leaf(), root->key) + "\n";
    EXPECT_EQ(ReadText(text).Text(), kInvalidGroupFile) << c.name;
  }
  // Signed by another key: subject equals issuer, yet it is no self-signed root.
  base::Result<net::TestCa> other = net::TestCa::Root("Other");
  ASSERT_TRUE(other.ok());
  net::CertOptions byOther = rootOptions();
  byOther.commonName = "Other";
  // Paired with its own key, so the key matches the certificate and only the signer is wrong.
  base::Result<net::TlsCertificate> forged = other->Issue(byOther);
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(ReadText("[kiv-remote]\nhome_group = " + GroupValue(forged->Leaf(), forged->key) + "\n").Text(),
            kInvalidGroupFile);
}

TEST_F(GroupFileTest, SizeLimitCountsEveryByte) {
  const std::string text = GroupFile(ca);
  ASSERT_LT(text.size(), kMaxGroupFileSize);
  // Length is text + 1 + (8192 − text − 2) + 1 = 8192 exactly, the largest size allowed.
  const std::string padded = text + "#" + std::string(kMaxGroupFileSize - text.size() - 2, 'x') + "\n";
  ASSERT_EQ(padded.size(), kMaxGroupFileSize);
  EXPECT_FALSE(ReadText(padded));
  // One more byte, 8193, is refused even though the extra byte is only a blank line.
  EXPECT_EQ(ReadText(padded + "\n").Text(), kInvalidGroupFile);
}

TEST_F(GroupFileTest, FileSystemProblemsKeepTheirOwnErrors) {
  const auto now = std::chrono::system_clock::now();
  const std::string missing = home + "/missing.kivhome";
  // A missing path fails at the first stat, with the system's reason in the text.
  EXPECT_EQ(Read(missing, now).error().Text(), "stat " + missing + ": no such file or directory");
  EXPECT_EQ(Read(home, now).error().Text(), kNotRegularFile);
  const std::string fifo = home + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is refused by type; had it been opened for a blocking read, the test would hang
  // instead.
  EXPECT_EQ(Read(fifo, now).error().Text(), kNotRegularFile);
}

class IssueTest : public GroupFileTest {
 protected:
  // Midnight UTC of the given date, built with timegm so the local time zone plays no part.
  static net::WallTime Utc(int year, int month, int day) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    return std::chrono::system_clock::from_time_t(timegm(&fields));
  }

  // A root valid from before `from` until `until`, and its group.
  static Group GroupUntil(net::WallTime from, net::WallTime until) {
    net::CertOptions opts;
    opts.commonName = "Root";
    opts.isCA = true;
    opts.keyUsage = net::kKeyUsageCertSign;
    opts.notBefore = from - 24h;
    opts.notAfter = until;
    base::Result<net::TlsCertificate> root = net::SelfSigned(opts);
    // EXPECT rather than ASSERT because ASSERT macros only work in functions returning void.
    EXPECT_TRUE(root.ok());
    return Group(root->Leaf(), root->key);
  }

  void SetUp() override {
    GroupFileTest::SetUp();
    net::CertOptions opts;
    // The agent's own certificate: Issue takes its common name and public key from it.
    opts.commonName = "studio-mac";
    opts.extKeyUsage = {std::string(net::kOidServerAuth)};
    base::Result<net::TlsCertificate> made = net::SelfSigned(opts);
    ASSERT_TRUE(made.ok());
    agent = *made;
  }

  net::TlsCertificate agent;
};

TEST_F(IssueTest, LeafCarriesTheAgentKeyUnderTheRoot) {
  // Whole seconds, since the times read back from the leaf hold whole seconds and must equal now
  // minus ten minutes exactly.
  const net::WallTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Group group(ca.cert, ca.key);
  base::Result<Membership> issued = group.Issue(agent, net::kOidServerAuth, now);
  ASSERT_TRUE(issued.ok()) << issued.error().Text();
  EXPECT_EQ(issued->RootDER, ca.cert.Der());
  base::Result<net::Certificate> leaf = net::Certificate::FromDer(issued->LeafDER);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->SubjectCommonName(), "studio-mac");
  EXPECT_EQ(leaf->SpkiDer(), agent.Leaf().SpkiDer());
  EXPECT_EQ(leaf->IssuerDer(), ca.cert.SubjectDer());
  EXPECT_TRUE(leaf->CheckSignatureFrom(ca.cert));
  // Exactly the one usage asked for, and digital signature as the only key usage.
  EXPECT_EQ(leaf->ExtKeyUsages(), std::vector<std::string>{std::string(net::kOidServerAuth)});
  EXPECT_EQ(leaf->KeyUsageBits(), static_cast<uint32_t>(net::kKeyUsageDigitalSignature));
  EXPECT_FALSE(leaf->IsCA());
  EXPECT_EQ(leaf->NotBefore(), now - 10min);
  EXPECT_FALSE(leaf->Serial().empty());

  base::Result<Membership> again = group.Issue(agent, net::kOidServerAuth, now);
  ASSERT_TRUE(again.ok());
  // Same agent and time, yet the serial differs, since it comes from fresh random bytes on each
  // call.
  EXPECT_NE(net::Certificate::FromDer(again->LeafDER)->Serial(), leaf->Serial());
}

TEST_F(IssueTest, LeafLastsFifteenCalendarYearsButNotPastTheRoot) {
  // The extra 1.5 s shows the cut to whole seconds: the leaf ends at 2045-01-01 plus 1 s, not 1.5
  // s.
  const net::WallTime jan1 = Utc(2030, 1, 1) + 1500ms;
  base::Result<Membership> longRoot = GroupUntil(jan1, Utc(2060, 1, 1)).Issue(agent, net::kOidServerAuth, jan1);
  ASSERT_TRUE(longRoot.ok());
  EXPECT_EQ(net::Certificate::FromDer(longRoot->LeafDER)->NotAfter(), Utc(2045, 1, 1) + 1s);

  const net::WallTime rootEnd = Utc(2035, 1, 1);
  base::Result<Membership> shortRoot = GroupUntil(jan1, rootEnd).Issue(agent, net::kOidServerAuth, jan1);
  ASSERT_TRUE(shortRoot.ok());
  // The root ending 2035 comes before 2045, so the leaf ends with the root.
  EXPECT_EQ(net::Certificate::FromDer(shortRoot->LeafDER)->NotAfter(), rootEnd);

  const net::WallTime leapDay = Utc(2032, 2, 29);
  base::Result<Membership> leap = GroupUntil(leapDay, Utc(2060, 1, 1)).Issue(agent, net::kOidServerAuth, leapDay);
  ASSERT_TRUE(leap.ok());
  // 2032-02-29 plus fifteen years has no 29 February, so the end rolls over to 2047-03-01.
  EXPECT_EQ(net::Certificate::FromDer(leap->LeafDER)->NotAfter(), Utc(2047, 3, 1));
}

TEST_F(IssueTest, NeedsTheIdentityCertificate) {
  Group group(ca.cert, ca.key);
  // A TlsCertificate with a key but an empty chain has no leaf to take a name and public key from.
  EXPECT_EQ(group.Issue(net::TlsCertificate{{}, agent.key}, net::kOidServerAuth, std::chrono::system_clock::now())
                .error()
                .Text(),
            kMissingIdentity);
}

}  // namespace
}  // namespace kiv::homegroup
