#include "shell/tree.h"

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unordered_map>

#include "base/files.h"
#include "shell/native.h"

namespace kiv::shell {
namespace {

constexpr int kMaxWalk = 64;
constexpr int kKillPasses = 50;
constexpr auto kGracePoll = std::chrono::milliseconds(20);
constexpr auto kKillPoll = std::chrono::milliseconds(10);
constexpr auto kLeaderGrace = std::chrono::seconds(1);
constexpr const char* kTokenVariable = "KIV_REMOTE_SHELL_SESSION";
// More than the agent ever hands a lifeline: a token and one member.
constexpr size_t kHandedLimit = 256;

bool isRoot(ProcessTable& table, const procEntry& p, const sessionRoots& roots,
            bool rootGroupOurs) {
  const member& root = roots.root;
  if (root.pid != 0 && p.pid == root.pid && p.start == root.start) return true;
  // tty_nr 0 is "no terminal" for every process, never a match.
  if (roots.terminal != kNoTerminal && p.tty != 0 && p.tty == roots.terminal) return true;
  if (roots.terminal == kNoTerminal && root.pid != 0 && rootGroupOurs && p.pgrp == root.pid) {
    return true;
  }
  return !roots.token.empty() && table.HasToken(p.pid, roots.token);
}

// A group number stays taken while the group has a member, so the root's
// group is still the root's unless another process now holds the root's pid.
bool rootGroupStillOurs(ProcessTable& table, const member& root) {
  if (root.pid == 0) return false;
  std::optional<procEntry> now = table.Find(root.pid);
  return !now || now->start == root.start;
}

}  // namespace

std::vector<member> sessionMembers(ProcessTable& table, uid_t uid, pid_t self,
                                   const sessionRoots& roots) {
  std::unordered_map<pid_t, procEntry> byPid;
  for (const procEntry& p : table.List(uid)) {
    if (p.pid <= 1 || p.pid == self || p.zombie) continue;
    byPid.emplace(p.pid, p);
  }
  bool groupOurs = roots.terminal == kNoTerminal && rootGroupStillOurs(table, roots.root);
  std::unordered_map<pid_t, bool> rootCache;
  auto rootAt = [&](const procEntry& p) {
    auto [it, fresh] = rootCache.try_emplace(p.pid, false);
    if (fresh) it->second = isRoot(table, p, roots, groupOurs);
    return it->second;
  };
  std::vector<member> members;
  for (const auto& [pid, p] : byPid) {
    const procEntry* at = &p;
    for (int step = 0; step < kMaxWalk; step++) {
      if (rootAt(*at)) {
        members.push_back({p.pid, p.start});
        break;
      }
      if (at->ppid <= 1) break;
      // The caller as root is not listed: reaching it is reaching the root.
      if (at->ppid == self && roots.root.pid == self) {
        members.push_back({p.pid, p.start});
        break;
      }
      auto parent = byPid.find(at->ppid);
      if (parent == byPid.end()) break;
      at = &parent->second;
    }
  }
  return members;
}

std::vector<member> sessionMembers(const sessionRoots& roots) {
  return sessionMembers(SystemProcessTable(), getuid(), getpid(), roots);
}

bool alive(ProcessTable& table, const member& m) {
  std::optional<procEntry> now = table.Find(m.pid);
  return now && now->start == m.start && !now->zombie;
}

void terminate(ProcessTable& table, const std::function<std::vector<member>()>& members,
               base::Duration grace, base::Clock& clock) {
  std::vector<member> known;
  auto refresh = [&] {
    for (const member& m : members()) {
      if (std::find(known.begin(), known.end(), m) == known.end()) known.push_back(m);
    }
    std::erase_if(known, [&](const member& m) { return !alive(table, m); });
    return !known.empty();
  };
  if (!refresh()) return;
  for (const member& m : known) {
    table.Signal(m.pid, m.start, SIGHUP);
    table.Signal(m.pid, m.start, SIGCONT);
  }
  const base::TimePoint until = clock.Now() + grace;
  while (clock.Now() < until) {
    if (!refresh()) return;
    clock.Sleep(kGracePoll);
  }
  for (int pass = 0; pass < kKillPasses; pass++) {
    if (!refresh()) return;
    for (const member& m : known) table.Signal(m.pid, m.start, SIGKILL);
    clock.Sleep(kKillPoll);
  }
}

namespace {

// The shell's status as the leader passes it on: 128 + a signal, -1 for a
// stop, else the exit status.
int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// How the wait for the shell ended: with its status, or with the session
// lost (the agent died or the terminal hung up) while the shell runs.
struct shellEnd {
  bool lost = false;
  int status = 0;
};

// Waits for the shell, or for kLeaderEnd, with the signals of wake held off.
// Orphans the leader took in are reaped on the way, so none lingers as a
// zombie while the shell runs.
shellEnd waitShell(pid_t pid, const sigset_t& wake) {
  for (;;) {
    int status = 0;
    pid_t got;
    while ((got = waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0) {
      if (got == pid) return {false, statusOf(status)};
    }
    if (got < 0 && errno != EINTR) return {false, 127};
    if (sigwaitinfo(&wake, nullptr) == kLeaderEnd) return {true, 0};
  }
}

// Ends what is left of the session: what is on terminal or carries the
// token, and what descends from the leader, the orphans it took in included.
void endSession(uint64_t terminal) {
  const char* token = std::getenv(kTokenVariable);
  sessionRoots roots{terminal, token ? token : "", {}};
  if (std::optional<procEntry> self = SystemProcessTable().Find(getpid())) {
    roots.root = {self->pid, self->start};
  }
  terminate(SystemProcessTable(), [&roots] { return sessionMembers(roots); }, kLeaderGrace,
            base::SystemClock());
}

// The child's side: a group of its own that becomes the terminal's
// foreground group (with SIGTTOU held off, as a background group may not
// take the terminal otherwise), then the shell. Only async-signal-safe calls.
[[noreturn]] void execShell(char** argv, int errPipe, const sigset_t& mask) {
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  setpgid(0, 0);
  signal(SIGTTOU, SIG_IGN);
  (void)tcsetpgrp(0, getpid());
  signal(SIGTTOU, SIG_DFL);
  execv(argv[2], argv + 3);
  int err = errno;
  (void)!write(errPipe, &err, sizeof err);
  _exit(127);
}

// The start error the child reported through the close-on-exec pipe, or 0
// once the shell runs.
int startError(int readEnd) {
  int err = 0;
  ssize_t n;
  do {
    n = read(readEnd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// The terminal of descriptor 0 as the tree rules take it: a descriptor that
// is no terminal gives the no-terminal marker, which no process matches by
// terminal, so the user's other terminal-less processes stay out.
bool leaderTerminal(uint64_t* terminal) {
  struct stat st;
  if (fstat(0, &st) != 0) return false;
  *terminal = isatty(0) ? static_cast<uint64_t>(st.st_rdev) : kNoTerminal;
  return true;
}

}  // namespace

int RunLeader(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("Kiv Remote: invalid shell session\n", stderr);
    return 127;
  }
  // A process that leaves the terminal and drops the token stays in the
  // leader's tree once its parent exits, so ending the tree still finds it.
  (void)kiv_child_subreaper();
  // The shell's and the orphans' ends and kLeaderEnd (the agent's death, as
  // the agent asks for it at the start, or the terminal's hang-up) are taken
  // one at a time from here on: held off, none is lost, and the hang-up
  // that comes with the agent's death no longer ends the leader before it
  // has ended the session.
  sigset_t wake, mask;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, kLeaderEnd);
  sigprocmask(SIG_BLOCK, &wake, &mask);
  // Read before a hang-up can take the terminal away.
  uint64_t terminal = kNoTerminal;
  const bool onTerminal = leaderTerminal(&terminal);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "Kiv Remote: cannot start %s: %s\r\n", argv[2],
                 base::PathError("pipe", argv[2], errno).Text().c_str());
    return 127;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(errPipe[0]);
    execShell(argv, errPipe[1], mask);
  }
  int forkErr = errno;
  close(errPipe[1]);
  int err = pid < 0 ? forkErr : startError(errPipe[0]);
  close(errPipe[0]);
  if (err != 0) {
    if (pid > 0) waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "Kiv Remote: cannot start %s: %s\r\n", argv[2],
                 base::PathError("fork/exec", argv[2], err).Text().c_str());
    return 127;
  }
  shellEnd end = waitShell(pid, wake);
  if (end.lost) {
    // Nobody is left to end the session but the leader: the shell too.
    endSession(terminal);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end.status = statusOf(status);
  } else if (onTerminal) {
    endSession(terminal);
  }
  // The parent sees -1 (a stopped shell) as 255.
  return end.status < 0 ? 255 : end.status;
}

