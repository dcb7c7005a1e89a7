#include "agent/shell_leader.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace kiv::agent {

int RunLeader(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fputs("Kiv Remote: invalid shell session", stderr);
    return 127;
  }
  std::vector<std::string> shellArgs(args.begin() + 1, args.end());
  std::vector<char*> argv;
  for (std::string& arg : shellArgs) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    std::fprintf(stderr, "Kiv Remote: cannot start %s: fork/exec %s: %s\r\n", args[0].c_str(),
                 args[0].c_str(), std::strerror(rc));
    return 127;
  }
  int status = 0;
  while (waitpid(pid, &status, WUNTRACED) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace kiv::agent
