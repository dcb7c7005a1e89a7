/*
 * Tests Folder, Temp, Numbered and fileSum against a real directory created under /tmp for each
 * test. Some tests run through FaultyPlatform to inject error numbers or count platform calls.
 * FolderTest opens "Kiv Sync" under the fresh home directory, and Receive runs the full create,
 * write, verify, mark and commit sequence. TempKindTest runs the receiving tests twice: once with
 * unnamed files and once with unnamed creation failing, which forces a named part file. The
 * helpers read the directory and /proc/self/fd directly, bypassing Folder, to see what any other
 * program would see.
 */
#include "kivsync/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "kivsync/fake_platform.h"
#include "kivsync/hash.h"
#include "net/crypto.h"

namespace kiv::kivsync {
namespace {

namespace fs = std::filesystem;

// The SHA-256 of a string, the digest Verify compares the file's content with.
Digest Sum(std::string_view data) { return net::Sha256(net::AsBytes(data)); }

void WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The entries of a directory as any viewer sees them, used to show that nothing unpublished is
// visible.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

// The process's open descriptor numbers, compared before and after Abort to show the temporary
// file's descriptor was closed.
std::set<std::string> OpenFds() {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) out.insert(entry.path().filename());
  return out;
}

// A fresh folder under /tmp (ext4 here) holding the sync folder "Kiv Sync".
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created directory's path.
    char pattern[] = "/tmp/kivsync-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    sync = home / "Kiv Sync";
  }
  // remove_all also runs after a failed test, so no test leaves files behind.
  void TearDown() override { fs::remove_all(home); }

  // On failure, records the error text as a test failure and answers nullptr.
  std::shared_ptr<Folder> Open(Platform& platform = SystemPlatform()) {
    auto folder = OpenFolder(home.string(), "", {"Kiv Sync"}, platform);
    EXPECT_TRUE(folder.ok()) << folder.error().Text();
    return folder.ok() ? *folder : nullptr;
  }

  // Receives data as a verified temporary file and commits it as name.
  base::Result<Info> Receive(Folder& folder, std::string_view name, std::string_view data, bool replace) {
    // The steps follow the order Commit requires: Verify comes after the last Write, because any
    // Write makes the file unverified again.
    KIV_ASSIGN_OR_RETURN(std::unique_ptr<Temp> temp, folder.CreateTemp());
    KIV_ASSIGN_OR_RETURN(size_t n, temp->Write(net::AsBytes(data)));
    EXPECT_EQ(n, data.size());
    KIV_ASSIGN_OR_RETURN(bool match, temp->Verify(Sum(data)));
    EXPECT_TRUE(match);
    KIV_RETURN_IF_ERROR(temp->MarkReceived());
    return temp->Commit(name, replace);
  }

  fs::path home;
  fs::path sync;
};

TEST_F(FolderTest, OpensAndCreatesComponentsWithMode0700) {
  // x does not exist in home, yet the open succeeds and Path comes out normalized, so "." and
  // "x/.." in base are folded away without looking up x.
  auto folder = OpenFolder(home.string() + "/./x/..", "", {"Kiv Sync", "outgoing"});
  ASSERT_TRUE(folder.ok()) << folder.error().Text();
  EXPECT_EQ((*folder)->Path(), (sync / "outgoing").string());
  // Masking with perms::all keeps the nine permission bits, which must equal owner_all, that is
  // 0700.
  EXPECT_EQ(fs::status(sync / "outgoing").permissions() & fs::perms::all, fs::perms::owner_all);
  // A second open finds them.
  EXPECT_TRUE(OpenFolder(home.string(), "", {"Kiv Sync", "outgoing"}).ok());
}