namespace {

// What the agent hands its lifeline on fd until it closes it (or dies):
// "token\n", then "pid seconds micros\n" of the command once it runs.
sessionRoots handedRoots(int fd) {
  std::string text;
  char buf[kHandedLimit];
  while (text.size() < kHandedLimit) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::istringstream in(text);
  sessionRoots roots;
  in >> roots.token;
  member root;
  if (in >> root.pid >> root.start.Seconds >> root.start.Micros) roots.root = root;
  return roots;
}

// Returns once the agent process has ended, at once when the lifeline's
// parent is no longer the agent (it ended before it could be watched).
void waitForAgent(pid_t agent) {
  int fd = pidfd_open(agent, 0);
  if (fd < 0) return;
  // Still the parent after the descriptor was taken: it names the agent.
  if (getppid() == agent) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  close(fd);
}

}  // namespace

int RunLifeline(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("Kiv Remote: invalid shell session\n", stderr);
    return 127;
  }
  const pid_t agent = static_cast<pid_t>(std::atoi(argv[2]));
  const sessionRoots roots = handedRoots(0);
  waitForAgent(agent);
  // An agent that died before it named a token started no command.
  if (roots.token.empty()) return 0;
  terminate(SystemProcessTable(), [&roots] { return sessionMembers(roots); }, kLeaderGrace,
            base::SystemClock());
  return 0;
}

}  // namespace kiv::shell
