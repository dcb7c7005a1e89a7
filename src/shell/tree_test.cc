// The tree rules on a faked table, and the session leader on real processes.
#include "shell/tree.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include "shell/fake_process_table.h"
#include "shell/input_queue.h"
#include "shell/test_user.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Sent = FakeProcessTable::Sent;

constexpr uid_t kUid = 501;
constexpr pid_t kSelf = 50;
constexpr uint64_t kTty = 0x8803;
const std::string kToken = "00112233445566778899aabbccddeeff";

procEntry proc(pid_t pid, pid_t ppid, int64_t start, uint64_t tty = 0, pid_t pgrp = 0) {
  procEntry e;
  e.pid = pid;
  e.ppid = ppid;
  e.pgrp = pgrp == 0 ? pid : pgrp;
  e.tty = tty;
  e.start = {start, 0};
  e.uid = kUid;
  return e;
}

std::vector<pid_t> pids(const std::vector<member>& members) {
  std::vector<pid_t> out;
  for (const member& m : members) out.push_back(m.pid);
  return out;
}

TEST(SessionMembers, RootsByTerminalTokenPidAndGroup) {
  FakeProcessTable t;
  t.Add(proc(100, 1, 10, kTty));           // on the session's terminal
  t.Add(proc(101, 100, 11));               // its child, no terminal
  t.Add(proc(102, 1, 12), kToken);         // left the terminal, carries the token
  t.Add(proc(103, 1, 13));                 // unrelated, no terminal (tty_nr 0)
  t.Add(proc(104, 1, 14, 0x8804));         // another terminal
  t.Add(proc(kSelf, 1, 15, kTty));         // the caller itself
  t.Add(proc(1, 0, 1, kTty));              // init never counts
  EXPECT_THAT(pids(sessionMembers(t, kUid, kSelf, {kTty, kToken, {}})),
              UnorderedElementsAre(100, 101, 102));

  // A detached command: the root by pid and start time, its group.
  FakeProcessTable d;
  d.Add(proc(200, 1, 20));
  d.Add(proc(201, 200, 21, 0, 200));
  d.Add(proc(202, 1, 22, 0, 200));  // reparented, still in the group
  d.Add(proc(203, 1, 23));
  EXPECT_THAT(pids(sessionMembers(d, kUid, kSelf, {kNoTerminal, "", {200, {20, 0}}})),
              UnorderedElementsAre(200, 201, 202));

  // The leader as root: the orphans it took in and theirs, not itself.
  FakeProcessTable l;
  l.Add(proc(kSelf, 1, 15, kTty));
  l.Add(proc(300, kSelf, 30));
  l.Add(proc(301, 300, 31));
  l.Add(proc(302, 1, 32));
  EXPECT_THAT(pids(sessionMembers(l, kUid, kSelf, {kTty, "", {kSelf, {15, 0}}})),
              UnorderedElementsAre(300, 301));
  EXPECT_THAT(sessionMembers(l, kUid, kSelf, {kTty, "", {}}), IsEmpty());
}

TEST(SessionMembers, NoTerminalMatchesNoTerminalLessProcess) {
  // tty_nr 0 must not match a terminal device read as 0, nor the marker.
  FakeProcessTable t;
  t.Add(proc(100, 1, 10));
  t.Add(proc(101, 1, 11));
  EXPECT_THAT(sessionMembers(t, kUid, kSelf, {0, "", {}}), IsEmpty());
  EXPECT_THAT(sessionMembers(t, kUid, kSelf, {kNoTerminal, "", {}}), IsEmpty());
}

TEST(SessionMembers, AReusedRootPidIsNoRootNorIsItsGroup) {
  FakeProcessTable t;
  // The root (start 20) is gone; pid 200 now names another program that
  // leads a group of its own.
  t.Add(proc(200, 1, 99));
  t.Add(proc(201, 1, 98, 0, 200));
  EXPECT_THAT(sessionMembers(t, kUid, kSelf, {kNoTerminal, "", {200, {20, 0}}}), IsEmpty());
}

TEST(SessionMembers, ZombiesOtherUsersAndTheWalkLimit) {
  FakeProcessTable t;
  t.Add(proc(100, 1, 10), kToken);
  procEntry zombie = proc(101, 100, 11);
  zombie.zombie = true;
  t.Add(zombie);
  // A chain below a process of another user (after su): the walk stops at it.
  procEntry other = proc(102, 100, 12);
  other.uid = 0;
  t.Add(other);
  t.Add(proc(103, 102, 13));
  // A chain of 64 processes in all reaches the root; 65 does not.
  pid_t parent = 100;
  for (pid_t pid = 300; pid < 363; pid++) {
    t.Add(proc(pid, parent, pid));
    parent = pid;
  }
  t.Add(proc(363, 362, 363));
  std::vector<pid_t> got = pids(sessionMembers(t, kUid, kSelf, {kNoTerminal, kToken, {}}));
  std::sort(got.begin(), got.end());
  std::vector<pid_t> want = {100};
  for (pid_t pid = 300; pid < 363; pid++) want.push_back(pid);
  EXPECT_EQ(got, want);
}