TEST_F(FolderTest, RefusesOwnersRelativePathsAndBadComponents) {
  EXPECT_EQ(OpenFolder(home.string(), "someone", {"Kiv Sync"}).error().Text(),
            "POSIX agent ownership is unsupported");
  EXPECT_EQ(OpenFolder("tmp/x", "", {"Kiv Sync"}).error().Text(), "folder path must be absolute");
  // The empty name, ".", "..", a name with a slash and a name with an embedded NUL must all be
  // refused. The NUL name is built with length 3 so the NUL survives.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    base::Error err = OpenFolder(home.string(), "", {bad}).error();
    EXPECT_TRUE(err.Text().ends_with("invalid path component")) << err.Text();
  }
}

TEST_F(FolderTest, LinksOnThePathAreRecognisable) {
  fs::create_directory(home / "real");
  fs::create_directory_symlink(home / "real", home / "linked-home");
  // A link anywhere in base is reported as ErrIsLink.
  base::Error viaHome = OpenFolder((home / "linked-home").string(), "", {"Kiv Sync"}).error();
  EXPECT_TRUE(viaHome.Is(ErrIsLink())) << viaHome.Text();

  fs::create_directory_symlink(home / "real", sync);
  // Here the sync folder itself is the link, and the error text names that component.
  base::Error syncLink = OpenFolder(home.string(), "", {"Kiv Sync"}).error();
  EXPECT_TRUE(syncLink.Is(ErrIsLink())) << syncLink.Text();
  EXPECT_EQ(syncLink.Text(), "Kiv Sync: is a link");
}

TEST_F(FolderTest, MovedOrReplacedFolderFailsEveryOperation) {
  auto folder = Open();
  // The open descriptor still reaches the renamed directory, but the path no longer leads to it,
  // so operations fail with ErrMoved.
  fs::rename(sync, home / "elsewhere");
  auto temp = folder->CreateTemp();
  ASSERT_FALSE(temp.ok());
  EXPECT_TRUE(temp.error().Is(ErrMoved())) << temp.error().Text();

  // A new folder at the old path is not the one that was opened.
  fs::create_directory(sync);
  EXPECT_TRUE(folder->List().error().Is(ErrMoved()));
  EXPECT_TRUE(folder->Stat("a.txt").error().Is(ErrMoved()));
  // Free has no error to answer, so it answers 0.
  EXPECT_EQ(folder->Free(), 0u);
  // The failed operations created nothing in the new directory.
  EXPECT_TRUE(Names(sync).empty());
}

TEST_F(FolderTest, ClosedFolderFails) {
  auto folder = Open();
  folder->Close();
  // A second Close does nothing.
  folder->Close();
  EXPECT_TRUE(folder->List().error().Is(ErrClosed()));
  EXPECT_TRUE(folder->CreateTemp().error().Is(ErrClosed()));
}

TEST_F(FolderTest, NamesMatchWithoutCaseAndTwoMatchesAreAmbiguous) {
  auto folder = Open();
  WriteFile(sync / "Report.PDF", "x");
  auto info = folder->Stat("report.pdf");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name, "Report.PDF");
  EXPECT_EQ(info->Size, 1);

  WriteFile(sync / "a.txt", "1");
  WriteFile(sync / "A.txt", "2");
  // Two entries that differ only in case make an AnyCase lookup ambiguous, even when one of them
  // matches exactly.
  EXPECT_TRUE(folder->Stat("a.txt").error().Is(ErrAmbiguous()));
  EXPECT_TRUE(folder->Stat("missing").error().Is(base::ErrNotExist()));
}

