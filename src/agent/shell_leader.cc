#include "agent/shell_leader.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/session_processes.h"
#include "base/files.h"

extern char** environ;

namespace kiv::agent {
namespace {

constexpr auto kGrace = std::chrono::seconds(1);
constexpr auto kPoll = std::chrono::milliseconds(20);

// What the leader's cleanup reaches: the session it leads, or its process
// group when it could not open a session.
struct scope {
  bool session;
  pid_t id;
};

scope takeSession() {
  pid_t self = getpid();
  if (getsid(0) == self || setsid() == self) return {true, self};
  return {false, getpgrp()};
}

std::vector<pid_t> leftovers(const scope& s) {
  std::vector<pid_t> left;
  pid_t self = getpid();
  for (const listedProcess& p : listProcesses()) {
    if (p.pid == self || p.ended) continue;
    if ((s.session ? p.session : p.group) == s.id) left.push_back(p.pid);
  }
  return left;
}

// A stopped process takes SIGTERM only once it runs again, hence SIGCONT.
void terminate(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
  }
}

void endLeftovers(const scope& s) {
  std::vector<pid_t> left = leftovers(s);
  if (left.empty()) return;
  terminate(left);
  auto until = std::chrono::steady_clock::now() + kGrace;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kPoll);
    if (leftovers(s).empty()) return;
  }
  for (pid_t pid : leftovers(s)) kill(pid, SIGKILL);
}

// The shell's status as the leader passes it on; the shell stays unreaped
// when it only stopped.
int waitShell(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, WUNTRACED) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int RunLeader(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fputs("Kiv Remote: invalid shell session", stderr);
    return 127;
  }
  scope s = takeSession();
  std::vector<std::string> shellArgs(args.begin() + 1, args.end());
  std::vector<char*> argv;
  for (std::string& arg : shellArgs) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    std::fprintf(stderr, "Kiv Remote: cannot start %s: %s\r\n", args[0].c_str(),
                 base::PathError("fork/exec", args[0], rc).Text().c_str());
    return 127;
  }
  int status = waitShell(pid);
  endLeftovers(s);
  return status;
}

}  // namespace kiv::agent
