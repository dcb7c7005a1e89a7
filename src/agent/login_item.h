#ifndef KIV_AGENT_LOGIN_ITEM_H_
#define KIV_AGENT_LOGIN_ITEM_H_

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace kiv::agent {

// The LaunchAgent's property list inside the app bundle, registered as the
// app's login item by name.
inline constexpr const char* kLaunchAgentPlist = "net.zav.kivremote.agent.plist";

// The login item's states as the registry reports them.
enum LoginItem : int {
  kLoginItemNotRegistered = 0,
  kLoginItemEnabled = 1,
  kLoginItemRequiresApproval = 2,
  kLoginItemNotFound = 3,
};

// "not registered", "enabled", "waiting for approval in System Settings >
// General > Login Items", "not in this app", else "unknown".
std::string loginItemText(int state);

// Registers plistName as the app's login item and returns its state
// afterwards (a registration that waits for approval counts as success), or
// the registry's error ("unknown error" when it gives no text).
base::Result<int> RegisterLoginItem(const std::string& plistName);

// Opens the Login Items pane of System Settings.
void OpenLoginItemsSettings();

// Shows a modal alert with title, text and one "OK" button; returns once it
// was dismissed.
void LoginItemNotice(const std::string& title, const std::string& text);

// The login-item command: "on", "off" or "status", printing the state on
// standard output for "on" and "status". Works only from inside the app.
base::Error loginItemCommand(const std::string& word);

}  // namespace kiv::agent

#endif  // KIV_AGENT_LOGIN_ITEM_H_
