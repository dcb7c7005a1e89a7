#ifndef KIV_PROFILE_COLLECT_H_
#define KIV_PROFILE_COLLECT_H_

#include <string_view>

#include "profile/source.h"
#include "proto/profile.h"

namespace kiv::profile {

// The profile of the computer that source describes. Never fails: what
// cannot be read stays empty. Keeps no state; any number of threads may
// collect at once. Blocks while the system is read.
proto::Profile Collect(const ProfileSource& source, std::string_view agentVersion);

// Collect over this computer (SystemSource).
proto::Profile Collect(std::string_view agentVersion);

}  // namespace kiv::profile

#endif  // KIV_PROFILE_COLLECT_H_
