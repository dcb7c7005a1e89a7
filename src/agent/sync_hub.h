#ifndef KIV_AGENT_SYNC_HUB_H_
#define KIV_AGENT_SYNC_HUB_H_

#include <memory>
#include <string>

#include "base/clock.h"
#include "kivsync/hub.h"

namespace kiv::agent {

// The agent's sync hub on base with folders created at once; none (logged)
// when base cannot be made. A settle of zero is the default.
std::unique_ptr<kivsync::Hub> newSyncHub(const std::string& base, base::Duration settle);

// newSyncHub on the user's home folder: $HOME, else the passwd entry.
std::unique_ptr<kivsync::Hub> macSyncHub();

}  // namespace kiv::agent

#endif  // KIV_AGENT_SYNC_HUB_H_
