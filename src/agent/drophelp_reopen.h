#ifndef KIV_AGENT_DROPHELP_REOPEN_H_
#define KIV_AGENT_DROPHELP_REOPEN_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace kiv::agent {

// The program that opens an application bundle, fixed when the agent is
// built (never taken from the environment).
inline constexpr const char* kDefaultOpener = "/usr/bin/open";

// The reopen script's text for opener: it waits while the process $1 exists,
// checking every 0.2 s, then replaces itself with opener on the bundle $2.
std::string reopenScript(const std::string& opener);

// Starts /bin/sh with the reopen script, named "reopen", the pid in decimal
// and bundle as its arguments, in a session of its own with standard input,
// output and error on /dev/null, and leaves it running: it outlives this
// process and opens the bundle once pid has ended. "not an application
// bundle" unless bundle is an absolute path whose last element has the
// extension ".app"; "reopen: %s" when the shell cannot be started.
base::Error reopenAfterExit(const std::string& bundle, pid_t pid, const std::string& opener = kDefaultOpener);

// The window's "Reopen Drophelp": starts the reopen script for bundle and
// this process, then calls quit; a script that cannot be started is logged
// and Drophelp goes on.
std::function<void()> reopenAction(const std::string& bundle, std::function<void()> quit,
                                   const std::string& opener = kDefaultOpener);

}  // namespace kiv::agent

#endif  // KIV_AGENT_DROPHELP_REOPEN_H_