// terminate on a fake clock, advanced by the test while terminate sleeps.
class Terminate : public ::testing::Test {
 protected:
  void Run(ProcessTable& table, const sessionRoots& roots) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      terminate(table, [&] { return sessionMembers(table, kUid, kSelf, roots); }, 1s, clock);
      done = true;
    });
    while (!done) {
      if (clock.PendingTimers() > 0) {
        clock.Advance(10ms);
      } else {
        std::this_thread::sleep_for(100us);
      }
    }
    t.join();
  }
  base::FakeClock clock;
};

TEST_F(Terminate, HangupThenKillsWhatIgnoresIt) {
  FakeProcessTable t;
  t.Add(proc(100, 1, 10), kToken);
  t.Add(proc(101, 100, 11), "", /*ignoresHangup=*/true);
  base::TimePoint started = clock.Now();
  Run(t, {kNoTerminal, kToken, {}});
  EXPECT_THAT(t.Signals(), UnorderedElementsAre(Sent{100, {10, 0}, SIGHUP}, Sent{100, {10, 0}, SIGCONT},
                                                Sent{101, {11, 0}, SIGHUP}, Sent{101, {11, 0}, SIGCONT},
                                                Sent{101, {11, 0}, SIGKILL}));
  EXPECT_GE(clock.Now() - started, 1s);
}

TEST_F(Terminate, AReusedPidIsNeverSignalled) {
  FakeProcessTable t;
  t.Add(proc(100, 1, 10), kToken, /*ignoresHangup=*/true);
  // During the grace the member ends and its pid is reused by an unrelated
  // program: same pid, another start time.
  int lists = 0;
  t.SetOnList([&] {
    if (++lists == 3) {
      t.Remove(100);
      t.Add(proc(100, 1, 77), "", true);
    }
  });
  Run(t, {kNoTerminal, kToken, {}});
  for (const Sent& s : t.Signals()) EXPECT_EQ(s.start, (StartTime{10, 0})) << s.sig;
  EXPECT_TRUE(alive(t, {100, {77, 0}}));
}

TEST_F(Terminate, AMemberJoiningInTheGraceGetsNoHangup) {
  FakeProcessTable t;
  t.Add(proc(100, 1, 10), kToken, /*ignoresHangup=*/true);
  int lists = 0;
  t.SetOnList([&] {
    if (++lists == 2) t.Add(proc(101, 100, 11), "", true);
  });
  Run(t, {kNoTerminal, kToken, {}});
  std::vector<int> late;
  for (const Sent& s : t.Signals()) {
    if (s.pid == 101) late.push_back(s.sig);
  }
  EXPECT_EQ(late, std::vector<int>{SIGKILL});
  EXPECT_FALSE(alive(t, {101, {11, 0}}));
}

TEST_F(Terminate, GivesUpAfterFiftyKillPasses) {
  FakeProcessTable t;
  t.Add(proc(100, 1, 10), kToken, true);
  // SIGKILL never takes: the process is put back every time.
  t.SetOnList([&] { t.Add(proc(100, 1, 10), kToken, true); });
  Run(t, {kNoTerminal, kToken, {}});
  int kills = 0;
  for (const Sent& s : t.Signals()) kills += s.sig == SIGKILL;
  EXPECT_EQ(kills, 50);
}

TEST(InputQueue, TheBlockBeingWrittenKeepsItsSlot) {
  inputQueue q;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(q.offer(proto::Bytes::Copy("1")));
  // The writer holds block 1 while its write blocks.
  ASSERT_EQ(q.front(ctx)->text(), "1");
  for (const char* b : {"2", "3", "4"}) EXPECT_TRUE(q.offer(proto::Bytes::Copy(b))) << b;
  EXPECT_FALSE(q.offer(proto::Bytes::Copy("5")));
  q.pop();
  EXPECT_EQ(q.front(ctx)->text(), "2");
  EXPECT_TRUE(q.offer(proto::Bytes::Copy("5")));
  cancel();
}

// ---- The leader on real processes, as the test user. ----

bool running(pid_t pid) {
  std::optional<procEntry> e = SystemProcessTable().Find(pid);
  return e && !e->zombie;
}

struct led {
  int status = -1;
  std::string out;
};

// A token of this test process's own, so that leaders of tests running in
// parallel never end each other's processes.
std::string ownToken() {
  static int n = 0;
  char token[33];
  std::snprintf(token, sizeof token, "%016x%016x", static_cast<unsigned>(getpid()), ++n);
  return token;
}