// Reading may take one of several names that differ only in case by its
// exact name; a name in a third case still finds none of them.
TEST_F(FolderTest, ReadingTakesTheExactNameAmongNamesInOtherCases) {
  auto folder = Open();
  WriteFile(sync / "a.txt", "small");
  WriteFile(sync / "A.txt", "CAPITAL");
  WriteFile(sync / "Only.txt", "one");
  const struct {
    std::string name;
    Match match;
    std::string found;  // empty: ambiguous
  } cases[] = {
      {"a.txt", Match::ExactAmongCases, "a.txt"},   {"A.txt", Match::ExactAmongCases, "A.txt"},
      {"A.TXT", Match::ExactAmongCases, ""},        {"a.txt", Match::AnyCase, ""},
      {"only.txt", Match::ExactAmongCases, "Only.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = folder->OpenRead(c.name, c.match);
    if (c.found.empty()) {
      EXPECT_TRUE(opened.error().Is(ErrAmbiguous()));
      EXPECT_TRUE(folder->Settled(c.name, c.match).Is(ErrAmbiguous()));
      continue;
    }
    ASSERT_TRUE(opened.ok()) << base::gofmt::ErrorText(opened.error());
    EXPECT_EQ(opened->second.Name, c.found);
    // Settled answers no error exactly when OpenRead succeeds.
    EXPECT_FALSE(folder->Settled(c.name, c.match));
  }
}

TEST_F(FolderTest, NamesThatAreNotOneComponentReachNoSystemCall) {
  FaultyPlatform platform;
  auto folder = Open(platform);
  // Opening the folder makes calls of its own, so the counter is reset only afterwards.
  platform.calls = 0;
  EXPECT_FALSE(folder->Stat("../x").ok());
  EXPECT_FALSE(folder->OpenRead("a/b").ok());
  // Remove and Settled answer an error, which tests true.
  EXPECT_TRUE(folder->Remove("../x"));
  EXPECT_TRUE(folder->Settled("a/b"));
  EXPECT_EQ(platform.calls, 0);
}

TEST_F(FolderTest, OpenReadTakesOnlyPlainFilesWithOneName) {
  auto folder = Open();
  WriteFile(sync / "plain.txt", "hello");
  WriteFile(home / "target.txt", "secret");
  // The link points outside the folder. twice.txt gets a second hard link outside the folder, so
  // its link count is 2.
  fs::create_symlink(home / "target.txt", sync / "link.txt");
  WriteFile(sync / "twice.txt", "two names");
  fs::create_hard_link(sync / "twice.txt", home / "other-name.txt");
  ASSERT_EQ(mkfifo((sync / "fifo").c_str(), 0600), 0);
  fs::create_directory(sync / "dir");

  auto opened = folder->OpenRead("PLAIN.txt");
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(opened->second.Name, "plain.txt");
  std::vector<uint8_t> buf(16);
  // Reading into a 16-byte buffer yields all 5 bytes of "hello".
  EXPECT_EQ(*opened->first->Read(buf), 5u);
  EXPECT_FALSE(folder->Settled("plain.txt"));

  // The FIFO has no writer: a blocking open would hang here.
  for (const char* name : {"link.txt", "twice.txt", "fifo", "dir"}) {
    base::Error err = folder->OpenRead(name).error();
    EXPECT_TRUE(err.Is(ErrIsLink())) << name << ": " << err.Text();
    EXPECT_TRUE(folder->Settled(name).Is(ErrIsLink())) << name;
  }
}

TEST_F(FolderTest, ListReportsEntriesWithoutFollowingLinks) {
  auto folder = Open();
  WriteFile(sync / "a.txt", "abc");
  fs::create_directory(sync / "sub");
  fs::create_directory_symlink(home, sync / "up");
  auto list = folder->List();
  ASSERT_TRUE(list.ok());
  std::map<std::string, Info> byName;
  for (const Info& info : *list) byName[info.Name] = info;
  // Exactly three entries are expected. "up" is reported as a link and not as a directory, because
  // entries are examined without following links.
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["a.txt"].Size, 3);
  EXPECT_FALSE(byName["a.txt"].Dir);
  EXPECT_TRUE(byName["sub"].Dir);
  EXPECT_TRUE(byName["up"].Link);
  EXPECT_FALSE(byName["up"].Dir);
}

TEST_F(FolderTest, RemoveUnlinksTheNameFound) {
  auto folder = Open();
  WriteFile(sync / "Old.txt", "x");
  // Remove finds "Old.txt" through a name in another case and unlinks that entry. Once it is gone,
  // a second Remove answers ErrNotExist.
  EXPECT_FALSE(folder->Remove("old.TXT"));
  EXPECT_FALSE(fs::exists(sync / "Old.txt"));
  EXPECT_TRUE(folder->Remove("old.txt").Is(base::ErrNotExist()));
}

