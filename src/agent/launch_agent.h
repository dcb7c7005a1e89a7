#ifndef KIV_AGENT_LAUNCH_AGENT_H_
#define KIV_AGENT_LAUNCH_AGENT_H_

#include <string>
#include <string_view>

namespace kiv::agent {

// The LaunchAgent's label; launchd passes it to what it starts in
// XPC_SERVICE_NAME.
inline constexpr std::string_view kLaunchAgentLabel = "net.zav.kivremote.agent";

// True exactly when XPC_SERVICE_NAME equals the label.
bool startedByLaunchd();

// ~/Library/LaunchAgents/net.zav.kivremote.agent.plist.
std::string legacyPlist();

// When launchd started the process: makes ~/Library/Logs/KivRemote (mode
// 0700) and points standard output and error at agent.log there, opened for
// appending and created with mode 0600. Any failure leaves the inherited
// outputs in place, silently.
void logToFile();

// For a process started by hand from the app bundle without arguments: asks
// launchd (through the launchctl at launchctl) to start the LaunchAgent, or
// registers the login item, and answers true when this process should end
// now; false when it goes on as the agent.
bool handOverToLaunchAgent(bool hasArguments, const std::string& launchctl);

// The notice shown while the login item waits for approval.
std::string loginItemNoticeText();

}  // namespace kiv::agent

#endif  // KIV_AGENT_LAUNCH_AGENT_H_
