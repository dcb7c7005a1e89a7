#ifndef KIV_PROFILE_COLLECT_H_
#define KIV_PROFILE_COLLECT_H_

#include <string_view>
#include <vector>

#include "profile/source.h"
#include "proto/profile.h"

namespace kiv::profile {

// The profile of the computer that source describes. Never fails: what
// cannot be read stays empty. Keeps no state; any number of threads may
// collect at once. Blocks while the system is read.
proto::Profile Collect(const ProfileSource& source, std::string_view agentVersion);

// The disks of the profile: the local root volume and the writable local
// volumes under /Volumes, in the kernel's order, at most 32.
std::vector<proto::Disk> CollectDisks(const ProfileSource& source);

// Collect over this computer (SystemSource).
proto::Profile Collect(std::string_view agentVersion);

}  // namespace kiv::profile

#endif  // KIV_PROFILE_COLLECT_H_
