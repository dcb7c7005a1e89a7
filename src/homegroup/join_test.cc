/*
 * Tests the home-join command under a temporary $HOME. A join must write a 0600 membership that
 * holds the root and a leaf but none of the group's key, and that membership must load back
 * against agent.pem. A second join keeps the agent's own identity and replaces the group. A bad
 * group file, or a failing directory, host name or identity step, returns its error and leaves no
 * membership behind.
 */
#include "homegroup/join.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "homegroup/test_group.h"
#include "homegroup/trust.h"
#include "net/crypto.h"
#include "net/test_certs.h"
#include "transport/identity.h"

namespace kiv::homegroup {
namespace {

namespace fs = std::filesystem;

class JoinTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    base::Result<net::TestCa> made = net::TestCa::Root("Home");
    ASSERT_TRUE(made.ok());
    ca = *made;
    // The group file sits directly in the temporary home, outside the identity directory, so only
    // Join can create that directory.
    groupFile = Put("family.kivhome", testing::GroupFile(ca));
  }

  // The identity directory as the agent finds it, under $HOME.
  static base::Result<std::string> IdentityDirectory() {
    KIV_ASSIGN_OR_RETURN(std::string home, base::HomeDir());
    // The same path as TempHome's dir, so dir and Membership() point where Join writes.
    return home + "/Library/Application Support/KivRemote";
  }
  static base::Result<std::string> HostName() { return std::string("studio-mac.local"); }

  base::Error JoinNow(const std::string& file) {
    return Join(file, std::chrono::system_clock::now(), IdentityDirectory, HostName);
  }

  std::string Membership() const { return dir + "/" + std::string(kMembershipFile); }

  net::TestCa ca;
  std::string groupFile;
};

TEST_F(JoinTest, SavesAMembershipThatLoadsAndHoldsNoKey) {
  ASSERT_FALSE(JoinNow(groupFile));

  const std::string saved = Slurp(Membership());
  struct stat info {};
  ASSERT_EQ(::stat(Membership().c_str(), &info), 0);
  // Only the permission bits are compared; 0600 is the mode Save writes with.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The group's key is searched for as base64 DER, as PEM and as raw DER bytes, so no encoding of
  // it may reach the file.
  const net::Bytes keyDer = ca.key.Pkcs8Der();
  const std::string keyDerText(keyDer.begin(), keyDer.end());
  EXPECT_EQ(saved.find(net::Base64Encode(keyDer)), std::string::npos);
  EXPECT_EQ(saved.find(ca.key.Pkcs8Pem()), std::string::npos);
  EXPECT_EQ(saved.find(keyDerText), std::string::npos);
  EXPECT_EQ(saved.find("KeyDER"), std::string::npos);
  // An rfind at position 0 is a prefix test: the file must open with the root's DER member and
  // then the LeafDER member, in that order.
  EXPECT_EQ(saved.rfind("{\"RootDER\":\"" + net::Base64Encode(ca.cert.Der()) + "\",\"LeafDER\":\"", 0), 0u);
  EXPECT_EQ(Slurp(dir + "/agent.pem").find(ca.key.Pkcs8Pem()), std::string::npos);

  // Loading at start, as the serving loop does, against agent.pem.
  base::Result<net::TlsServerConfig> agent = transport::AgentTLS(dir, "studio-mac");
  ASSERT_TRUE(agent.ok()) << agent.error().Text();
  base::Result<std::shared_ptr<const Identity>> loaded =
      Load(dir, kMembershipFile, net::kOidServerAuth, std::chrono::system_clock::now(), agent->certificate);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->ID(), net::Fingerprint(ca.cert.Der()));
  const net::Certificate& leaf = (*loaded)->Certificate().Leaf();
  EXPECT_EQ(leaf.SpkiDer(), agent->certificate.Leaf().SpkiDer());
  // The host name as the system reports it, ".local" and all.
  EXPECT_EQ(leaf.SubjectCommonName(), "studio-mac.local");
  // The leaf carries exactly one extended usage, server authentication.
  EXPECT_EQ(leaf.ExtKeyUsages(), std::vector<std::string>{std::string(net::kOidServerAuth)});
}

TEST_F(JoinTest, KivIDStaysAndASecondJoinReplacesTheGroup) {
  ASSERT_FALSE(base::MakeDirs(dir));
  // The identity exists before any join, so the test can show that Join reuses it rather than
  // making a new one.
  base::Result<net::TlsServerConfig> before = transport::AgentTLS(dir, "studio-mac.local");
  ASSERT_TRUE(before.ok());
  const std::string pem = Slurp(dir + "/agent.pem");

  ASSERT_FALSE(JoinNow(groupFile));
  base::Result<net::TestCa> other = net::TestCa::Root("Office");
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE(JoinNow(Put("office.kivhome", testing::GroupFile(*other))));

  // agent.pem is byte for byte what it was before both joins.
  EXPECT_EQ(Slurp(dir + "/agent.pem"), pem);
  base::Result<net::TlsServerConfig> after = transport::AgentTLS(dir, "studio-mac.local");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*transport::KivID(*after), *transport::KivID(*before));
  base::Result<std::shared_ptr<const Identity>> loaded =
      Load(dir, kMembershipFile, net::kOidServerAuth, std::chrono::system_clock::now(), after->certificate);
  ASSERT_TRUE(loaded.ok() && *loaded);
  // The second join's root has replaced the first as the group.
  EXPECT_EQ((*loaded)->ID(), net::Fingerprint(other->cert.Der()));
}

TEST_F(JoinTest, ABadFileChangesNothing) {
  // A home_group value that does not decode as a group is refused with kInvalidGroupFile.
  EXPECT_EQ(JoinNow(Put("bad.kivhome", "[kiv-remote]\nhome_group = x\n")).Text(), kInvalidGroupFile);
  // A directory given as the group file is refused as not a regular file.
  EXPECT_EQ(JoinNow(home).Text(), kNotRegularFile);
  // The file is judged before the identity is touched.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(JoinTest, ErrorsOfTheStepsAreReturned) {
  const auto now = std::chrono::system_clock::now();
  // Each TextSource's error text comes back from Join unchanged.
  auto noDirectory = [] { return base::Result<std::string>(base::Error("$HOME is not defined")); };
  EXPECT_EQ(Join(groupFile, now, noDirectory, HostName).Text(), "$HOME is not defined");
  auto noHost = [] { return base::Result<std::string>(base::Error("hostname: unreadable")); };
  EXPECT_EQ(Join(groupFile, now, IdentityDirectory, noHost).Text(), "hostname: unreadable");
  EXPECT_FALSE(fs::exists(Membership()));

  ASSERT_FALSE(base::MakeDirs(dir));
  // A corrupt agent.pem makes AgentTLS fail after the group file has been read.
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/agent.pem", "not a key"));
  base::Error broken = JoinNow(groupFile);
  // A prefix test: the identity error is reported with an "agent identity: " lead.
  EXPECT_EQ(broken.Text().rfind("agent identity: ", 0), 0u) << broken.Text();
  EXPECT_FALSE(fs::exists(Membership()));
}

}  // namespace
}  // namespace kiv::homegroup
