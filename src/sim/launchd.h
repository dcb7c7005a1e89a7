#ifndef KIV_SIM_LAUNCHD_H_
#define KIV_SIM_LAUNCHD_H_

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace kiv::sim {

// The simulated Mac's login items: the app-service registry that a LaunchAgent
// property list is registered with, the Login Items pane and the modal notice.
// A process reads its script from the "login_item" member of the KIV_SIM file:
//
//   "login_item": {
//     "state": 1,              // what a registration leads to (default 1, enabled)
//     "error": "",             // non-empty: the registration fails with this text
//     "journal": "/tmp/j.log"  // where every registration, pane and notice is
//   }                          // appended as one line, for other processes to see
//
// Without the member a registration succeeds as enabled. Thread-safe.

// Registers the property list as the app's login item; the resulting state
// (0 not registered, 1 enabled, 2 waiting for approval, 3 not in this app)
// or the scripted error. Journal: "register NAME".
base::Result<int> RegisterLoginItem(const std::string& plistName);

// Unregisters it; afterwards its state is 0. Journal: "unregister NAME".
base::Error UnregisterLoginItem(const std::string& plistName);

// The state the registry reports now: 0 until a registration.
int LoginItemStatus(const std::string& plistName);

// Opens the Login Items pane of System Settings. Journal: "open login items".
void OpenLoginItemsSettings();

// Shows the modal notice; the headless person dismisses it at once.
// Journal: "notice TITLE | TEXT", each line break of the text written as \n.
void ShowLoginItemNotice(const std::string& title, const std::string& text);

}  // namespace kiv::sim

#endif  // KIV_SIM_LAUNCHD_H_
