#ifndef KIV_TESTS_AGENT_AGENT_PROCESS_H_
#define KIV_TESTS_AGENT_AGENT_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kiv::testagent {

// A temporary folder under the build tree (so that the agent binary can be
// hard-linked into it), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes text to path, making the missing folders first.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// The mode bits of a path (0 when it does not exist).
unsigned ModeOf(const std::string& path);

// settings.json in home's identity directory with do-not-disturb as given.
void WriteSettings(const std::string& home, bool doNotDisturb, bool shell = false);

// A free TCP port on every address.
int FreePort();

// One run of a program with HOME and extra environment, its outputs in files.
class AgentProcess {
 public:
  // Starts program with args; env holds the whole environment besides PATH.
  AgentProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& outputDir);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits for the exit status (128 + signal for a signal); -1 after timeout,
  // when the process is killed.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until standard error holds part; false after timeout.
  bool WaitForStderr(const std::string& part,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void Signal(int sig) const { kill(pid_, sig); }

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
};

// A finished run: exit status, standard output and standard error.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs program to its end: status, stdout, stderr; killed after timeout, with
// the status -1.
Ran RunToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kiv::testagent

#endif  // KIV_TESTS_AGENT_AGENT_PROCESS_H_
