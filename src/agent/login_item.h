#ifndef KIV_AGENT_LOGIN_ITEM_H_
#define KIV_AGENT_LOGIN_ITEM_H_

#include <string>

#include "base/error.h"

namespace kiv::agent {

// The LaunchAgent's property list inside the app bundle, registered as the
// app's login item by name.
inline constexpr const char* kLaunchAgentPlist = "net.zav.kivremote.agent.plist";


// The login-item command: "on", "off" or "status", printing the state on
// standard output for "on" and "status". Works only from inside the app.
base::Error loginItemCommand(const std::string& word);

}  // namespace kiv::agent

#endif  // KIV_AGENT_LOGIN_ITEM_H_
