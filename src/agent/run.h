#ifndef KIV_AGENT_RUN_H_
#define KIV_AGENT_RUN_H_

#include <string>
#include <vector>

#include "agentui/status.h"
#include "base/error.h"

namespace kiv::agent {

// The agent's run: parses and checks the flags in args (everything after the
// program name), opens the settings, builds the connection-request prompts,
// the relay mode and serves until a clean stop (none) or a failure. With
// menuBar (the menu-bar item was prepared) the prompts ask in the request
// panel and the menu bar is wired to the agent before serving. A flag
// that cannot be parsed ends the process with status 2, -h with status 0.
base::Error run(agentui::Status& status, bool menuBar, const std::vector<std::string>& args);

// Logs a failure without a tag and answers the exit status: 1 for an error,
// 0 for none.
int exitStatus(const base::Error& err);

// What a build fixes for the whole program.
struct builtIn {
  // The launchctl program the LaunchAgent hand-over runs.
  std::string launchctl;
  // The program Drophelp's reopen script opens the app bundle with.
  std::string opener;
  // The relay agent string of the Drophelp edition; empty in the agent
  // edition. A secret: never logged or shown.
  std::string relay;
};

// The process's entry: the option labels, the probe, the shell leader, then
// Drophelp when the build has a relay string (it never returns), else the
// one-operand commands, the LaunchAgent hand-over and the agent. Returns the
// exit status.
int agentMain(int argc, char** argv, const builtIn& fixed);

}  // namespace kiv::agent

#endif  // KIV_AGENT_RUN_H_
