/*
 * Tests the process log by pointing it at a pipe, a sequenced-packet socket pair and temporary
 * files, then checking the exact bytes written. The checks cover the local time stamp, one line
 * feed per line, joined errors kept on one line, one write per line under concurrent threads, file
 * mode and closing on switch, and how LogCapture nests and waits. The log's output is process-wide
 * state shared by every test, so PipeLog restores standard error when it ends and the other tests
 * switch back themselves.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"

namespace kiv::base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The stamp is the 26 characters "YYYY/MM/DD HH:MM:SS.uuuuuu "; group 1 is the text up to one
// final line feed. regex_match must cover the whole string and "." never matches a line feed, so
// two lines in one read fail it.
const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)\n)");

// A pipe the log writes to for the length of a test; standard error again
// afterwards.
class PipeLog {
 public:
  PipeLog() {
    // O_NONBLOCK lets Drain stop on an empty pipe instead of blocking forever.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    SetLogFd(fds_[1]);
  }
  ~PipeLog() {
    // The log is moved off the pipe before the pipe is closed, because the log never owns a
    // descriptor given to SetLogFd.
    SetLogFd(STDERR_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  PipeLog(const PipeLog&) = delete;
  PipeLog& operator=(const PipeLog&) = delete;

  int WriteEnd() const { return fds_[1]; }

  // Everything written so far.
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kiv-log-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives the 20-character prefix "YYYY/MM/DD HH:MM:SS." of second t in the local zone: 10 for the
// date, 1 for the space, 8 for the time and 1 for the dot. It matches line.substr(0, 20).
std::string LocalStamp(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S.", &local);
  return buf;
}

// The same prefix in UTC. It serves only to show that the local stamp differs.
std::string UTCStamp(time_t t) {
  struct tm utc {};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S.", &utc);
  return buf;
}

TEST(LogTest, LineHasLocalTimeToTheMicrosecondThenText) {
  // A zone far from UTC shows that the stamp is local time.
  ::setenv("TZ", "KIV-05:30", 1);
  ::tzset();
  // TZ is set before the log writes, so the logger and LocalStamp use the same zone.
  PipeLog pipe;
  const time_t before = std::time(nullptr);
  Logf("[AGENT] listening on {}", 4771);
  const time_t after = std::time(nullptr);
  const std::string line = pipe.Drain();
  const std::string early = LocalStamp(before);
  const std::string late = LocalStamp(after);
  ::unsetenv("TZ");
  ::tzset();

  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ(m[1], "[AGENT] listening on 4771");
  const std::string stamp = line.substr(0, 20);
  // The call may cross a second boundary, so the stamp may match either the second before the call
  // or the second after it.
  EXPECT_TRUE(stamp == early || stamp == late) << stamp << " against " << early;
  EXPECT_NE(early, UTCStamp(before));
}

// Each of the three calls gives exactly one line: a text that ends in a line feed gets none added,
// the empty text leaves the stamp followed by a bare line feed, and an inner line feed becomes ";
// ".
TEST(LogTest, OneLineFeedPerLine) {
  PipeLog pipe;
  Log("ends in a line feed\n");
  Log("");
  Log("two\nrows");
  const std::string out = pipe.Drain();
  const std::regex three(R"(\S+ \S+ ends in a line feed\n\S+ \S+ \n\S+ \S+ two; rows\n)");
  EXPECT_TRUE(std::regex_match(out, three)) << out;
}

// A joined error's texts stay on the line of its date and tag.
TEST(LogTest, JoinedErrorStaysOnOneLine) {
  PipeLog pipe;
  // The three texts reach Log separated by line feeds, and Log writes each of them as "; ".
  const Error joined = Error::Join({Error("write a: no space left on device"), ErrShortWrite(),
                                    Error("close a: input/output error")});
  Logf("[SETTINGS] {}", joined.Text());
  const std::string out = pipe.Drain();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kLine)) << out;
  EXPECT_EQ(m[1], "[SETTINGS] write a: no space left on device; short write; "
                  "close a: input/output error");
}

// A sequenced-packet socket keeps the boundary of every write, so each record
// read back is exactly one write of the logger.
TEST(LogTest, EveryLineIsOneWriteUnderConcurrentWriters) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  std::vector<std::string> records;
  std::thread reader([&] {
    // 64 KiB is far more than any line here, so recv never cuts a record short.
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = ::recv(sv[1], buf.data(), buf.size(), 0)) > 0) {
      records.emplace_back(buf.data(), static_cast<size_t>(n));
    }
  });
  SetLogFd(sv[0]);
  constexpr int kWriters = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; ++i) {
        // Each (w, i) pair gives a distinct text, and the padding of i % 50 x's makes line lengths
        // vary from 0 to 49 extra bytes.
        Logf("[TEST] writer={} line={} {}", w, i, std::string(static_cast<size_t>(i % 50), 'x'));
      }
    });
  }
  for (auto& t : writers) t.join();
  // The log is moved off the socket before shutdown, so no later line goes to a shut socket.
  SetLogFd(STDERR_FILENO);
  ::shutdown(sv[0], SHUT_WR);
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);

  // 8 writers times 200 lines gives 1600 records. One record per call means no line was split
  // across writes and no two lines were merged.
  ASSERT_EQ(records.size(), static_cast<size_t>(kWriters * kLines));
  std::set<std::string> texts;
  for (const std::string& r : records) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r, m, kLine)) << r;
    texts.insert(m[1]);
  }
  // As many distinct texts as records means no line was duplicated or mangled.
  EXPECT_EQ(texts.size(), records.size());
  // The last line of writer 7 has 199 % 50 = 49 x's.
  EXPECT_EQ(texts.count("[TEST] writer=7 line=199 " + std::string(49, 'x')), 1U);
}

TEST(LogTest, LogFileIsAppendedWithMode0600AndClosedOnSwitch) {
  TempDir dir;
  const std::string path = dir.path() + "/agent.log";
  // WriteFileAtomic and SetLogFile return an Error that is false on success.
  ASSERT_FALSE(WriteFileAtomic(path, "earlier run\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(SetLogFile(path));
  Log("[AGENT] started");
  // Switching away closes the file the log owns, so the next line must not reach it.
  SetLogDiscard();
  Log("[AGENT] discarded");
  SetLogFd(STDERR_FILENO);

  Result<std::string> content = ReadFileLimited(path, 4096);
  ASSERT_TRUE(content.ok());
  // rfind with position 0 checks for a prefix: the earlier content survives, so the file was
  // appended to and not truncated.
  EXPECT_EQ(content->rfind("earlier run\n", 0), 0U);
  // "earlier run\n" is 12 characters, and what follows it must be exactly one log line, which
  // shows the discarded text never reached the file.
  EXPECT_TRUE(std::regex_match(content->substr(12), kLine)) << *content;
  EXPECT_THAT(*content, HasSubstr("[AGENT] started"));
  EXPECT_THAT(*content, ::testing::Not(HasSubstr("discarded")));

  const std::string fresh = dir.path() + "/drophelp.log";
  ASSERT_FALSE(SetLogFile(fresh));
  SetLogFd(STDERR_FILENO);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // The log's descriptor was closed when it switched away: no descriptor of
  // this process still refers to the file.
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat fst {};
    if (::fstat(fd, &fst) == 0) {
      EXPECT_FALSE(fst.st_ino == st.st_ino && fst.st_dev == st.st_dev) << "fd " << fd;
    }
  }
}

// A failed open returns a Go-style text that matches ErrNotExist, and the pipe stays the output.
TEST(LogTest, FailedLogFileKeepsTheOutput) {
  PipeLog pipe;
  const Error err = SetLogFile("/nonexistent-kiv-dir/agent.log");
  EXPECT_EQ(err.Text(), "open /nonexistent-kiv-dir/agent.log: no such file or directory");
  EXPECT_TRUE(err.Is(ErrNotExist()));
  Log("still here");
  EXPECT_THAT(pipe.Drain(), HasSubstr(" still here\n"));
}

// The inner capture takes the output from the outer one, so "second" reaches only inner, and it is
// stored without its line feed. After inner ends, output returns to outer; after outer ends, it
// returns to the pipe. "first" therefore never reaches the pipe.
TEST(LogTest, CaptureCollectsTextsAndRestoresTheOutput) {
  PipeLog pipe;
  {
    LogCapture outer;
    Log("first");
    {
      LogCapture inner;
      Log("second\n");
      EXPECT_THAT(inner.Lines(), ElementsAre("second"));
    }
    Log("third");
    EXPECT_THAT(outer.Lines(), ElementsAre("first", "third"));
  }
  Log("fourth");
  const std::string out = pipe.Drain();
  EXPECT_THAT(out, HasSubstr(" fourth\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("first")));
}

// When outer ends first, the output stays with inner, which took over meanwhile. When inner ends,
// lines go back to the pipe and not to the capture that is already gone.
TEST(LogTest, CaptureEndedOutOfOrderStillRestores) {
  PipeLog pipe;
  auto outer = std::make_unique<LogCapture>();
  auto inner = std::make_unique<LogCapture>();
  outer.reset();
  Log("into inner");
  EXPECT_THAT(inner->Lines(), ElementsAre("into inner"));
  inner.reset();
  Log("into pipe");
  EXPECT_THAT(pipe.Drain(), HasSubstr(" into pipe\n"));
}

// The writer sleeps so that WaitFor is usually already blocked when the line arrives. The second
// call shows a timeout returns false.
TEST(LogTest, CaptureWaitsForLinesFromOtherThreads) {
  LogCapture capture;
  std::thread writer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Log("[SESSION] connected");
  });
  EXPECT_TRUE(capture.WaitFor("connected", std::chrono::seconds(10)));
  writer.join();
  EXPECT_FALSE(capture.WaitFor("never logged", std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace kiv::base
