// The -shell-session-leader command of the built agent: the shell's status
// passed on, and what carries the session's token ended after the shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "shell/process_table.h"
#include "shell/test_user.h"

namespace kiv::testagent {
namespace {

const std::string kAgent = KIV_AGENT_BINARY;
const std::string kToken = "0123456789abcdef0123456789abcdef";
// Only turns a leader that never ends into a failure: far beyond what the
// agent under the sanitizers takes on a loaded machine.
constexpr auto kRunBound = std::chrono::seconds(120);

bool running(pid_t pid) {
  std::optional<shell::procEntry> e = shell::SystemProcessTable().Find(pid);
  return e && !e->zombie;
}

std::vector<pid_t> printedPids(const std::string& out) {
  std::vector<pid_t> pids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) pids.push_back(std::stoi(line));
  }
  return pids;
}

class ShellLeader : public testing::Test {
 protected:
  Ran Lead(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-shell-session-leader"};
    all.insert(all.end(), args.begin(), args.end());
    return RunToEnd(kAgent, all, {{"HOME", dir_.path()}}, kRunBound);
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
      {{}, 127, "Kiv Remote: invalid shell session\n"},
      {{"/bin/sh"}, 127, "Kiv Remote: invalid shell session\n"},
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

// As the test user, so that the tree rules reach only that user's processes.
TEST_F(ShellLeader, TokenCarriersEndWithTheShell) {
  KIV_REQUIRE_TEST_USER_FOR_CHILD();
  // A nohup job, one that ignores the hangup, one in a new session: each
  // carries the token and is ended.
  const std::string script =
      "nohup sleep 30 >/dev/null 2>&1 & echo $!; "
      "(trap '' HUP; exec sleep 30) >/dev/null 2>&1 & echo $!; "
      "setsid sh -c 'echo $$; exec sleep 30' & "
      "sleep 0.3; exit 3";
  Ran ran = RunToEnd("/usr/bin/setpriv",
                     {"--reuid=kivtest", "--regid=kivtest", "--init-groups", "--", "/usr/bin/env",
                      "KIV_REMOTE_SHELL_SESSION=" + kToken, kAgent, "-shell-session-leader",
                      "/bin/sh", "sh", "-c", script},
                     {{"HOME", "/"}}, kRunBound);
  EXPECT_EQ(ran.status, 3) << ran.err;
  std::vector<pid_t> left = printedPids(ran.out);
  ASSERT_EQ(left.size(), 3u) << ran.out;
  for (pid_t pid : left) EXPECT_FALSE(running(pid)) << "left behind: " << pid;
}

}  // namespace
}  // namespace kiv::testagent
