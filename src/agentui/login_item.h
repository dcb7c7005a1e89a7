#ifndef KIV_AGENTUI_LOGIN_ITEM_H_
#define KIV_AGENTUI_LOGIN_ITEM_H_

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace kiv::agentui {

// The login item's states as the system reports them; any other value is
// possible and reads "unknown".
enum LoginItem : int {
  kLoginItemNotRegistered = 0,
  kLoginItemEnabled = 1,
  kLoginItemRequiresApproval = 2,
  kLoginItemNotFound = 3,
};

// "not registered", "enabled", "waiting for approval in System Settings >
// General > Login Items", "not in this app", else "unknown".
std::string loginItemText(int state);

// The login item of the app's agent service named by its property list.
// Each call is synchronous on the calling task and makes no windows.
int LoginItemStatus(const std::string& plistName);

// Registers it unless it is enabled already, and returns the state
// afterwards (a registration left waiting for approval counts as success),
// or the system's error ("unknown error" when it gives no text).
base::Result<int> RegisterLoginItem(const std::string& plistName);

// Unregisters it; nothing to do while it is not registered or not in this
// app.
base::Error UnregisterLoginItem(const std::string& plistName);

// Opens the Login Items pane of System Settings.
void OpenLoginItemsSettings();

// Shows a modal alert with title, text and one "OK" button as an accessory
// application; returns once it was dismissed. Main thread, before the menu
// bar's loop runs.
void LoginItemNotice(const std::string& title, const std::string& text);

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_LOGIN_ITEM_H_
