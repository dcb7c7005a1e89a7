#include "sim/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kiv::sim {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard error of this process, caught in a file while the object lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() {
    restore();
    return ReadAll(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::string path_;
  int saved_ = -1;
};

// /dev/full by a path of its own each time: a journal's path is
// remembered for the process's life, and tests may be repeated in one.
std::string FullDevice() {
  static int runs = 0;
  std::string path = "/dev";
  for (int i = 0; i < runs; ++i) path += "/.";
  ++runs;
  return path + "/full";
}

class JournalFileTest : public ::testing::Test {
 protected:
  JournalFileTest() {
    char pattern[] = "/tmp/kiv-journal-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~JournalFileTest() override { std::filesystem::remove_all(dir_); }

  // Appends two lines to path on a thread of its own, so that an open that
  // blocks fails the test instead of hanging it; unblock then releases it.
  // Answers what went to standard error meanwhile.
  std::string AppendTwice(const std::string& path, const std::function<void()>& unblock = [] {}) {
    StderrCapture err(dir_ + "/stderr");
    std::packaged_task<void()> task([path] {
      AppendJournalLine(path, R"({"n":1})");
      AppendJournalLine(path, R"({"n":2})");
    });
    std::future<void> done = task.get_future();
    std::thread writer(std::move(task));
    const bool returned = done.wait_for(10s) == std::future_status::ready;
    if (!returned) unblock();
    writer.join();
    EXPECT_TRUE(returned) << "appending to " << path << " blocked";
    return err.Text();
  }

  std::string dir_;
};

TEST_F(JournalFileTest, ARegularFileIsMadePrivateAndGetsEveryLine) {
  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case& c : {Case{"new", false}, Case{"existing 0644", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name + ".jsonl";
    if (c.existing) {
      std::ofstream(path) << "{\"n\":0}\n";
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    EXPECT_EQ(AppendTwice(path), "");
    const std::string before = c.existing ? "{\"n\":0}\n" : "";
    EXPECT_EQ(ReadAll(path), before + "{\"n\":1}\n{\"n\":2}\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(JournalFileTest, WhatIsNotAPrivateRegularFileIsRefusedOnceWithTheReason) {
  const std::string target = dir_ + "/target.jsonl";
  std::ofstream(target) << "kept\n";
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link.jsonl").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0755), 0);
  const std::string dangling = dir_ + "/elsewhere/made.jsonl";
  ASSERT_EQ(symlink(dangling.c_str(), (dir_ + "/dangling.jsonl").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder.jsonl").c_str(), 0700), 0);
  const std::string others = dir_ + "/others.jsonl";
  std::ofstream(others) << "theirs\n";

  struct Case {
    std::string path;
    std::string why;
  };
  std::vector<Case> cases = {
      {dir_ + "/link.jsonl", "it is a symbolic link"},
      {dir_ + "/dangling.jsonl", "it is a symbolic link"},
      {dir_ + "/fifo.jsonl", "it is not a regular file"},
      {dir_ + "/folder.jsonl", "it is a folder"},
      {dir_ + "/missing/scene.jsonl", "its folder does not exist"},
      {FullDevice(), "it is not a regular file"},
  };
  // Only root can give a file away.
  if (geteuid() == 0 && chown(others.c_str(), 65534, 65534) == 0) {
    cases.push_back({others, "it belongs to another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int reader = -1;
    std::string said = AppendTwice(c.path, [&] {
      // Only reached when the open blocked on the FIFO: a reader lets it go.
      reader = open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    });
    if (reader >= 0) close(reader);
    EXPECT_EQ(said, "sim: journal " + c.path + ": " + c.why + "; nothing is journalled there\n");
  }
  EXPECT_EQ(ReadAll(target), "kept\n");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the link's target is left alone";
  EXPECT_FALSE(std::filesystem::exists(dangling)) << "nothing made where a dangling link points";
  EXPECT_EQ(ReadAll(others), "theirs\n");
}

// A file that cannot grow, as a full disk behaves: the failed write is said
// once however many lines follow. Runs in a child, whose file size limit
// goes with it; its standard error is a pipe, which the limit spares.
TEST_F(JournalFileTest, AWriteErrorIsSaidOnce) {
  const std::string path = dir_ + "/full.jsonl";
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(err[1], 2);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{0, 0};
    setrlimit(RLIMIT_FSIZE, &limit);
    for (int i = 0; i < 3; ++i) AppendJournalLine(path, R"({"n":1})");
    _exit(0);
  }
  close(err[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) said.append(chunk, n);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "sim: journal " + path + ": write: File too large; lines are lost\n");
  EXPECT_EQ(ReadAll(path), "");
}

}  // namespace
}  // namespace kiv::sim