// This binary as the leader of args on a new pseudo-terminal, as the agent
// starts it, with a token of its own in its environment; the test reads and
// types through the terminal's master.
class leaderOnTerminal {
 public:
  explicit leaderOnTerminal(std::vector<std::string> args) {
    const std::string token = ownToken();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    std::vector<std::string> words = {"leader", kLeaderArg};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string env = "KIV_REMOTE_SHELL_SESSION=" + token;
    char* envp[] = {env.data(), nullptr};
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execve(self, argv.data(), envp);
      _exit(126);
    }
  }
  // A leader the test did not finish is killed, and its terminal hung up.
  ~leaderOnTerminal() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    close(master_);
    waitpid(pid_, nullptr, 0);
  }
  leaderOnTerminal(const leaderOnTerminal&) = delete;
  leaderOnTerminal& operator=(const leaderOnTerminal&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }

  // Reads the terminal until done holds for its output; false when bound
  // passes first or the output ends.
  bool readUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done(out_)) {
      if (readSome(until) != got::more) return false;
    }
    return true;
  }

  void type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

  // Reads the output to its end and waits for the leader's status; a
  // terminal still open after bound fails the test.
  led finish(std::chrono::milliseconds bound = 60s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    got last = got::more;
    while (last == got::more) last = readSome(until);
    EXPECT_EQ(last, got::ended) << "the leader's terminal is still open: " << out_;
    if (last != got::ended) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(master_);
    pid_ = -1;
    led result;
    result.out = out_;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

 private:
  enum class got { more, ended, timedOut };
  // One read of the master; a terminal whose last slave closed reads as an
  // I/O error, its end.
  got readSome(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got::timedOut;
    pollfd p{master_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return got::more;
    if (ready == 0) return got::timedOut;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return got::more;
    if (n <= 0) return got::ended;
    out_.append(buf, static_cast<size_t>(n));
    return got::more;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_;
};

// Runs the leader of args to its end.
led lead(const std::vector<std::string>& args) { return leaderOnTerminal(args).finish(); }

std::vector<pid_t> printed(const std::string& out) {
  std::vector<pid_t> list;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pid=", 0) == 0) list.push_back(std::stoi(line.substr(4)));
  }
  return list;
}

class Leader : public ::testing::Test {
 protected:
  void SetUp() override { KIV_REQUIRE_TEST_USER(); }
};

TEST_F(Leader, StatusesAndStartFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"/bin/sh", "sh", "-c", "exit 3"}, 3, ""},
      {{"/bin/sh", "sh", "-c", "kill -KILL $$"}, 137, ""},
      {{"/bin/sh", "sh", "-c", "kill -STOP $$"}, 255, ""},
      {{"/bin/sh"}, 127, "Kiv Remote: invalid shell session\r\n"},
      {{"/nonexistent/sh", "sh"},
       127,
       "Kiv Remote: cannot start /nonexistent/sh: fork/exec /nonexistent/sh: no such file or "
       "directory\r\r\n"},
  };
  for (const Case& c : cases) {
    led got = lead(c.args);
    EXPECT_EQ(got.status, c.status) << c.args[0] << " " << got.out;
    EXPECT_EQ(got.out, c.out) << c.args.back();
  }
}

TEST_F(Leader, EndsBackgroundJobsAndProcessesThatLeftTheTerminal) {
  auto started = std::chrono::steady_clock::now();
  led got = lead({"/bin/sh", "sh", "-c",
                  // A nohup job that also ignores the hangup: SIGKILL after the grace.
                  "nohup sh -c 'trap \"\" HUP; exec sleep 30' >/dev/null 2>&1 & echo pid=$!; "
                  // A new session without the terminal: found by its token.
                  "setsid sh -c 'echo pid=$$; exec sleep 30' & sleep 0.3; exit 4"});
  EXPECT_EQ(got.status, 4) << got.out;
  std::vector<pid_t> left = printed(got.out);
  EXPECT_GE(left.size(), 2u) << got.out;
  for (pid_t pid : left) EXPECT_FALSE(running(pid)) << "left behind: " << pid;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "SIGKILL before the grace";
}

TEST_F(Leader, EndsOrphansWithoutTheTokenOrTheTerminal) {
  const std::string fifo = std::string(std::getenv("HOME")) + "/orphan-" + ownToken();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The orphan tells its pid once it has left the terminal and the token
  // behind; the shell then exits and leaves it to whoever reaps orphans.
  led got = lead({"/bin/sh", "sh", "-c",
                  "setsid env -i sh -c 'echo pid=$$ >" + fifo +
                      "; exec sleep 300' </dev/null >/dev/null 2>&1 & read line <" + fifo +
                      "; echo $line; exit 0"});
  unlink(fifo.c_str());
  EXPECT_EQ(got.status, 0) << got.out;
  std::vector<pid_t> left = printed(got.out);
  ASSERT_EQ(left.size(), 1u) << got.out;
  const bool outlived = running(left[0]);
  if (outlived) kill(left[0], SIGKILL);
  EXPECT_FALSE(outlived) << "the orphan outlived its session";
}

