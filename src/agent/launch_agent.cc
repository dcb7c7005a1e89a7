/*
 * Decides how an agent started by hand gives way to the copy that launchd runs, and where that
 * launchd copy writes its log. A process counts as started by launchd when XPC_SERVICE_NAME
 * carries the agent's label. When that is the case, the hand-over declines and output is
 * redirected to a file. A hand start from the bundle either kickstarts an existing plist in
 * ~/Library/LaunchAgents, or registers the bundled login item and acts on its state.
 */
#include "agent/launch_agent.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/app_bundle.h"
#include "agent/login_item.h"
#include "agentui/login_item.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"

extern char** environ;

namespace kiv::agent {
namespace {

// If the home folder cannot be read, the prefix is empty, so legacyPlist yields a path that starts
// at "/Library/LaunchAgents".
std::string homeOrEmpty() {
  base::Result<std::string> home = base::HomeDir();
  return home.ok() ? *home : std::string();
}

// Runs launchctl kickstart for target and answers whether it ended with
// status 0.
bool kickstart(const std::string& launchctl, const std::string& target) {
  std::string verb = "kickstart";
  std::string targetArg = target;
  char* argv[] = {const_cast<char*>(launchctl.c_str()), verb.data(), targetArg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, launchctl.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // A wait interrupted by a signal is retried; any other wait failure counts as a failed
  // kickstart.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool startedByLaunchd() {
  const char* name = std::getenv("XPC_SERVICE_NAME");
  return name && kLaunchAgentLabel == name;
}

std::string legacyPlist() {
  return fmt::format("{}/Library/LaunchAgents/{}.plist", homeOrEmpty(), kLaunchAgentLabel);
}

void logToFile() {
  if (!startedByLaunchd()) return;
  base::Result<std::string> home = base::HomeDir();
  if (!home.ok()) return;
  std::string folder = *home + "/Library/Logs/KivRemote";
  // A non-empty error from MakeDirs ends the redirect silently, leaving the inherited outputs in
  // place.
  if (base::MakeDirs(folder)) return;
  std::string path = folder + "/agent.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Both output descriptors now refer to the log, so the original can be closed without closing
  // the file.
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
}

std::string loginItemNoticeText() {
  return "Kiv Remote Agent runs in the background while you are logged in, so that your Kiv Remote "
         "viewers can reach this Mac.\n\n"
         "In System Settings > General > Login Items & Extensions, switch Kiv Remote Agent on "
         "under \"Allow in the Background\". The agent then starts by itself, now and at every "
         "login, and its icon appears in the menu bar.\n\n"
         "It then asks for Screen Recording and Accessibility, so that viewers can see the screen "
         "and use the mouse and keyboard.";
}

bool handOverToLaunchAgent(bool hasArguments, const std::string& launchctl) {
  if (hasArguments || appBundle().empty()) return false;
  if (startedByLaunchd()) return false;
  std::string target = fmt::format("gui/{}/{}", getuid(), kLaunchAgentLabel);
  struct stat st;
  // A plist in ~/Library/LaunchAgents takes precedence over the bundled login item, and only the
  // kickstart's result decides whether this process ends.
  if (stat(legacyPlist().c_str(), &st) == 0) return kickstart(launchctl, target);
  base::Result<int> state = agentui::RegisterLoginItem(kLaunchAgentPlist);
  if (!state.ok()) {
    base::Logf("[LOGIN ITEM] cannot register the agent: {}", state.error());
    return false;
  }
  switch (*state) {
    case agentui::kLoginItemEnabled:
      // The kickstart's result is ignored: once the item is enabled, this process ends either way.
      kickstart(launchctl, target);
      return true;
    case agentui::kLoginItemRequiresApproval:
      agentui::OpenLoginItemsSettings();
      agentui::LoginItemNotice("Allow Kiv Remote Agent", loginItemNoticeText());
      return true;
    default:
      base::Logf("[LOGIN ITEM] the agent's LaunchAgent is {}", agentui::loginItemText(*state));
      return false;
  }
}

}  // namespace kiv::agent
