#ifndef KIV_SHELL_TREE_H_
#define KIV_SHELL_TREE_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "shell/process_table.h"

namespace kiv::shell {

// One process of a session as seen at one moment. It counts as alive only
// while a process with that pid and that start time exists.
struct member {
  pid_t pid = 0;
  StartTime start;
  bool operator==(const member&) const = default;
};

// What makes a process a root of a session: its controlling terminal is
// terminal (kNoTerminal: none), its environment carries token, or it is
// root itself (pid 0: no root), or, for a session without a terminal, it is
// in root's process group.
struct sessionRoots {
  uint64_t terminal = kNoTerminal;
  std::string token;
  member root;
};

// The processes of uid that are roots of the session or descend from one
// (looking at most 64 processes up a parent chain, stopping at pid 1 or 0
// and at a parent not of uid). Skips pid 0 and 1, self and zombies; with
// self as root, what descends from self is a member.
std::vector<member> sessionMembers(ProcessTable& table, uid_t uid, pid_t self,
                                   const sessionRoots& roots);

// sessionMembers on the system's table for this process's real user.
std::vector<member> sessionMembers(const sessionRoots& roots);

// Whether the process m names still runs (exists, same start, no zombie).
bool alive(ProcessTable& table, const member& m);

// Ends the processes members returns, also those it returns later on:
// SIGHUP and SIGCONT to what lives now, a grace during which what ends by
// itself is let go (members joining then get no SIGHUP), then at most 50
// passes of SIGKILL 10 ms apart. Blocks the caller for about the grace and
// the passes; sleeps on clock.
void terminate(ProcessTable& table, const std::function<std::vector<member>()>& members,
               base::Duration grace, base::Clock& clock);

// The first argument that makes the agent a shell session's leader.
inline constexpr const char* kLeaderArg = "-shell-session-leader";

// The signal that ends a leader's session at once, the shell included: the
// agent has it sent to the leader when the agent dies (the parent-death
// signal), and a terminal hang-up is the same signal.
inline constexpr int kLeaderEnd = SIGHUP;

// The -shell-session-leader command: argv holds the program, the word, the
// shell's path, its argument zero and what follows. Runs the shell as the
// terminal's foreground process group, waits for it, ends what is left of
// the session and returns the status to exit with: the shell's exit status,
// 128 plus a signal, 255 when it stopped, 127 when it could not start or the
// arguments are short. kLeaderEnd while the shell runs (the agent died, the
// terminal hung up, the agent ends the session) does not end the leader: it
// ends the whole session, then returns the shell's status. Runs before
// anything is logged and starts no thread until the shell has ended.
int RunLeader(int argc, char** argv);

// The first argument that makes the agent the lifeline of a command's
// session: the agent's own executable, started beside a command or script
// that runs without a terminal and so without a leader.
inline constexpr const char* kLifelineArg = "-shell-session-lifeline";

// The -shell-session-lifeline command: argv holds the program, the word and
// the agent's pid; standard input brings the session's token, then the
// command's pid and start time once it runs, then its end. Waits until the
// agent has ended, then ends the session as the agent's own ending would
// (no terminal, the token, the command as root) and returns 0. The agent
// stands it down with SIGKILL once it has ended the session itself. A short
// argument vector writes "Kiv Remote: invalid shell session" and returns 127.
int RunLifeline(int argc, char** argv);

}  // namespace kiv::shell

#endif  // KIV_SHELL_TREE_H_