TEST_F(FolderTest, FreeIsTheVolumesAvailableSpace) {
  auto folder = Open();
  const uint64_t free = folder->Free();
  EXPECT_GT(free, 0u);
  // Free can be no larger than the volume's capacity.
  EXPECT_LE(free, fs::space(sync).capacity);
}

TEST_F(FolderTest, ReceivedFileAppearsWholeWithItsAttribute) {
  auto folder = Open();
  auto temp = folder->CreateTemp();
  ASSERT_TRUE(temp.ok()) << temp.error().Text();
  ASSERT_TRUE((*temp)->Write(net::AsBytes("hello ")).ok());
  ASSERT_TRUE((*temp)->Write(net::AsBytes("world")).ok());
  // Nothing shows before it is published.
  EXPECT_TRUE(Names(sync).empty());
  // A wrong digest answers false, not an error.
  EXPECT_FALSE(*(*temp)->Verify(Sum("hello")));
  // Commit is refused until a Verify has matched.
  EXPECT_TRUE((*temp)->Commit("greeting.txt", false).error().Is(ErrNotVerified()));
  EXPECT_TRUE(*(*temp)->Verify(Sum("hello world")));
  ASSERT_FALSE((*temp)->MarkReceived());
  auto info = (*temp)->Commit("greeting.txt", false);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Name, "greeting.txt");
  EXPECT_EQ(info->Size, 11);
  EXPECT_EQ(ReadFile(sync / "greeting.txt"), "hello world");
  char value[4] = {};
  // getxattr answers the value's length, a single byte holding 1.
  EXPECT_EQ(getxattr((sync / "greeting.txt").c_str(), "user.net.zav.kivremote.received", value, sizeof value), 1);
  EXPECT_EQ(value[0], 1);
  EXPECT_EQ(Names(sync), std::set<std::string>{"greeting.txt"});
  // A published file is never published again.
  EXPECT_TRUE((*temp)->Commit("again.txt", false).error().Is(ErrClosed()));
  // Writing after a commit fails as well.
  EXPECT_TRUE((*temp)->Write(net::AsBytes("x")).error().Is(ErrClosed()));
}

TEST_F(FolderTest, EmptyFileVerifiesAndCarriesTheAttribute) {
  auto folder = Open();
  // Empty content still verifies against the digest of the empty string and still gets the
  // attribute.
  auto info = Receive(*folder, "empty.bin", "", false);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(fs::file_size(sync / "empty.bin"), 0u);
  char value = 0;
  EXPECT_EQ(getxattr((sync / "empty.bin").c_str(), "user.net.zav.kivremote.received", &value, 1), 1);
}

TEST_F(FolderTest, VerifyThenWriteIsUnverified) {
  auto folder = Open();
  auto temp = *folder->CreateTemp();
  ASSERT_TRUE(temp->Write(net::AsBytes("a")).ok());
  ASSERT_TRUE(*temp->Verify(Sum("a")));
  ASSERT_TRUE(temp->Write(net::AsBytes("b")).ok());
  // The second Write cleared the earlier verification.
  EXPECT_TRUE(temp->Commit("ab.txt", false).error().Is(ErrNotVerified()));
  EXPECT_TRUE(*temp->Verify(Sum("ab")));
  EXPECT_TRUE(temp->Commit("ab.txt", false).ok());
  EXPECT_EQ(ReadFile(sync / "ab.txt"), "ab");
}