// Whether a process descriptor reports its process's reaping (POLLHUP), as
// Linux does since 6.9; the test of the leader's reaping waits on it.
bool pidfdReportsReaping() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int fd = pidfd_open(child, 0);
  pollfd p{fd, POLLIN, 0};
  (void)poll(&p, 1, 10000);
  const bool beforeReaping = (p.revents & POLLHUP) != 0;
  waitpid(child, nullptr, 0);
  p.revents = 0;
  (void)poll(&p, 1, 0);
  if (fd >= 0) close(fd);
  return fd >= 0 && !beforeReaping && (p.revents & POLLHUP) != 0;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  const std::string at = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  std::ifstream in(at + "/children");
  std::vector<pid_t> list;
  for (pid_t child; in >> child;) list.push_back(child);
  return list;
}

// A descriptor closed at the end of the scope.
struct closing {
  explicit closing(int f) : fd(f) {}
  closing(closing&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  closing(const closing&) = delete;
  closing& operator=(const closing&) = delete;
  int fd;
  ~closing() {
    if (fd >= 0) close(fd);
  }
};

// A long session's orphans are left to the leader, which must reap each as
// it ends, not only the shell, or they pile up as zombies.
TEST_F(Leader, ReapsOrphansWhileTheShellRuns) {
  if (!pidfdReportsReaping()) GTEST_SKIP() << "unavailable: process descriptors do not report reaping";
  constexpr size_t kOrphans = 20;
  const std::string fifo = std::string(std::getenv("HOME")) + "/hold-" + ownToken();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Both ends are held here, so the orphans' reads end once it is closed.
  closing hold{open(fifo.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(hold.fd, 0);
  // Each orphan's subshell exits at once and leaves it to the leader; by
  // "started" every subshell is gone. An orphan tells its pid once it holds
  // the FIFO. The shell then waits for a line.
  leaderOnTerminal leader({"/bin/sh", "sh", "-c",
                           "i=0; while [ $i -lt " + std::to_string(kOrphans) +
                               " ]; do (sh -c 'exec <" + fifo +
                               "; echo pid=$$; read x' &); i=$((i+1)); done; echo started; "
                               "read line; exit 5"});
  const bool started = leader.readUntil(
      [&](const std::string& out) {
        return out.find("started") != std::string::npos && printed(out).size() == kOrphans;
      },
      60s);
  unlink(fifo.c_str());
  ASSERT_TRUE(started) << leader.out();
  std::vector<closing> descriptors;
  std::vector<pollfd> reaping;
  for (pid_t pid : printed(leader.out())) {
    descriptors.emplace_back(pidfd_open(pid, 0));
    ASSERT_GE(descriptors.back().fd, 0) << "orphan " << pid << " ended before it was let go";
    std::optional<procEntry> orphan = SystemProcessTable().Find(pid);
    ASSERT_TRUE(orphan) << pid;
    ASSERT_EQ(orphan->ppid, leader.pid()) << "orphan " << pid << " was not left to the leader";
    // POLLHUP, reported without being asked for, is the reaping.
    reaping.push_back({descriptors.back().fd, 0, 0});
  }
  close(std::exchange(hold.fd, -1));
  const auto until = std::chrono::steady_clock::now() + 30s;
  size_t reaped = 0;
  while (reaped < reaping.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(reaping.data(), reaping.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (pollfd& p : reaping) {
      if (p.fd < 0 || (p.revents & POLLHUP) == 0) continue;
      p.fd = -1;
      reaped++;
    }
  }
  EXPECT_EQ(reaped, kOrphans) << "orphans left as zombies while the shell runs";
  // Only the shell, still waiting for its line, is left as the leader's child.
  std::vector<pid_t> children = childrenOf(leader.pid());
  ASSERT_EQ(children.size(), 1u) << ::testing::PrintToString(children);
  EXPECT_TRUE(running(children[0]));
  leader.type("\n");
  led got = leader.finish();
  EXPECT_EQ(got.status, 5) << got.out;
}

TEST_F(Leader, ProcessesOutsideTheSessionAreLeftAlone) {
  pid_t bystander = fork();
  if (bystander == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(126);
  }
  led got = lead({"/bin/sh", "sh", "-c", "sleep 30 & echo pid=$!; exit 0"});
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(running(bystander));
  for (pid_t pid : printed(got.out)) EXPECT_FALSE(running(pid));
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);
}

}  // namespace
}  // namespace kiv::shell
