/*
 * Tests Save and Load of the membership file against a self-signed agent identity and a leaf
 * issued for it by a test home root. Save must write the compact two-member object with mode 0600
 * and leave no temporary file, even when it fails. Load must remove leftover temporaries, treat a
 * missing file as no group and turn unreadable or oversized text into kInvalidMembership. It must
 * also reject the wrong root, key, usage or time with the trust errors.
 */
#include "homegroup/membership.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "homegroup/group_file.h"
#include "homegroup/test_group.h"
#include "homegroup/trust.h"
#include "net/crypto.h"
#include "net/test_certs.h"

namespace kiv::homegroup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MembershipTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_FALSE(base::MakeDirs(dir));
    base::Result<net::TestCa> made = net::TestCa::Root("Home");
    ASSERT_TRUE(made.ok());
    ca = *made;
    net::CertOptions opts;
    opts.commonName = "studio-mac";
    opts.extKeyUsage = {std::string(net::kOidServerAuth)};
    // A self-signed server-auth certificate stands in for the agent's agent.pem identity.
    base::Result<net::TlsCertificate> self = net::SelfSigned(opts);
    ASSERT_TRUE(self.ok());
    agent = *self;
    // The group is built from the test root and its key, and Issue signs a server-auth leaf for
    // the agent's key.
    base::Result<Membership> issued = Group(ca.cert, ca.key).Issue(agent, net::kOidServerAuth, Now());
    ASSERT_TRUE(issued.ok());
    membership = *issued;
  }

  static net::WallTime Now() { return std::chrono::system_clock::now(); }
  std::string File() const { return dir + "/" + std::string(kMembershipFile); }

  base::Result<std::shared_ptr<const Identity>> LoadNow(net::WallTime now = Now()) {
    return Load(dir, kMembershipFile, net::kOidServerAuth, now, agent);
  }

  void Write(const std::string& text) { Write(File(), text); }
  static void Write(const std::string& path, const std::string& text) {
    ASSERT_FALSE(base::WriteFileAtomic(path, text));
  }

  net::TestCa ca;
  net::TlsCertificate agent;
  Membership membership;
};

TEST_F(MembershipTest, SaveWritesTheTwoMembersCompactWithMode0600) {
  ASSERT_FALSE(Save(dir, kMembershipFile, membership.RootDER, membership.LeafDER));
  EXPECT_EQ(Slurp(File()), "{\"RootDER\":\"" + net::Base64Encode(membership.RootDER) + "\",\"LeafDER\":\"" +
                               net::Base64Encode(membership.LeafDER) + "\"}");
  struct stat info {};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // After a successful Save, only the membership file is left in the directory.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), kMembershipFile) << "left behind: " << entry.path();
  }
}

TEST_F(MembershipTest, FailedSaveLeavesWhatWasThereAndNoTemporaryFile) {
  // A folder in the file's place cannot be renamed over, even by root.
  ASSERT_TRUE(fs::create_directory(File()));
  Write(File() + "/keep", "kept");
  // Save must fail, since its rename cannot replace a directory.
  EXPECT_TRUE(Save(dir, kMembershipFile, membership.RootDER, membership.LeafDER));
  // The directory's contents are untouched by the failed save.
  EXPECT_EQ(Slurp(File() + "/keep"), "kept");
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), kMembershipFile) << "left behind: " << entry.path();
  }
}

TEST_F(MembershipTest, LoadRemovesTheTemporariesOfSavesKilledMidway) {
  ASSERT_FALSE(Save(dir, kMembershipFile, membership.RootDER, membership.LeafDER));
  // This name matches kTempPattern, so Load removes it.
  Write(dir + "/.kiv-home-8080", "a membership saved halfway");
  // This file does not match the pattern and must survive.
  Write(dir + "/agent.pem", "not the membership's");
  ASSERT_TRUE(LoadNow().ok());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.pem", std::string(kMembershipFile)}));
}

TEST_F(MembershipTest, LoadGivesTheIdentityTheServerPresents) {
  ASSERT_FALSE(Save(dir, kMembershipFile, membership.RootDER, membership.LeafDER));
  base::Result<std::shared_ptr<const Identity>> loaded = LoadNow();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  ASSERT_NE(*loaded, nullptr);
  const Identity& identity = **loaded;
  EXPECT_EQ(identity.ID(), net::Fingerprint(ca.cert.Der()));
  // 64 characters: the hex of a 32-byte SHA-256 digest.
  EXPECT_EQ(identity.ID().size(), 64u);
  EXPECT_EQ(membership.ID(), identity.ID());
  // The pool holds the root alone.
  ASSERT_EQ(identity.Roots().Certs().size(), 1u);
  EXPECT_EQ(identity.Roots().Certs().front(), ca.cert);
  ASSERT_EQ(identity.Certificate().chain.size(), 1u);
  EXPECT_EQ(identity.Certificate().Leaf().Der(), membership.LeafDER);
  // The presented certificate pairs the home leaf with the agent's own key.
  EXPECT_EQ(identity.Certificate().key.Public(), agent.key.Public());

  net::CertOptions viewer;
  viewer.extKeyUsage = {std::string(net::kOidClientAuth)};
  base::Result<net::TlsCertificate> member = ca.Issue(viewer);
  ASSERT_TRUE(member.ok());
  // A client-auth leaf from the same root verifies, so Verify returns no error.
  EXPECT_FALSE(identity.Verify(member->Leaf(), Now()));
  // The server judges viewers for client authentication only.
  EXPECT_EQ(identity.Verify(identity.Certificate().Leaf(), Now()).Text(), kOtherGroup);
}

