#ifndef KIV_SHELL_PROCESS_H_
#define KIV_SHELL_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "proto/ai.h"
#include "proto/stream.h"
#include "shell/tree.h"

namespace kiv::shell {

// A failure whose text is meant for the viewer, a whole sentence; every
// other failure reaches the viewer only as "Shell session failed on the
// Mac.".
struct Refusal {
  std::string Text;
};
base::Error refusalError(std::string text);
// The viewer's text when err is or wraps a Refusal.
const Refusal* refusalOf(const base::Error& err);

// The account the agent runs as.
struct account {
  std::string name;
  std::string home;
  std::string shell;
};

// The account of the real user ID; "user record: %w" when it cannot be
// looked up.
base::Result<account> currentAccount();

// What a shell session runs as: the chosen login shell, the identity line
// ("Kiv Remote · zsh · anna · not elevated") and the user name.
struct resolvedShell {
  std::string path;
  std::string identity;
  std::string user;
};

// The login shell of the account, checked against /etc/shells; refuses an
// agent whose real or effective user is root ("the agent runs as root;
// shell sessions are refused").
base::Result<resolvedShell> resolveShell();

// candidate when it is an absolute path in clean form, listed as a whole
// line of listFile and names a regular file with an execute bit (links
// followed); "/bin/zsh" otherwise.
std::string loginShell(const std::string& candidate, const std::string& listFile);

// The child's whole environment, rebuilt from nothing: HOME, USER, LOGNAME,
// SHELL (shellPath), PATH, TERM, LANG (the agent's, else en_US.UTF-8), the
// session token and TMPDIR when the agent has one.
std::vector<std::string> shellEnvironment(const std::string& user, const std::string& home,
                                          const std::string& accountShell,
                                          const std::string& shellPath, const std::string& token);

// The refusal of a script body meant for another system, or none.
base::Error checkSystem(const proto::ScriptExec& script);

// One started shell, command or script with its terminal or pipes. Kill,
// CloseConsole and Close each act once and may be called from any thread,
// in any order and number, each later one including the earlier ones; Wait
// is called once. Reading Output, writing Input and Resize may run on other
// threads meanwhile: CloseConsole wakes a blocked read (which drains what is
// left, then ends) and a blocked write, and Close waits for them before it
// closes the descriptors.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The child's exit code: its exit status, or 128 + the signal that ended
  // it; (0, the error) when waiting failed.
  struct exitState {
    uint32_t code = 0;
    base::Error err;
  };
  exitState Wait();

  // Ends the session's process tree with a grace of 1 s.
  void Kill();
  // Kill, then cuts the reader of the output loose.
  void CloseConsole();
  // CloseConsole, then closes input and output.
  void Close();
  // Sets the terminal's size (1..1000 each, else "invalid shell
  // dimensions"); "file already closed" after Close.
  base::Error Resize(int columns, int rows);
  // The processes of the session now.
  std::vector<member> members();

  // The child's output; ends (base::ErrEOF()) when the child and its
  // terminal are gone or the console was closed.
  proto::Reader& Output();
  // Writes data whole to the terminal: "short write" when cut off part way,
  // "a command does not accept shell input" without a terminal.
  base::Error WriteInput(std::span<const uint8_t> data);

  pid_t PID() const { return pid_; }
  // The slave device's path and number; empty and kNoTerminal for commands.
  const std::string& tty() const { return tty_; }
  uint64_t ttyDev() const { return ttyDev_; }
  const std::string& token() const { return token_; }

 private:
  friend class processStarter;
  class reader;
  Process();

  // Marks one I/O call as running; false once the process is closed.
  bool enter();
  void leave();
  // Waits until fd is ready for events or the console is closed; false for
  // the latter.
  bool waitReady(int fd, short events);
  sessionRoots roots() const;
  // Ends the lifeline, its work done by the agent.
  void standDown();

  pid_t pid_ = 0;
  StartTime start_;
  int pidfd_ = -1;
  int master_ = -1;  // the terminal's master, written as input
  int output_ = -1;  // a duplicate of it, or the output pipe's read end
  int revoked_ = -1;  // eventfd, readable once the console is closed
  std::string tty_;
  uint64_t ttyDev_ = kNoTerminal;
  std::string token_;
  std::unique_ptr<reader> reader_;
  std::thread feeder_;  // writes a script body to descriptor 3
  int lifeline_ = -1;      // pidfd of a command's lifeline
  int lifelineFeed_ = -1;  // what the lifeline reads until the command runs

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;  // under mu_
  int inFlight_ = 0;     // under mu_

  std::once_flag killOnce_, consoleOnce_, closeOnce_;
};

// The login shell at shellPath under the session leader on a new
// pseudo-terminal of columns x rows. The leader ends the session by itself
// when the calling thread ends (as all do when the agent dies), so that
// thread must outlive the Process, as Run's does.
base::Result<std::unique_ptr<Process>> Start(const std::string& shellPath, int columns, int rows);

// path with args, no terminal, in a session of its own; output and errors
// on one pipe, input from the null device, and input (when not empty) fed
// whole on descriptor 3. A lifeline (the agent's own executable) ends the
// session should the agent die before Kill.
base::Result<std::unique_ptr<Process>> startDetached(const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     std::string input);

// The refusal of a script meant for another system or asking for a context
// the agent cannot give, or none. Starts nothing.
base::Error checkScript(const proto::ScriptExec& script);

// The script body run by /bin/zsh -f /dev/fd/3 after checkScript; the
// refusals are Refusal errors.
base::Result<std::unique_ptr<Process>> startScript(const proto::ScriptExec& script);

// The script interpreter.
inline constexpr const char* kScriptShell = "/bin/zsh";

}  // namespace kiv::shell

#endif  // KIV_SHELL_PROCESS_H_
