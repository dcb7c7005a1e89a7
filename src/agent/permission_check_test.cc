/*
 * Runs runChildCheck against small shell-script children, covering the trimmed answer, the 64-byte
 * cap, exit and signal failures, a missing program and the timeout path. Each test gets a fresh
 * temporary folder, which TearDown removes.
 */
#include "agent/permission_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kiv::agent {
namespace {

using std::chrono::milliseconds;

// Each test writes its child as a small shell script.
class ChildCheck : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-child-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string script(const std::string& body) {
    std::string path = dir_ + "/child";
    // The guard line turns a wrong argument list into exit status 9 instead of a wrong answer.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "[ \"$#\" = 1 ] && [ \"$1\" = -input-permission-check ] || exit 9\n"
                        << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
};

TEST_F(ChildCheck, AnswersFromTheTrimmedWord) {
  struct Case {
    std::string body;
    bool want;
  } cases[] = {
      {"echo granted", true},
      {"printf '  missing \\n'", false},
      // 100 blanks after the word: only the first 64 bytes are kept.
      {"printf 'granted%100s'", true},
      {"echo granted >&2; echo missing", false},
  };
  // In the padded case the buffer keeps "granted" plus 57 blanks (7 + 57 = 64), and trimming
  // leaves the word. A word written to stderr is lost, since stderr goes to /dev/null.
  for (const Case& c : cases) {
    base::Result<bool> got = runChildCheck(script(c.body), std::chrono::seconds(3));
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST_F(ChildCheck, Failures) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"echo GRANTED", "permission check: unexpected output"},
      {"echo", "permission check: unexpected output"},
      {"exit 1", "permission check: exit status 1"},
      {"echo granted; exit 3", "permission check: exit status 3"},
      {"kill -9 $$", "permission check: signal: killed"},
      // More than 64 bytes before the word: it is not kept.
      {"printf '%70sgranted'", "permission check: unexpected output"},
  };
  // "GRANTED" fails because the comparison is case-sensitive. A correct word with exit 3 still
  // fails, because the exit status is checked first. In the last case the 70 blanks fill all 64
  // bytes, so trimming leaves nothing.
  for (const Case& c : cases) {
    base::Result<bool> got = runChildCheck(script(c.body), std::chrono::seconds(3));
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().Text(), c.want) << c.body;
  }
}

TEST_F(ChildCheck, MissingProgram) {
  base::Result<bool> got = runChildCheck(dir_ + "/absent", std::chrono::seconds(3));
  ASSERT_FALSE(got.ok());
  // The spawn error carries strerror's text in lower case, wrapped with "permission check".
  EXPECT_EQ(got.error().Text(),
            "permission check: fork/exec " + dir_ + "/absent: no such file or directory");
}

TEST_F(ChildCheck, HangingChildIsKilledAtTheLimit) {
  auto start = std::chrono::steady_clock::now();
  base::Result<bool> got = runChildCheck(script("exec sleep 30"), milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "permission check timed out after 300ms");
  // The bound allows for the 300 ms limit, the 1 s output grace and 500 ms of slack.
  EXPECT_LT(took, milliseconds(1300 + 500));
}

TEST_F(ChildCheck, GrandchildHoldingTheOutputCostsOnlyTheGrace) {
  // The script ends at once but its background child keeps stdout open.
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits stdout, so reading runs up to the deadline. The kill then hits
  // only the script, which has already exited, and the grace bounds the rest of the wait.
  base::Result<bool> got = runChildCheck(script("echo granted; sleep 30 &"), milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "permission check timed out after 300ms");
  EXPECT_LT(took, milliseconds(1300 + 500));
}

TEST(LimitedBuffer, KeepsSixtyFourBytesReportsAll) {
  limitedBuffer b;
  EXPECT_EQ(b.Write(std::string(40, 'a')), 40u);
  EXPECT_EQ(b.Write(std::string(40, 'b')), 40u);
  EXPECT_EQ(b.Write("c"), 1u);
  // The 40 a's take 40 bytes, only 24 of the 40 b's fit, and the c is dropped, yet each Write
  // reports its full length.
  EXPECT_EQ(b.Bytes(), std::string(40, 'a') + std::string(24, 'b'));
}

}  // namespace
}  // namespace kiv::agent
