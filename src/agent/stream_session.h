#ifndef KIV_AGENT_STREAM_SESSION_H_
#define KIV_AGENT_STREAM_SESSION_H_

#include <memory>

#include "agent/serve.h"
#include "base/clock.h"
#include "base/error.h"
#include "transport/session.h"

namespace kiv::agent {

// Runs one screen session on the handler's task until it ends: opens the
// display the viewers want and an encoder, tells the viewer the stream's
// configuration and the screen list, and sends a frame whenever the video
// flow-control gate admits one, rebuilding capture and encoder under a new
// generation after changes and failures. Beside it runs the session's
// control reader. Returns the loop's error and the reader's, joined in that
// order; never none once the loop ran. config must carry the agent's input
// hub, backend, permission gate and screen registry.
base::Error streamSession(const std::shared_ptr<transport::Session>& session,
                          const networkConfig& config);

// streamSession with pacing, back-off and timings on clock.
base::Error streamSessionOn(const std::shared_ptr<transport::Session>& session,
                            const networkConfig& config, base::Clock& clock);

}  // namespace kiv::agent

#endif  // KIV_AGENT_STREAM_SESSION_H_