TEST_F(FolderTest, CommitRefusesInvalidAndTakenNames) {
  auto folder = Open();
  WriteFile(sync / "Report.PDF", "old");
  auto temp = *folder->CreateTemp();
  ASSERT_TRUE(temp->Write(net::AsBytes("new")).ok());
  ASSERT_TRUE(*temp->Verify(Sum("new")));
  // Without replace, the existing "Report.PDF" takes the name "report.pdf".
  EXPECT_TRUE(temp->Commit("report.pdf", false).error().Is(ErrNameExists()));
  // Besides names that are not one component, names beginning with "~", ending in ".part" or ".",
  // and "con" are all refused.
  for (const char* bad : {"../x", "a/b", "~lock.doc", "x.part", "con", "trailing."}) {
    EXPECT_EQ(temp->Commit(bad, false).error().Text(), "invalid sync name") << bad;
  }
  EXPECT_EQ(ReadFile(sync / "Report.PDF"), "old");
  // A failed commit leaves the file to publish under another name.
  EXPECT_TRUE(temp->Commit("report (2).pdf", false).ok());
  EXPECT_EQ(ReadFile(sync / "report (2).pdf"), "new");
}

// Both ways of holding a file while it arrives: unnamed where the file
// system makes unnamed files, else a named part file.
class TempKindTest : public FolderTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    // When the parameter is true, unnamed creation fails with EOPNOTSUPP, one of the errors
    // NoUnnamedFiles accepts, so Temp falls back to a named part file.
    if (GetParam()) platform.unnamedError = EOPNOTSUPP;
  }
  FaultyPlatform platform;
};

TEST_P(TempKindTest, AbortLeavesNothingBehind) {
  auto folder = Open(platform);
  WriteFile(sync / "kept.txt", "x");
  const std::set<std::string> names = Names(sync);
  const std::set<std::string> fds = OpenFds();
  {
    auto temp = folder->CreateTemp();
    ASSERT_TRUE(temp.ok()) << temp.error().Text();
    ASSERT_TRUE((*temp)->Write(net::AsBytes("partial")).ok());
    if (GetParam()) {
      EXPECT_EQ(Names(sync).size(), 2u);
      for (const std::string& name : Names(sync)) {
        if (name == "kept.txt") continue;
        // "~kivsync-" has 9 characters and ".part" has 5, so a length of 30 leaves 16 characters
        // between them.
        EXPECT_TRUE(name.starts_with("~kivsync-") && name.ends_with(".part") && name.size() == 30) << name;
      }
    } else {
      // An unnamed file adds no entry to the directory.
      EXPECT_EQ(Names(sync), names);
    }
    (*temp)->Abort();
    // After Abort, neither the part name nor the descriptor remains. The second Abort and the
    // destructor's Abort then do nothing.
    EXPECT_EQ(Names(sync), names);
    EXPECT_EQ(OpenFds(), fds);
    (*temp)->Abort();
  }
  EXPECT_EQ(Names(sync), names);
}

TEST_P(TempKindTest, PublishesAndReplacesInPlace) {
  auto folder = Open(platform);
  ASSERT_TRUE(Receive(*folder, "report.pdf", "first", false).ok());
  // A reader that holds the old file keeps reading the old content.
  const int reader = open((sync / "report.pdf").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  auto info = Receive(*folder, "report.pdf", "second!", true);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Size, 7);
  EXPECT_EQ(ReadFile(sync / "report.pdf"), "second!");
  char buf[16] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "first");
  close(reader);
  // No part file or second copy is left behind.
  EXPECT_EQ(Names(sync), std::set<std::string>{"report.pdf"});
}

TEST_P(TempKindTest, ReplacingAnotherCaseLeavesOnlyTheGivenName) {
  auto folder = Open(platform);
  WriteFile(sync / "Report.PDF", "old");
  auto info = Receive(*folder, "report.pdf", "new", true);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Name, "report.pdf");
  EXPECT_EQ(Names(sync), std::set<std::string>{"report.pdf"});
  EXPECT_EQ(ReadFile(sync / "report.pdf"), "new");
}

