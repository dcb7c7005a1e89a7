#ifndef KIV_HOMEGROUP_JOIN_H_
#define KIV_HOMEGROUP_JOIN_H_

#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "homegroup/group_file.h"
#include "homegroup/membership.h"
#include "net/x509.h"

namespace kiv::homegroup {

// Gives a text or the error of finding it: the identity directory, the host name.
using TextSource = std::function<base::Result<std::string>()>;

// The identity and leaf step of joining: reads the host name (its error is
// returned), loads or creates the agent's identity "agent.pem" in
// identityDirectory for it (AgentTLS; its error is returned) and has group
// issue the agent's leaf for server authentication at now. The group, and
// with it the root's key, is gone when this returns.
base::Result<Membership> Enroll(Group group, const std::string& identityDirectory, const TextSource& hostName,
                                net::WallTime now);

// The home-join command: reads the home group file at groupFile at now,
// finds the identity directory, enrolls the agent and saves the membership
// as "home-agent.json" there. Returns the first error; nothing is to be
// printed on success. A running agent takes a new membership at its next
// start.
base::Error Join(const std::string& groupFile, net::WallTime now, const TextSource& identityDirectory,
                 const TextSource& hostName);

}  // namespace kiv::homegroup

#endif  // KIV_HOMEGROUP_JOIN_H_
