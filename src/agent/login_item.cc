#include "agent/login_item.h"

#include <cstdio>

#include "agent/app_bundle.h"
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
