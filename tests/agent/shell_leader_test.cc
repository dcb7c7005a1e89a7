// The -shell-session-leader command of the built agent: the shell's status
// passed on, and what the shell leaves behind in its session ended after it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string kAgent = KIV_AGENT_BINARY;

// Whether pid names a process that still runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// The process IDs a shell printed, one a line.
std::vector<pid_t> printedPids(const std::string& out) {
  std::vector<pid_t> pids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) pids.push_back(std::stoi(line));
  }
  return pids;
}

// A process of the test's own, outside any session a leader opens.
class Bystander {
 public:
  Bystander() {
    char program[] = "/bin/sleep", thirty[] = "30";
    char* argv[] = {program, thirty, nullptr};
    if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Bystander() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs the leader in a process group of its own, as a job-control shell
// starts a command: it then cannot open a session, so its group is what it
// cleans up.
Ran runAsGroupLeader(const std::vector<std::string>& args, const std::string& dir) {
  const std::string out = dir + "/out", err = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> store = {kAgent, "-shell-session-leader"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  Ran ran;
  pid_t pid = -1;
  if (posix_spawn(&pid, kAgent.c_str(), &actions, &attr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ran.out = ReadFile(out);
  ran.err = ReadFile(err);
  return ran;
}

class ShellLeader : public testing::Test {
 protected:
  Ran Lead(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-shell-session-leader"};
    all.insert(all.end(), args.begin(), args.end());
    return RunToEnd(kAgent, all, {{"HOME", dir_.path()}});
  }
  const std::string& Dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST_F(ShellLeader, ExitStatuses) {
  const std::string notExecutable = Dir() + "/not-a-program";
  WriteFile(notExecutable, "#!/bin/sh\n");
  chmod(notExecutable.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"/bin/sh", "sh", "-c", "exit 7"}, 7, ""},
      {{"/bin/sh", "sh", "-c", "exit 0"}, 0, ""},
      {{"/bin/sh", "sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {{"/bin/sh", "sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
      // Stopped: -1, which the process status shows as 255.
      {{"/bin/sh", "sh", "-c", "kill -STOP $$"}, 255, ""},
      {{}, 127, "Kiv Remote: invalid shell session"},
      {{notExecutable, "x"},
       127,
       "Kiv Remote: cannot start " + notExecutable + ": fork/exec " + notExecutable +
           ": permission denied\r\n"},
      {{"/nonexistent/sh", "sh"},
       127,
       "Kiv Remote: cannot start /nonexistent/sh: fork/exec /nonexistent/sh: no such file or "
       "directory\r\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Lead(c.args);
    std::string name = testing::PrintToString(c.args);
    EXPECT_EQ(ran.status, c.status) << name << "\n" << ran.err;
    EXPECT_EQ(ran.err, c.err) << name;
  }
}

TEST_F(ShellLeader, BackgroundProcessesEndWithTheShell) {
  // A plain background job, one in a process group of its own (as job
  // control makes them) and a stopped one: all in the leader's session.
  Ran ran = Lead({"/bin/sh", "sh", "-c",
                  "sleep 30 & echo $!; "
                  "python3 -c 'import os, time; os.setpgid(0, 0); time.sleep(30)' & echo $!; "
                  "sleep 30 & echo $!; kill -STOP $!; "
                  "sleep 0.3; exit 3"});
  EXPECT_EQ(ran.status, 3) << ran.err;
  std::vector<pid_t> left = printedPids(ran.out);
  ASSERT_EQ(left.size(), 3u) << ran.out;
  for (pid_t pid : left) EXPECT_FALSE(running(pid)) << "left behind: " << pid;
}

TEST_F(ShellLeader, AProcessIgnoringTermIsKilledAfterTheGrace) {
  auto started = std::chrono::steady_clock::now();
  Ran ran = Lead({"/bin/sh", "sh", "-c", "(trap '' TERM; exec sleep 30) & echo $!; exit 0"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<pid_t> left = printedPids(ran.out);
  ASSERT_EQ(left.size(), 1u) << ran.out;
  EXPECT_FALSE(running(left[0]));
  EXPECT_GE(took, 1s) << "SIGKILL came before the grace second";
  EXPECT_LT(took, 10s);
}

TEST_F(ShellLeader, TheCallersProcessesAreLeftAlone) {
  Bystander bystander;
  ASSERT_GT(bystander.pid(), 0);
  Ran ran = Lead({"/bin/sh", "sh", "-c", "sleep 30 & echo $!; exit 0"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<pid_t> left = printedPids(ran.out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(running(left[0]));
  EXPECT_TRUE(running(bystander.pid()));
}

TEST_F(ShellLeader, AGroupLeaderCleansItsGroup) {
  Bystander bystander;
  ASSERT_GT(bystander.pid(), 0);
  Ran ran = runAsGroupLeader({"/bin/sh", "sh", "-c", "sleep 30 & echo $!; exit 4"}, Dir());
  EXPECT_EQ(ran.status, 4) << ran.err;
  std::vector<pid_t> left = printedPids(ran.out);
  ASSERT_EQ(left.size(), 1u) << ran.out;
  EXPECT_FALSE(running(left[0]));
  EXPECT_TRUE(running(bystander.pid()));
}

}  // namespace
}  // namespace kiv::testagent
