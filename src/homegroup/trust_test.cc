/*
 * Exercises the home group checks against certificates minted by the test CA helpers: Verify
 * against a pool holding one freshly made root, and ParseRoot against self-signed roots. Each
 * Verify case issues a leaf from options that differ from a plain viewer leaf in one respect. It
 * then expects either no error or the single kOtherGroup text, whatever the cause.
 */
#include "homegroup/trust.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/test_certs.h"

namespace kiv::homegroup {
namespace {

using namespace std::chrono_literals;

// Verify takes the usage as a dotted OID string, so both constants are kept as owned strings for
// the calls and the option lists.
const std::string kClient(net::kOidClientAuth);
const std::string kServer(net::kOidServerAuth);

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own "Home" root, and the pool holds only that root, so any other issuer
    // is unknown to Verify.
    base::Result<net::TestCa> made = net::TestCa::Root("Home");
    ASSERT_TRUE(made.ok());
    ca = *made;
    roots.Add(ca.cert);
  }

  // The accepted baseline is a leaf whose only extended usage is client authentication; the cases
  // copy it and change one field.
  static net::CertOptions Viewer() {
    net::CertOptions opts;
    opts.commonName = "viewer";
    opts.extKeyUsage = {kClient};
    return opts;
  }

  net::TestCa ca;
  net::CertPool roots;
};

TEST_F(VerifyTest, AcceptsOnlyADirectLeafWithTheOneUsage) {
  const auto now = std::chrono::system_clock::now();
  // The second root is never added to the pool. The intermediate sits under the group root, so its
  // leaves have a three-element path.
  base::Result<net::TestCa> other = net::TestCa::Root("Other");
  base::Result<net::TestCa> intermediate = ca.Intermediate("Sub");
  ASSERT_TRUE(other.ok() && intermediate.ok());

  struct Case {
    const char* name;
    net::CertOptions opts;
    const net::TestCa* issuer;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"viewer leaf under the group root", Viewer(), &ca, true});
  cases.push_back({"signed by another root", Viewer(), &*other, false});
  cases.push_back({"signed by an intermediate below the root", Viewer(), &*intermediate, false});
  // The window ends an hour before now, so the leaf is no longer valid at now.
  cases.push_back({"expired", Viewer(), &ca, false});
  cases.back().opts.notBefore = now - 48h;
  cases.back().opts.notAfter = now - 1h;
  cases.push_back({"not yet valid", Viewer(), &ca, false});
  cases.back().opts.notBefore = now + 1h;
  cases.push_back({"server usage", Viewer(), &ca, false});
  cases.back().opts.extKeyUsage = {kServer};
  // Two usages fail even though client authentication is among them, because Verify wants exactly
  // one.
  cases.push_back({"server and client usages", Viewer(), &ca, false});
  cases.back().opts.extKeyUsage = {kServer, kClient};
  cases.push_back({"no extended usage", Viewer(), &ca, false});
  cases.back().opts.extKeyUsage = {};
  cases.push_back({"no digital signature", Viewer(), &ca, false});
  cases.back().opts.keyUsage = net::kKeyUsageKeyEncipherment;
  // A CA that also carries digital signature still fails, because members must be non-CA leaves.
  cases.push_back({"a CA", Viewer(), &ca, false});
  cases.back().opts.isCA = true;
  cases.back().opts.keyUsage = net::kKeyUsageCertSign | net::kKeyUsageDigitalSignature;

  for (const Case& c : cases) {
    base::Result<net::TlsCertificate> cert = c.issuer->Issue(c.opts);
    ASSERT_TRUE(cert.ok()) << c.name;
    base::Error err = Verify(cert->Leaf(), roots, kClient, now);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      // Every refusal yields the same text, so the cause cannot be read from it.
      EXPECT_EQ(err.Text(), kOtherGroup) << c.name;
    }
  }
}

TEST_F(VerifyTest, UsageTimeAndInputsMustFit) {
  const auto now = std::chrono::system_clock::now();
  base::Result<net::TlsCertificate> viewer = ca.Issue(Viewer());
  ASSERT_TRUE(viewer.ok());
  const net::Certificate& leaf = viewer->Leaf();
  EXPECT_FALSE(Verify(leaf, roots, kClient, now));
  EXPECT_EQ(Verify(leaf, roots, kServer, now).Text(), kOtherGroup);
  // A usage that the leaf does not carry is refused like the server one.
  EXPECT_EQ(Verify(leaf, roots, "1.3.6.1.5.5.7.3.3", now).Text(), kOtherGroup);
  // Forty-eight hours on, the issued leaf counts as out of its validity window.
  EXPECT_EQ(Verify(leaf, roots, kClient, now + 48h).Text(), kOtherGroup);
  EXPECT_EQ(Verify(leaf, net::CertPool(), kClient, now).Text(), kOtherGroup);
  // A default-constructed certificate is refused with the same text rather than failing in another
  // way.
  EXPECT_EQ(Verify(net::Certificate(), roots, kClient, now).Text(), kOtherGroup);
  // The root itself is no member: it is a CA and its path has one element.
  EXPECT_EQ(Verify(ca.cert, roots, kClient, now).Text(), kOtherGroup);

  // A server leaf passes only when server usage is asked for.
  net::CertOptions server = Viewer();
  server.extKeyUsage = {kServer};
  base::Result<net::TlsCertificate> agent = ca.Issue(server);
  ASSERT_TRUE(agent.ok());
  EXPECT_FALSE(Verify(agent->Leaf(), roots, kServer, now));
}

TEST(ParseRootTest, TellsAnExpiredRootFromAWrongKey) {
  const auto now = std::chrono::system_clock::now();
  net::CertOptions opts;
  opts.isCA = true;
  opts.keyUsage = net::kKeyUsageCertSign;
  base::Result<net::TlsCertificate> good = net::SelfSigned(opts);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(ParseRoot(good->Leaf().Der(), now).ok());
  // The same root two days later falls outside its window and reports kInvalidRoot.
  EXPECT_EQ(ParseRoot(good->Leaf().Der(), now + 48h).error().Text(), kInvalidRoot);
  // Bytes that do not form a certificate also report kInvalidRoot, not the key error.
  EXPECT_EQ(ParseRoot(net::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, now).error().Text(), kInvalidRoot);
  // A root that is otherwise valid but has a P-384 key is told apart by kInvalidRootKey.
  opts.p384 = true;
  base::Result<net::TlsCertificate> p384 = net::SelfSigned(opts);
  ASSERT_TRUE(p384.ok());
  EXPECT_EQ(ParseRoot(p384->Leaf().Der(), now).error().Text(), kInvalidRootKey);
}

}  // namespace
}  // namespace kiv::homegroup
