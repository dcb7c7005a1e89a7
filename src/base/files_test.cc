/*
 * Exercises the file helpers on the real file system, each test in a fresh folder under /tmp.
 * Tests check texts in the "OP PATH: REASON" form, the sentinels and Errno codes reachable through
 * the error chain, and that an atomic write leaves either the old file or the new one with no
 * temporary file behind. Cases that need a lower privilege or a file size limit run in a forked
 * child that reports only through its exit status, so the test process keeps its own rights and
 * limits.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::base {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Owner rights come back first because one test drops the folder to 0500, which would stop
  // remove_all from deleting its entries.
  void TearDown() override {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string Read(const std::string& path) const {
    // Reads are capped at 1 << 20 bytes; after a failed read the expectation reports the error and
    // "" is returned, so the caller's comparison fails too.
    Result<std::string> data = ReadFileLimited(path, 1 << 20);
    EXPECT_TRUE(data.ok()) << data.error().Text();
    return data.value_or("");
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 drops the file type bits, so results compare directly with 0600 or 0700.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithMode0600) {
  const std::string path = Path("settings.json");
  ASSERT_FALSE(WriteFileAtomic(path, "{\"a\":1}\n"));
  EXPECT_EQ(Read(path), "{\"a\":1}\n");
  EXPECT_EQ(Mode(path), 0600U);

  // The file read afterward is the renamed temporary file, whose mode came from fchmod, so the old
  // 0644 does not carry over.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(WriteFileAtomic(path, ""));
  EXPECT_EQ(Read(path), "");
  EXPECT_EQ(Mode(path), 0600U);
  EXPECT_THAT(Names(dir_), ElementsAre("settings.json"));
}

// The temporary file is watched being created, so its name and its place in
// the target's folder are checked on the real file system.
TEST_F(FilesTest, AtomicWriteUsesTheTemporaryNamePatternInTheSameFolder) {
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // IN_CREATE catches each temporary file being made and IN_MOVED_FROM catches it being renamed
  // onto the target.
  ASSERT_GE(::inotify_add_watch(in, dir_.c_str(), IN_CREATE | IN_MOVED_FROM), 0);
  ASSERT_FALSE(WriteFileAtomic(Path("settings.json"), "x", ".settings-*.json"));
  // ".postit-" has no "*", so the random digits are appended and the name has no suffix.
  ASSERT_FALSE(WriteFileAtomic(Path("postit.json"), "y", ".postit-"));

  std::vector<std::string> created;
  std::vector<std::string> moved;
  alignas(inotify_event) char buf[4096];
  // The watch is non-blocking and both writes have finished, so one read returns the queued events
  // at once.
  const ssize_t n = ::read(in, buf, sizeof buf);
  ::close(in);
  ASSERT_GT(n, 0);
  for (ssize_t off = 0; off < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    (ev->mask & IN_CREATE ? created : moved).emplace_back(ev->name);
    // Each record is a fixed inotify_event header followed by ev->len bytes of name, so the offset
    // advances by both.
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  ASSERT_EQ(created.size(), 2U);
  EXPECT_TRUE(std::regex_match(created[0], std::regex(R"(\.settings-\d+\.json)"))) << created[0];
  EXPECT_TRUE(std::regex_match(created[1], std::regex(R"(\.postit-\d+)"))) << created[1];
  // Every created name must also be the one renamed away, in the same order.
  EXPECT_EQ(moved, created);
  EXPECT_THAT(Names(dir_), UnorderedElementsAre("settings.json", "postit.json"));
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFails) {
  // The folder "missing" does not exist, so creating the temporary file fails with ENOENT; the
  // error names the temporary path, not the target.
  const Error err = WriteFileAtomic(Path("missing/settings.json"), "x", ".settings-*.json");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrNotExist()));
  EXPECT_TRUE(std::regex_match(
      err.Text(),
      std::regex("open " + dir_ + R"(/missing/\.settings-\d+\.json: no such file or directory)")))
      << err.Text();
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty folder cannot be renamed over, even by root.
  const std::string target = Path("target");
  // A target that is a non-empty folder makes the rename fail after the temporary file has been
  // written.
  ASSERT_FALSE(MakeDirs(target + "/inside"));
  const Error err = WriteFileAtomic(target, "new");
  ASSERT_TRUE(err);
  // rfind at position 0 tests for a prefix: the text starts with "rename", then the temporary path
  // in the target's parent.
  EXPECT_EQ(err.Text().rfind("rename " + dir_ + "/.tmp-", 0), 0U) << err.Text();
  EXPECT_THAT(Names(dir_), ElementsAre("target"));
  EXPECT_THAT(Names(target), ElementsAre("inside"));
}

// Runs as an unprivileged user in a child, since root may write anywhere.
TEST_F(FilesTest, AtomicWriteInReadOnlyFolderLeavesOldFile) {
  constexpr uid_t kNobody = 65534;
  const std::string path = Path("settings.json");
  ASSERT_FALSE(WriteFileAtomic(path, "old"));
  const bool root = ::geteuid() == 0;
  // As root, ownership passes to the unprivileged account so that, after the switch, the 0500
  // folder lets it read but not create.
  if (root) {
    ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status 2 marks a failed privilege drop, apart from a write that did not fail as
    // expected (1); _exit keeps the child out of the test framework.
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    const Error err = WriteFileAtomic(path, "new");
    // The write must fail when opening the temporary file, with EACCES as its Errno code.
    const bool ok = err && err.Text().rfind("open " + dir_ + "/.tmp-", 0) == 0 &&
                    err.Text().ends_with(": permission denied") && err.As<Errno>() != nullptr &&
                    err.As<Errno>()->code == EACCES;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EACCES as expected";
  // In the parent, the old content and a folder with only the target show that nothing was torn or
  // left behind.
  EXPECT_EQ(Read(path), "old");
  EXPECT_THAT(Names(dir_), ElementsAre("settings.json"));
}

// A write that stops part-way (here at the file size limit) must neither
// tear the old file nor leave the partial temporary file behind. It runs in a
// child so the limit does not touch the test process.
TEST_F(FilesTest, WriteFailingPartWayLeavesOldFileWholeAndNoTemporaryFile) {
  const std::string path = Path("postit.json");
  const std::string old(3000, 'o');
  ASSERT_FALSE(WriteFileAtomic(path, old));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // The 3000-byte old file was written before the limit was set; the 100000-byte write stops at
    // 4096 bytes.
    const struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Error err = WriteFileAtomic(path, std::string(100000, 'n'));
    // The text "file too large" here is EFBIG's lower-cased description, not the ErrTooLarge
    // sentinel, so the check goes by the Errno code.
    const bool ok = err && err.Text().find(": file too large") != std::string::npos &&
                    err.Text().rfind("write ", 0) == 0 && err.As<Errno>() != nullptr &&
                    err.As<Errno>()->code == EFBIG;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG as expected";
  EXPECT_EQ(Read(path), old);
  EXPECT_THAT(Names(dir_), ElementsAre("postit.json"));
}

TEST_F(FilesTest, MakeDirsCreatesParentsWithMode0700) {
  const std::string deep = Path("Library/Application Support/KivRemote");
  // MakeDirs trims the trailing slash to find the parent, creates "Library" and "Application
  // Support" by recursion, and then makes the last folder.
  ASSERT_FALSE(MakeDirs(deep + "/"));
  EXPECT_EQ(Mode(Path("Library")), 0700U);
  EXPECT_EQ(Mode(Path("Library/Application Support")), 0700U);
  EXPECT_EQ(Mode(deep), 0700U);

  // An existing folder keeps its mode and is no error.
  ASSERT_EQ(::chmod(deep.c_str(), 0750), 0);
  // stat finds the existing folder and MakeDirs returns before mkdir, so the 0750 mode stays.
  EXPECT_FALSE(MakeDirs(deep));
  EXPECT_EQ(Mode(deep), 0750U);
}

TEST_F(FilesTest, MakeDirsRefusesAFileInTheWay) {
  const std::string file = Path("file");
  ASSERT_FALSE(WriteFileAtomic(file, "x"));
  EXPECT_EQ(MakeDirs(file).Text(), "mkdir " + file + ": not a directory");
  // As Go does, the error names the component that is in the way.
  const Error below = MakeDirs(file + "/sub");
  EXPECT_EQ(below.Text(), "mkdir " + file + ": not a directory");
  ASSERT_NE(below.As<Errno>(), nullptr);
  EXPECT_EQ(below.As<Errno>()->code, ENOTDIR);
}

TEST_F(FilesTest, ReadFileLimitedAtAndAboveTheLimit) {
  const std::string path = Path("data");
  ASSERT_FALSE(WriteFileAtomic(path, std::string(4096, 'a')));
  // ReadOpened asks for 4097 bytes, gets 4096, and 4096 is not above the limit.
  Result<std::string> at = ReadFileLimited(path, 4096);
  ASSERT_TRUE(at.ok()) << at.error().Text();
  EXPECT_EQ(at->size(), 4096U);

  // One byte over: 4096 bytes read exceeds the limit of 4095.
  Result<std::string> below = ReadFileLimited(path, 4095);
  ASSERT_FALSE(below.ok());
  EXPECT_TRUE(below.error().Is(ErrTooLarge()));
  EXPECT_EQ(below.error().Text(), "read " + path + ": file too large");

  ASSERT_FALSE(WriteFileAtomic(path, std::string(200000, 'b')));
  Result<std::string> large = ReadFileLimited(path, 4096);
  ASSERT_FALSE(large.ok());
  EXPECT_TRUE(large.error().Is(ErrTooLarge()));
  Result<std::string> roomy = ReadFileLimited(path, 300000);
  ASSERT_TRUE(roomy.ok());
  EXPECT_EQ(*roomy, std::string(200000, 'b'));

  ASSERT_FALSE(WriteFileAtomic(path, ""));
  // A limit of 0 reads at most one byte: the empty file gives "", and "z" gives ErrTooLarge.
  EXPECT_EQ(ReadFileLimited(path, 0).value_or("failed"), "");
  ASSERT_FALSE(WriteFileAtomic(path, "z"));
  EXPECT_TRUE(ReadFileLimited(path, 0).error().Is(ErrTooLarge()));
}

TEST_F(FilesTest, ReadFileLimitedStopsOnEndlessAndSizelessFiles) {
  // /dev/zero never ends, so only a bounded read returns at all.
  Result<std::string> endless = ReadFileLimited("/dev/zero", 1 << 16);
  ASSERT_FALSE(endless.ok());
  EXPECT_TRUE(endless.error().Is(ErrTooLarge()));

  // /proc reports a size of 0; the content must still be read.
  Result<std::string> status = ReadFileLimited("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok());
  EXPECT_THAT(*status, ::testing::HasSubstr("Name:"));
}

TEST_F(FilesTest, ReadFileLimitedErrorsReadLikeGo) {
  const std::string missing = Path("missing.json");
  Result<std::string> absent = ReadFileLimited(missing, 10);
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(absent.error().Is(ErrNotExist()));
  EXPECT_FALSE(absent.error().Is(ErrTooLarge()));
  EXPECT_EQ(absent.error().Text(), "open " + missing + ": no such file or directory");
  ASSERT_NE(absent.error().As<Errno>(), nullptr);
  EXPECT_EQ(absent.error().As<Errno>()->code, ENOENT);

  // Opening a folder read-only succeeds and the read fails with EISDIR, so the operation in the
  // text is "read".
  Result<std::string> folder = ReadFileLimited(dir_, 10);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(folder.error().Is(ErrNotExist()));
}

TEST(PathErrorTest, WordsAndSentinels) {
  // EACCES maps to neither sentinel; only ENOENT and EEXIST become ErrNotExist and ErrExist.
  const Error denied = PathError("open", "/x", EACCES);
  EXPECT_EQ(denied.Text(), "open /x: permission denied");
  EXPECT_FALSE(denied.Is(ErrNotExist()));
  EXPECT_TRUE(PathError("open", "/x", EEXIST).Is(ErrExist()));
  EXPECT_EQ(Error::Wrap(PathError("stat", "/y", ENOENT), "settings").Text(),
            "settings: stat /y: no such file or directory");
  // The component prefix goes before the path error, and Is() still reaches ErrNotExist through
  // the wrap.
  EXPECT_TRUE(Error::Wrap(PathError("stat", "/y", ENOENT), "settings").Is(ErrNotExist()));
}

TEST(HomeDirTest, ComesFromHome) {
  // The value is copied before HOME is changed, so it can be restored at the end.
  const char* saved = std::getenv("HOME");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(HomeDir().value_or(""), "/home/someone");
  ::unsetenv("HOME");
  EXPECT_EQ(HomeDir().error().Text(), "$HOME is not defined");
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(HomeDir().ok());
  if (saved != nullptr) ::setenv("HOME", previous.c_str(), 1);
}

}  // namespace
}  // namespace kiv::base
