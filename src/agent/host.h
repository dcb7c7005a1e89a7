#ifndef KIV_AGENT_HOST_H_
#define KIV_AGENT_HOST_H_

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace kiv::agent {

// The user's configuration folder joined with "KivRemote"
// (~/Library/Application Support/KivRemote), or the error of finding the home
// folder. The folder is not created here.
base::Result<std::string> identityDirectory();

// The host name as the system reports it, or the error of reading it.
base::Result<std::string> systemHostname();

// The name a reading of the host name gives the agent: without a trailing
// ".local" (exact case), "mac" when it is empty or could not be read.
std::string hostnameFrom(const base::Result<std::string>& reported);

// hostnameFrom(systemHostname()).
std::string agentHostname();

// The login name of the account that runs the agent, "" when it cannot be
// looked up.
std::string agentUsername();

// The home-join command: joins this computer to the home group of the file
// at path: issues this agent's leaf under the group root and saves the
// membership beside the identity.
base::Error joinHomeAgent(const std::string& path);

}  // namespace kiv::agent

#endif  // KIV_AGENT_HOST_H_
