/*
 * Reopens the Drophelp app bundle after the current process ends. reopenAfterExit checks that the
 * path names a ".app" bundle, then uses posix_spawn to start a detached /bin/sh that polls the
 * given pid and then execs the opener on the bundle. reopenAction binds this to the current pid
 * and calls quit only when the shell started.
 */
#include "agent/drophelp_reopen.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"

extern char** environ;

namespace kiv::agent {
namespace {

// Worked cases: "/Applications/Drophelp.app/" loses the trailing slash, its last element is
// "Drophelp.app", and it passes; "Drophelp.app" fails as relative; "/x/app" fails with no dot;
// "/x/a.App" fails, because the match is case-sensitive.
bool isBundlePath(const std::string& bundle) {
  if (bundle.empty() || bundle[0] != '/') return false;
  std::string_view name(bundle);
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // The path starts with '/', so rfind never gives npos here.
  name = name.substr(name.rfind('/') + 1);
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".app";
}

// Frees a posix_spawn attribute set and file-action list on every way out.
struct spawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  spawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

}  // namespace

std::string reopenScript(const std::string& opener) {
  // The opener is pasted into the script text, while the pid and bundle arrive as $1 and $2 and
  // are never parsed as shell text.
  return "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; exec " + opener + " \"$2\"";
}

base::Error reopenAfterExit(const std::string& bundle, pid_t pid, const std::string& opener) {
  if (!isBundlePath(bundle)) return base::Error("not an application bundle");
  spawnSetup setup;
  // The shell must not take the agent's signal mask or caught signals with
  // it, nor stay in its session, where the agent's end could reach it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Standard input opens read-only and output and error write-only.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::string script = reopenScript(opener);
  std::string pidText = std::to_string(pid);
  // After -c, "reopen" becomes $0, the pid $1 and the bundle $2, matching reopenScript.
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(),
                             const_cast<char*>("reopen"), pidText.data(), const_cast<char*>(bundle.c_str()),
                             nullptr};
  pid_t child = -1;
  // posix_spawn returns its error number instead of setting errno; the child is never waited for,
  // so it runs on after this process.
  int err = posix_spawn(&child, "/bin/sh", &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return base::Error(std::string("reopen: ") + std::strerror(err));
  return {};
}

std::function<void()> reopenAction(const std::string& bundle, std::function<void()> quit,
                                   const std::string& opener) {
  return [bundle, quit = std::move(quit), opener] {
    // getpid() names this copy, so the script waits for the very process that quit ends.
    if (base::Error err = reopenAfterExit(bundle, getpid(), opener)) {
      base::Logf("[DROPHELP] reopen: {}", err);
      return;
    }
    base::Log("[DROPHELP] ending: Reopen Drophelp; it opens again once this copy has ended");
    quit();
  };
}

}  // namespace kiv::agent
