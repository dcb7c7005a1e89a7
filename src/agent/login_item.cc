#include "agent/login_item.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "agentui/login_item.h"

namespace kiv::agent {

using agentui::kLoginItemRequiresApproval;
using agentui::LoginItemStatus;
using agentui::loginItemText;
using agentui::OpenLoginItemsSettings;
using agentui::RegisterLoginItem;
using agentui::UnregisterLoginItem;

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
  if (word == "off") return UnregisterLoginItem(kLaunchAgentPlist);
  if (word == "status") {
    std::printf("%s\n", loginItemText(LoginItemStatus(kLaunchAgentPlist)).c_str());
    return {};
  }
  return base::Error("usage: kiv-remote-agent login-item on|off|status");
}

}  // namespace kiv::agent