TEST_F(MembershipTest, MissingFileIsNoGroup) {
  base::Result<std::shared_ptr<const Identity>> loaded = LoadNow();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  // A missing file is a null identity with no error.
  EXPECT_EQ(*loaded, nullptr);
  base::Result<std::shared_ptr<const Identity>> noFolder =
      Load(home + "/nowhere", kMembershipFile, net::kOidServerAuth, Now(), agent);
  ASSERT_TRUE(noFolder.ok());
  EXPECT_EQ(*noFolder, nullptr);
}

TEST_F(MembershipTest, UnreadableFilesGiveTheMembershipText) {
  const std::string root = net::Base64Encode(membership.RootDER);
  const std::string leaf = net::Base64Encode(membership.LeafDER);
  const std::string good = "{\"RootDER\":\"" + root + "\",\"LeafDER\":\"" + leaf + "\"}";
  ASSERT_LT(good.size(), kMaxMembershipSize);
  // Spaces pad the valid JSON to exactly kMaxMembershipSize bytes, which must still load.
  const std::string padded = good + std::string(kMaxMembershipSize - good.size(), ' ');
  Write(padded);
  EXPECT_TRUE(LoadNow().ok()) << "exactly the limit is allowed";
  // The cases are one byte over the limit, a truncated object, trailing text, a root that is not
  // base64, a non-string member, and extra bytes ahead of the object.
  for (const std::string& text : {padded + " ", good.substr(0, good.size() - 1), good + "x",
                                  std::string("{\"RootDER\":\"!!\",\"LeafDER\":\"" + leaf + "\"}"),
                                  std::string("{\"RootDER\":1}"), std::string("\xEF\xBB\xBF") + good}) {
    Write(text);
    EXPECT_EQ(LoadNow().error().Text(), kInvalidMembership) << text.substr(0, 60);
  }
  fs::remove(File());
  // A directory at the path can be opened but not read, which gives kInvalidMembership.
  fs::create_directory(File());
  EXPECT_EQ(LoadNow().error().Text(), kInvalidMembership);
}

TEST_F(MembershipTest, ContentIsCheckedAgainstRootIdentityAndTime) {
  ASSERT_FALSE(Save(dir, kMembershipFile, membership.RootDER, membership.LeafDER));
  // A year and a day later the root is no longer valid.
  EXPECT_EQ(LoadNow(Now() + 24h * 366).error().Text(), kInvalidRoot);

  // A fresh key pair does not match the saved leaf's public key.
  base::Result<net::TlsCertificate> newKey = net::SelfSigned(net::CertOptions{});
  ASSERT_TRUE(newKey.ok());
  EXPECT_EQ(Load(dir, kMembershipFile, net::kOidServerAuth, Now(), *newKey).error().Text(), kLeafMismatch);
  // The right chain without its private key is still a mismatch.
  EXPECT_EQ(Load(dir, kMembershipFile, net::kOidServerAuth, Now(), net::TlsCertificate{agent.chain, {}})
                .error()
                .Text(),
            kLeafMismatch);
  // The leaf is for server authentication only, so asking for client auth fails as another group.
  EXPECT_EQ(Load(dir, kMembershipFile, net::kOidClientAuth, Now(), agent).error().Text(), kOtherGroup);

  base::Result<net::TestCa> other = net::TestCa::Root("Other");
  ASSERT_TRUE(other.ok());
  // This root is valid but did not sign the leaf.
  ASSERT_FALSE(Save(dir, kMembershipFile, other->cert.Der(), membership.LeafDER));
  EXPECT_EQ(LoadNow().error().Text(), kOtherGroup);
  // Two bytes that do not parse as a certificate count as a leaf mismatch.
  ASSERT_FALSE(Save(dir, kMembershipFile, membership.RootDER, net::Bytes{0x30, 0x00}));
  EXPECT_EQ(LoadNow().error().Text(), kLeafMismatch);
  // An empty root fails at ParseRoot, before the leaf is checked.
  ASSERT_FALSE(Save(dir, kMembershipFile, {}, membership.LeafDER));
  EXPECT_EQ(LoadNow().error().Text(), kInvalidRoot);
}

}  // namespace
}  // namespace kiv::homegroup
