#ifndef KIV_AGENT_SHELL_LEADER_H_
#define KIV_AGENT_SHELL_LEADER_H_

#include <string>
#include <vector>

namespace kiv::agent {

// The first argument that makes the process a shell session's leader.
inline constexpr const char* kShellLeaderArg = "-shell-session-leader";

// The -shell-session-leader command: args are the shell's path and its
// argument list from argument zero. Runs the shell and returns the status to
// end with: the shell's own, 128 plus the signal that ended it, -1 when it
// was stopped, 127 when it cannot start ("Kiv Remote: cannot start %s: %v"
// and CR LF on standard error) or when fewer than two arguments are given
// ("Kiv Remote: invalid shell session").
//
// The leader leads the session the shell runs in: started inside another
// session it opens one of its own first, so that the cleanup below never
// reaches the processes of whoever started it (only when it already leads a
// process group, and so cannot, its process group stands for the session).
// After the shell ends, every process left in the session gets SIGTERM and,
// when it is still there a second later, SIGKILL.
int RunLeader(const std::vector<std::string>& args);

}  // namespace kiv::agent

#endif  // KIV_AGENT_SHELL_LEADER_H_
