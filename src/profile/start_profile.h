#ifndef KIV_PROFILE_START_PROFILE_H_
#define KIV_PROFILE_START_PROFILE_H_

#include <functional>
#include <string>

#include "base/clock.h"
#include "transport/session.h"

namespace kiv::profile {

// How often a profile may follow a burst of changes.
inline constexpr std::chrono::seconds kProfileDebounce(30);

// Starts the session's profile publisher: the profile of this computer,
// collected with agentVersion, goes out on the control channel as
// SystemProfile schema 2 at once and after changes. Only TLS screen
// sessions get one; for others the stop function does nothing. The stop
// function may be called any number of times; after its first call
// returns no profile is sent any more.
std::function<void()> StartProfile(transport::Session& session, const std::string& agentVersion);

// StartProfile with the collection and the clock supplied, for tests.
std::function<void()> StartProfileWith(transport::Session& session, std::function<proto::Profile()> collect,
                                       base::Clock& clock);

}  // namespace kiv::profile

#endif  // KIV_PROFILE_START_PROFILE_H_
