// Starting shells, commands and scripts as the test user: the login shell
// rules, the child's environment and descriptors, the terminal's size and
// the once-only ending from several threads.
#include "shell/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/test_user.h"

namespace kiv::shell {
namespace {

using ::testing::HasSubstr;

// Only turns a fault into a failure instead of a hang: far beyond what a
// child takes on a loaded machine.
constexpr int kBoundMillis = 60000;

std::string readOutput(Process& p) {
  std::string out;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    base::Result<size_t> n = p.Output().Read(buf);
    if (!n.ok()) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Whether fd reports one of events (a hang-up always counts) within the
// bound.
bool ready(int fd, short events) {
  pollfd p{fd, events, 0};
  int n;
  while ((n = poll(&p, 1, kBoundMillis)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_REQUIRE_TEST_USER();
    dir_ = std::string(std::getenv("HOME")) + "/process-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(ShellProcess, LoginShellRules) {
  const std::string shell = Write("myshell", "#!/bin/sh\n");
  const std::string plain = Write("plain", "#!/bin/sh\n", 0644);
  const std::string link = dir_ + "/linked";
  std::filesystem::create_symlink(shell, link);
  const std::string doubled = dir_ + "//myshell";
  const std::string list = Write("shells", "# shells\n  " + shell + "  \n" + plain + "\n" + link +
                                               "\n" + doubled + "\n/usr/local/bin/fish-missing\n");
  const std::string longLine = Write("long", std::string(70000, 'x') + "\n" + shell + "\n");
  struct Case {
    std::string candidate, file, want;
  } cases[] = {
      {shell, list, shell},
      {link, list, link},
      {"/usr/local/bin/fish", list, "/bin/zsh"},
      {"/usr/local/bin/fish-missing", list, "/bin/zsh"},
      {doubled, list, "/bin/zsh"},
      {"myshell", list, "/bin/zsh"},
      {"", list, "/bin/zsh"},
      {plain, list, "/bin/zsh"},
      {shell, dir_ + "/no-such-list", "/bin/zsh"},
      {shell, longLine, "/bin/zsh"},
  };
  for (const Case& c : cases) EXPECT_EQ(loginShell(c.candidate, c.file), c.want) << c.candidate;
}

TEST_F(ShellProcess, EnvironmentIsRebuiltFromNothing) {
  unsetenv("LANG");
  setenv("KIV_AGENT_SECRET", "must not pass", 1);
  base::Result<std::unique_ptr<Process>> p = startDetached("/usr/bin/env", {"-0"}, "");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::string out = readOutput(**p);
  EXPECT_EQ((*p)->Wait().code, 0u);
  account acct = currentAccount().value();
  std::string want;
  for (const std::string& v : {"HOME=" + acct.home, "USER=" + acct.name, "LOGNAME=" + acct.name,
                               std::string("SHELL=/usr/bin/env"),
                               std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
                               std::string("TERM=xterm-256color"), std::string("LANG=en_US.UTF-8"),
                               "KIV_REMOTE_SHELL_SESSION=" + (*p)->token(),
                               "TMPDIR=" + std::string(std::getenv("TMPDIR"))}) {
    want += v + '\0';
  }
  EXPECT_EQ(out, want);
  EXPECT_EQ((*p)->token().size(), 32u);
  unsetenv("KIV_AGENT_SECRET");

  setenv("LANG", "de_DE.UTF-8", 1);
  std::string saved = std::getenv("TMPDIR");
  unsetenv("TMPDIR");
  std::vector<std::string> env = shellEnvironment("anna", "/Users/anna", "/bin/fish", "/bin/zsh", "t");
  setenv("TMPDIR", saved.c_str(), 1);
  unsetenv("LANG");
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/Users/anna", "USER=anna", "LOGNAME=anna",
                                           "SHELL=/bin/zsh", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                           "TERM=xterm-256color", "LANG=de_DE.UTF-8",
                                           "KIV_REMOTE_SHELL_SESSION=t"}));
}

TEST_F(ShellProcess, ChildDescriptorsAndSignals) {
  // The agent ignores SIGPIPE; its children must not inherit that.
  signal(SIGPIPE, SIG_IGN);
  size_t before = openDescriptors();
  {
    // grep reads its own status: a shell between it and the agent would
    // block signals of its own while it waits.
    base::Result<std::unique_ptr<Process>> p =
        startDetached("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}, "");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(readOutput(**p), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ((*p)->Wait().code, 0u);
  }
  {
    base::Result<std::unique_ptr<Process>> p = startDetached("/bin/ls", {"/proc/self/fd"}, "");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(readOutput(**p), "0\n1\n2\n3\n");
    EXPECT_EQ((*p)->Wait().code, 0u);
  }
  {
    base::Result<std::unique_ptr<Process>> p = Start("/bin/sh", 80, 24);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    const std::string line = "exec ls -1 /proc/self/fd\n";
    ASSERT_FALSE((*p)->WriteInput({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
    EXPECT_THAT(readOutput(**p), HasSubstr("0\r\n1\r\n2\r\n3\r\n"));
    (*p)->Wait();
    (*p)->Close();
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ShellProcess, TerminalSizeAndResize) {
  EXPECT_EQ(Start("/bin/sh", 0, 24).error().Text(), "invalid shell dimensions");
  EXPECT_EQ(Start("/bin/sh", 80, 1001).error().Text(), "invalid shell dimensions");
  base::Result<std::unique_ptr<Process>> p = Start("/bin/sh", 80, 24);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  Process& proc = **p;
  EXPECT_FALSE(proc.tty().empty());
  EXPECT_NE(proc.ttyDev(), kNoTerminal);
  EXPECT_FALSE(proc.Resize(1000, 1000));
  for (auto [c, r] : {std::pair{0, 5}, {1001, 5}, {5, 0}, {5, 1001}}) {
    EXPECT_EQ(proc.Resize(c, r).Text(), "invalid shell dimensions") << c << "x" << r;
  }
  EXPECT_FALSE(proc.Resize(132, 43));
  const std::string line = "stty size; exit 7\n";
  ASSERT_FALSE(proc.WriteInput({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
  EXPECT_THAT(readOutput(proc), HasSubstr("43 132"));
  EXPECT_EQ(proc.Wait().code, 7u);
  proc.Close();
  EXPECT_EQ(proc.Resize(80, 24).Text(), "file already closed");
}

// The leader ends the session once the thread that started it has ended,
// as every thread of the agent ends when the agent dies, though the
// terminal stays open: the test holds its master throughout.
TEST_F(ShellProcess, TheLeaderEndsTheSessionWhenItsStartingThreadEnds) {
  const std::string fifo = dir_ + "/held";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The shell and its background job hold the write end: a line on it says
  // that the shell runs, its hang-up that both have ended.
  const int held = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::unique_ptr<Process> proc;
  bool running = false;
  std::thread starter([&] {
    base::Result<std::unique_ptr<Process>> p = Start("/bin/sh", 80, 24);
    if (!p.ok()) return;
    proc = std::move(*p);
    const std::string line = "exec 3>" + fifo + "; sleep 300 & echo >&3\n";
    if (proc->WriteInput({reinterpret_cast<const uint8_t*>(line.data()), line.size()})) return;
    running = ready(held, POLLIN);
  });
  starter.join();
  ASSERT_TRUE(proc) << "the shell did not start";
  ASSERT_TRUE(running) << "the shell did not run its line";
  char drained[16];
  (void)!read(held, drained, sizeof drained);
  const int leader = pidfd_open(proc->PID(), 0);
  ASSERT_GE(leader, 0);
  const bool ended = ready(leader, POLLIN);
  EXPECT_TRUE(ended) << "the leader outlived the thread that started it";
  EXPECT_TRUE(ready(held, 0)) << "the shell or its job outlived the thread that started it";
  // The shell's status, passed on: the session ended by a hang-up.
  if (ended) {
    EXPECT_EQ(proc->Wait().code, 128u + SIGHUP);
  }
  close(leader);
  close(held);
  proc->Close();
}

TEST_F(ShellProcess, KillAndCloseFromSeveralThreads) {
  base::Result<std::unique_ptr<Process>> p =
      startDetached("/bin/sh", {"-c", "sleep 30 & setsid sleep 30 & sleep 30"}, "");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  Process& proc = **p;
  while (proc.members().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread reader([&] { (void)readOutput(proc); });
  std::vector<std::thread> enders;
  for (int i = 0; i < 6; i++) {
    enders.emplace_back([&proc, i] {
      if (i % 3 == 0) proc.Kill();
      if (i % 3 == 1) proc.CloseConsole();
      if (i % 3 == 2) proc.Close();
    });
  }
  for (std::thread& t : enders) t.join();
  reader.join();
  EXPECT_EQ(proc.Wait().code, 128u + SIGHUP);
  EXPECT_TRUE(proc.members().empty());
}

TEST_F(ShellProcess, Scripts) {
  proto::ScriptExec script{"mac", "user", "t", "echo from-script $0; exit 2", 10};
  base::Result<std::unique_ptr<Process>> p = startScript(script);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(readOutput(**p), "from-script /dev/fd/3\n");
  EXPECT_EQ((*p)->Wait().code, 2u);

  struct Case {
    std::string system, context, text;
  } refused[] = {
      {"linux", "user", "cleanup sent a body for Linux; this computer is a Mac."},
      {"", "user", "cleanup sent a body for Windows; this computer is a Mac."},
      {"windows", "admin", "cleanup sent a body for Windows; this computer is a Mac."},
      {"mac", "admin",
       "Admin scripts are not on a Mac yet: the Mac agent runs as the signed-in user."},
  };
  for (const Case& c : refused) {
    base::Result<std::unique_ptr<Process>> r =
        startScript({c.system, c.context, "cleanup", "true", 10});
    ASSERT_FALSE(r.ok());
    ASSERT_NE(refusalOf(r.error()), nullptr) << r.error().Text();
    EXPECT_EQ(refusalOf(r.error())->Text, c.text);
  }
}

TEST(ShellAccount, RootIsRefused) {
  base::Result<resolvedShell> r = resolveShell();
  if (geteuid() == 0) {
    EXPECT_EQ(r.error().Text(), "the agent runs as root; shell sessions are refused");
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->identity, "Kiv Remote · " + r->path.substr(r->path.rfind('/') + 1) + " · " +
                             r->user + " · not elevated");
}

}  // namespace
}  // namespace kiv::shell
