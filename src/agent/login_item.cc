#include "agent/login_item.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "sim/launchd.h"

namespace kiv::agent {

std::string loginItemText(int state) {
  switch (state) {
    case kLoginItemNotRegistered:
      return "not registered";
    case kLoginItemEnabled:
      return "enabled";
    case kLoginItemRequiresApproval:
      return "waiting for approval in System Settings > General > Login Items";
    case kLoginItemNotFound:
      return "not in this app";
    default:
      return "unknown";
  }
}

std::string appBundle() {
  char resolved[PATH_MAX];
  if (!realpath("/proc/self/exe", resolved)) return "";
  std::filesystem::path exe(resolved);
  std::filesystem::path macos = exe.parent_path();
  std::filesystem::path contents = macos.parent_path();
  std::filesystem::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return "";
  std::string name = bundle.filename().string();
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) return "";
  return bundle.string();
}

base::Result<int> RegisterLoginItem(const std::string& plistName) {
  base::Result<int> state = sim::RegisterLoginItem(plistName);
  if (!state.ok() && state.error().Text().empty()) return base::Error("unknown error");
  return state;
}

void OpenLoginItemsSettings() { sim::OpenLoginItemsSettings(); }

void LoginItemNotice(const std::string& title, const std::string& text) {
  sim::ShowLoginItemNotice(title, text);
}

base::Error loginItemCommand(const std::string& word) {
  if (appBundle().empty()) {
    return base::Error("login-item works only from the program inside Kiv Remote Agent.app");
  }
  if (word == "on") {
    base::Result<int> state = RegisterLoginItem(kLaunchAgentPlist);
    if (!state.ok()) return state.error();
    std::printf("%s\n", loginItemText(*state).c_str());
    if (*state == kLoginItemRequiresApproval) OpenLoginItemsSettings();
    return {};
  }
  if (word == "off") return sim::UnregisterLoginItem(kLaunchAgentPlist);
  if (word == "status") {
    std::printf("%s\n", loginItemText(sim::LoginItemStatus(kLaunchAgentPlist)).c_str());
    return {};
  }
  return base::Error("usage: kiv-remote-agent login-item on|off|status");
}

}  // namespace kiv::agent
