#ifndef KIV_SIM_LAUNCHD_H_
#define KIV_SIM_LAUNCHD_H_

#include <string>

#include "base/error.h"

namespace kiv::sim {

// The simulated Mac's login items: the app-service registry that a LaunchAgent
// property list is registered with, the Login Items pane and the modal notice.
// A process reads its script from the "login_item" member of the KIV_SIM file:
//
//   "login_item": {
//     "status": 0,              // every item's status before any call (default 0)
//     "state": 1,               // the status a registration leads to (default 1)
//     "error": "...",           // present: a registration fails with this text
//                               // ("" for an error without a description)
//     "failed_state": 2,        // the status a failing registration leaves
//                               // (default: the status stays as it was)
//     "unregister_error": "...",// present: an unregistration fails so
//     "journal": "/tmp/j.log"   // where every registration, pane, notice and
//   }                           // application change is appended as one line
//
// Without the member a registration succeeds as enabled. Statuses are the
// system's: 0 not registered, 1 enabled, 2 waiting for approval, 3 not in this
// app, and the script may give any other. Thread-safe.

// Asks the registry to register the property list as the app's login item.
// Journal: "register NAME".
base::Error RegisterLoginItem(const std::string& plistName);

// Asks the registry to unregister it; afterwards its status is 0.
// Journal: "unregister NAME".
base::Error UnregisterLoginItem(const std::string& plistName);

// The status the registry reports now.
int LoginItemStatus(const std::string& plistName);

// Opens the Login Items pane of System Settings. Journal: "open login items".
void OpenLoginItemsSettings();

// Records what the shared application was made to do before a modal alert:
// "activation policy accessory", "activate".
void RecordApplication(const std::string& event);

// Shows the modal notice; the headless person dismisses it at once.
// Journal: "notice TITLE | TEXT", each line break of the text written as \n.
void ShowLoginItemNotice(const std::string& title, const std::string& text);

}  // namespace kiv::sim

#endif  // KIV_SIM_LAUNCHD_H_
