#ifndef KIV_AGENT_STILL_SESSION_H_
#define KIV_AGENT_STILL_SESSION_H_

// The still session of an AI viewer: single pictures of a screen and
// discrete actions on it, one request or workflow at a time, beside the
// post-it, sync, presentations and the recording mark the other session
// kinds share.

#include <memory>
#include <string>
#include <string_view>

#include "agent/serve.h"
#include "base/clock.h"
#include "transport/session.h"

namespace kiv::agent {

// The texts a still session answers its viewer with.
inline constexpr char kStillReady[] = "Still session ready.";
inline constexpr char kInvalidAIOperation[] = "Invalid AI operation.";
inline constexpr char kNoLearnOnMac[] = "Recording and Learn are not on a Mac yet.";

// Empty when session may run the AI operation now, else the refusal its
// viewer reads: "Invalid AI operation." for an unknown name, "This AI
// account does not have <right> access." for a missing right, for a session
// without an AI grant, and for the Control operations of a view-only session.
std::string stillAccess(const transport::Session& session, std::string_view operation);

// Runs one still session on the handler's task until it is over. config must
// carry the agent's screen registry, input backend, hub and Accessibility
// gate; its sync hub, post-it book and recording callback may be absent.
void stillSession(const std::shared_ptr<transport::Session>& session, const networkConfig& config);

// stillSession with its 100 ms maintenance tick and its waits on clock.
void stillSessionOn(const std::shared_ptr<transport::Session>& session, const networkConfig& config,
                    base::Clock& clock);

}  // namespace kiv::agent

#endif  // KIV_AGENT_STILL_SESSION_H_