// Whichever step of publishing fails, the viewer's earlier copy stays.
TEST_P(TempKindTest, FailedReplaceKeepsTheOldFile) {
  auto folder = Open(platform);
  WriteFile(sync / "report.pdf", "old bytes");
  WriteFile(sync / "Other.txt", "other");
  const std::set<std::string> names = Names(sync);
  // In the first case only the rename fails; in the second both rename and link fail. Each case
  // tries both existing names: one in the same case and one in another case.
  for (const auto& [renameError, linkError] : std::vector<std::pair<int, int>>{{EIO, 0}, {EIO, EIO}}) {
    platform.renameError = renameError;
    platform.linkError = linkError;
    auto temp = *folder->CreateTemp();
    ASSERT_TRUE(temp->Write(net::AsBytes("new")).ok());
    ASSERT_TRUE(*temp->Verify(Sum("new")));
    EXPECT_FALSE(temp->Commit("report.pdf", true).ok());
    EXPECT_FALSE(temp->Commit("other.txt", true).ok());
    EXPECT_EQ(ReadFile(sync / "report.pdf"), "old bytes");
    EXPECT_EQ(ReadFile(sync / "Other.txt"), "other");
    temp->Abort();
    // Abort removes any part file, so the directory is exactly as before.
    EXPECT_EQ(Names(sync), names);
  }
}

// Publishing "report.pdf" over "Report.PDF" has to remove the old case. When that unlink fails,
// the commit fails and the new name is taken back, leaving only the old file.
TEST_P(TempKindTest, FailedUnlinkOfTheOtherCaseTakesTheNewNameBack) {
  auto folder = Open(platform);
  WriteFile(sync / "Report.PDF", "old");
  auto temp = *folder->CreateTemp();
  ASSERT_TRUE(temp->Write(net::AsBytes("new")).ok());
  ASSERT_TRUE(*temp->Verify(Sum("new")));
  platform.unlinkError = EIO;
  platform.unlinkName = "Report.PDF";
  EXPECT_FALSE(temp->Commit("report.pdf", true).ok());
  // The fault is cleared before Abort, so cleaning up the temporary file meets no injected error.
  platform.unlinkError = 0;
  temp->Abort();
  EXPECT_EQ(Names(sync), std::set<std::string>{"Report.PDF"});
  EXPECT_EQ(ReadFile(sync / "Report.PDF"), "old");
}

INSTANTIATE_TEST_SUITE_P(Unnamed, TempKindTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(NamedPart, TempKindTest, ::testing::Values(true));

TEST_F(FolderTest, AttributeErrors) {
  FaultyPlatform platform;
  auto folder = Open(platform);
  // The two no-attribute errors count as success, while EIO is reported. The expression
  // !MarkReceived() is true when no error comes back.
  for (const auto& [err, ok] : std::vector<std::pair<int, bool>>{{ENOTSUP, true}, {EOPNOTSUPP, true}, {EIO, false}}) {
    platform.attributeError = err;
    auto temp = *folder->CreateTemp();
    EXPECT_EQ(!temp->MarkReceived(), ok) << err;
  }
}

TEST_F(FolderTest, FileSum) {
  auto folder = Open();
  WriteFile(sync / "data.bin", std::string(600000, 'z'));
  // The name is given in another case and still finds data.bin.
  auto sum = fileSum(*folder, "DATA.bin");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, Sum(std::string(600000, 'z')));
}

TEST(NumberedTest, Names) {
  // " (n)" goes before the last dot. A name whose only dot is the leading one, such as ".profile",
  // counts as having no extension. Any n below 2 gives back the name unchanged.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"report.pdf", 2, "report (2).pdf"},       {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {".profile", 2, ".profile (2)"},           {"README", 2, "README (2)"},
      {"photo.jpeg", 12, "photo (12).jpeg"},     {"photo.jpeg", 1, "photo.jpeg"},
      {"photo.jpeg", 0, "photo.jpeg"},
  };
  for (const auto& [name, n, want] : cases) EXPECT_EQ(Numbered(name, n), want) << name << " " << n;
}

}  // namespace
}  // namespace kiv::kivsync
