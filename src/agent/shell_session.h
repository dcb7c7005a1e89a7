#ifndef KIV_AGENT_SHELL_SESSION_H_
#define KIV_AGENT_SHELL_SESSION_H_

#include <memory>

#include "shell/run.h"
#include "transport/session.h"

namespace kiv::agent {

// Runs a shell session to its end on the connection's task, with its
// transcript in the identity directory (made 0700 when missing). A failure
// before the child ran reaches the viewer as Status 2 with the refusal's
// text or "Shell session failed on the Mac."; every end is logged.
void shellSession(const std::shared_ptr<transport::Session>& session,
                  const shell::RunOptions& options = {});

}  // namespace kiv::agent

#endif  // KIV_AGENT_SHELL_SESSION_H_
