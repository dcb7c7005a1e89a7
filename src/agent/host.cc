/*
 * Supplies the agent's host facts: the identity folder under the user's home, the host and user
 * names, and the home-group join that uses them.
 */
#include "agent/host.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "homegroup/join.h"

namespace kiv::agent {

base::Result<std::string> identityDirectory() {
  KIV_ASSIGN_OR_RETURN(std::string home, base::HomeDir());
  return home + "/Library/Application Support/KivRemote";
}

base::Result<std::string> systemHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and gethostname gets one byte less, so the name stays terminated even if
  // it is cut.
  if (gethostname(name, sizeof name - 1) != 0) {
    return base::Error(std::string("agent: host name: ") + std::strerror(errno));
  }
  return std::string(name);
}

// Strips one trailing ".local": "desk-7.local" gives "desk-7"; an error, or a name that becomes
// empty such as ".local", gives "mac".
std::string hostnameFrom(const base::Result<std::string>& reported) {
  if (!reported.ok()) return "mac";
  std::string name = *reported;
  const std::string suffix = ".local";
  if (name.size() >= suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name.empty() ? "mac" : name;
}

std::string agentHostname() { return hostnameFrom(systemHostname()); }

std::string agentUsername() {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  // Any lookup failure or missing entry gives an empty name rather than an error.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name ? found->pw_name : "";
}

base::Error joinHomeAgent(const std::string& path) {
  // systemHostname is passed, not agentHostname, so Join gets the name without the ".local"
  // stripping or the "mac" fallback.
  return homegroup::Join(path, base::WallNow(), identityDirectory, systemHostname);
}

}  // namespace kiv::agent
