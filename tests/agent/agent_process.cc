/*
 * Test helpers that run the built agent as a child process. TempDir gives each run a fresh folder
 * under the test scratch tree. AgentProcess spawns the program with stdin from /dev/null and
 * stdout and stderr sent to numbered files in a chosen folder; tests then poll those files or wait
 * for the exit. RunToEnd joins the two for a run awaited to its end, reading the outputs before
 * the folder is removed.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "macsettings/settings.h"
#include "net/tcp.h"

namespace kiv::testagent {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The process ID plus a counter shared by all instances keeps names apart across test processes
  // and within one, e.g. run-4242-0 then run-4242-1.
  path_ = std::string(KIV_TEST_SCRATCH) + "/run-" + std::to_string(getpid()) + "-" +
          std::to_string(counter++);
  // A leftover folder from an earlier process with the same ID is removed first, so its files
  // cannot leak into this run.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are restored first so that a folder whose mode was narrowed can still be
  // emptied; errors are swallowed because a destructor cannot report them.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  return st.st_mode & 07777;
}

void WriteSettings(const std::string& home, bool doNotDisturb, bool shell) {
  macsettings::Settings s;
  s.DoNotDisturb = doNotDisturb;
  s.Shell = shell;
  WriteFile(home + "/Library/Application Support/KivRemote/settings.json", macsettings::Encode(s));
}

int FreePort() {
  auto listener = net::ListenTcp("[::]:0");
  // Port 0 lets the system pick the port; 0 is also returned when no listener could be made.
  if (!listener.ok()) return 0;
  std::string addr = (*listener)->Addr();
  (void)(*listener)->Close();
  // The port follows the last colon, which also covers a bracketed IPv6 address such as
  // [::]:51234.
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

AgentProcess::AgentProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& outputDir) {
  static std::atomic<int> counter{0};
  int n = counter++;
  // A per-process counter keeps apart the output files of several children that share one folder.
  out_ = outputDir + "/stdout-" + std::to_string(n);
  err_ = outputDir + "/stderr-" + std::to_string(n);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  // The child gets no inherited environment beyond these, ASAN_OPTIONS when set, and env.
  std::vector<std::string> envStore = {"PATH=/usr/bin:/bin", "AVAHI_COMPAT_NOWARN=1"};
  if (const char* asan = getenv("ASAN_OPTIONS")) envStore.push_back(std::string("ASAN_OPTIONS=") + asan);
  for (const auto& [key, value] : env) envStore.push_back(key + "=" + value);
  std::vector<char*> argv, envp;
  // argv and envp point into argStore and envStore, which must stay alive until posix_spawn
  // returns.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    // -1 marks a failed spawn; Wait then returns -1 at once and the destructor kills nothing.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
  // A child that was never reaped is killed and reaped here, so it neither outlives the test nor
  // stays a zombie.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG polling every 10 ms lets the timeout be enforced; on expiry the child is killed and
    // reaped and marked so the destructor does not wait again.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal reports 128 plus the signal number, e.g. 137 for SIGKILL.
  return 128 + WTERMSIG(status);
}

bool AgentProcess::WaitForStderr(const std::string& part, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // The whole file is read again on each poll, so part may appear anywhere in the output so far.
    if (Stderr().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string AgentProcess::Stdout() const { return ReadFile(out_); }
std::string AgentProcess::Stderr() const { return ReadFile(err_); }

Ran RunToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  // outputs is declared before p, so p is killed or reaped before the folder holding its output
  // files is removed.
  TempDir outputs;
  AgentProcess p(program, args, env, outputs.path());
  Ran ran;
  ran.status = p.Wait(timeout);
  ran.out = p.Stdout();
  ran.err = p.Stderr();
  return ran;
}

}  // namespace kiv::testagent
