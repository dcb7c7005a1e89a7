/*
 * Handles the login-item subcommand for the bundled LaunchAgent plist. "on" registers it, prints
 * the resulting state and opens the settings page while approval is pending. "off" unregisters it,
 * "status" prints the current state, and any other word gets the usage error.
 */
#include "agent/login_item.h"

#include <cstdio>

#include "agent/app_bundle.h"
#include "agentui/login_item.h"

namespace kiv::agent {

using agentui::kLoginItemRequiresApproval;
using agentui::LoginItemStatus;
using agentui::loginItemText;
using agentui::OpenLoginItemsSettings;
using agentui::RegisterLoginItem;
using agentui::UnregisterLoginItem;

base::Error loginItemCommand(const std::string& word) {
  // The bundle is checked before the word, so outside the bundle even an unknown word gets this
  // error rather than the usage text.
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
