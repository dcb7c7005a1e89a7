/*
 * Asks a separate child process whether input events may be posted. runChildCheck spawns the
 * program with the probe argument, stdin and stderr on /dev/null and stdout on a pipe. It drains
 * the pipe into a 64-byte limitedBuffer until the write end closes, then reaps the child, both
 * under one deadline. If the deadline passes, the child is killed and the pipe gets a short grace
 * period. The result is then a timeout, an exit or signal failure, or the trimmed answer word.
 */
#include "agent/permission_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/gofmt.h"
#include "input/native.h"

extern char** environ;

namespace kiv::agent {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// How long the pipe is still read after the kill, for a grandchild that keeps the write end open.
constexpr auto kOutputGrace = std::chrono::seconds(1);

std::string trimSpace(std::string_view s) {
  const char* blanks = " \t\n\r\v\f";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  size_t last = s.find_last_not_of(blanks);
  return std::string(s.substr(first, last - first + 1));
}

// Reads what is there into out; false once the write end is closed.
bool drain(int fd, limitedBuffer& out) {
  char chunk[512];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.Write(std::string_view(chunk, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty but still open; end of file or any other error counts as
    // closed.
    return n < 0 && errno == EAGAIN;
  }
}

// Reads fd until its write end closes or until passes; true on the close.
bool readUntil(int fd, Steady::time_point until, limitedBuffer& out) {
  for (;;) {
    // Because the pipe is drained first, a pipe that has already closed reports true even after
    // the deadline.
    if (!drain(fd, out)) return true;
    auto left = std::chrono::duration_cast<milliseconds>(until - Steady::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // duration_cast truncates, so a remainder of 2.7 ms becomes 2, and the +1 waits 3 ms to cover
    // the lost fraction; poll's own result is ignored and the loop simply drains again.
    poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

// Waits for pid until passes; true with *status once it ended.
bool waitUntil(pid_t pid, Steady::time_point until, int* status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    // A wait error other than EINTR counts as ended and leaves *status untouched; the caller
    // starts it at 0, which reads as success.
    if (r < 0 && errno != EINTR) return true;
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// How a finished child failed, as Go's process errors read; "" for success.
std::string exitFailure(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return fmt::format("signal: {}", sig == SIGKILL ? "killed" : strsignal(sig));
  }
  return "exit status unknown";
}

std::string lowerText(std::string text) {
  for (char& c : text) {
    // Lowers ASCII letters only, so strerror's "No such file or directory" becomes "no such file
    // or directory".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Starts path with the probe argument; its output goes to outFd.
base::Result<pid_t> startChild(const std::string& path, int outFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made on fd 1 does not inherit close-on-exec, while the pipe's original descriptor
  // closes at exec.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg(kPermissionCheckArg);
  char* argv[] = {const_cast<char*>(path.c_str()), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return base::Error(fmt::format("fork/exec {}: {}", path, lowerText(std::strerror(rc))));
  }
  return pid;
}

}  // namespace

size_t limitedBuffer::Write(std::string_view bytes) {
  // kept_ never grows past kLimit, since each append is cut to the room left, so room never
  // underflows and a full buffer appends nothing.
  size_t room = kLimit - kept_.size();
  kept_.append(bytes.substr(0, room));
  return bytes.size();
}

void runPermissionCheck() {
  std::fputs(kiv_in_trusted() ? "granted\n" : "missing\n", stdout);
  std::fflush(stdout);
}

base::Result<bool> runChildCheck(const std::string& path, base::Duration limit) {
  const Steady::time_point deadline = Steady::now() + limit;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return base::Error(fmt::format("permission check: pipe: {}", lowerText(std::strerror(errno))));
  }
  base::Result<pid_t> started = startChild(path, fds[1]);
  // The parent's write end must close here; otherwise the read end would never see end of file
  // after the child exits.
  close(fds[1]);
  if (!started.ok()) {
    close(fds[0]);
    return base::Error::Wrap(started.error(), "permission check");
  }
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  limitedBuffer out;
  int status = 0;
  // The wait starts only once the output closes, and both steps share the same deadline.
  bool ended = readUntil(fds[0], deadline, out) && waitUntil(*started, deadline, &status);
  if (!ended) {
    kill(*started, SIGKILL);
    // Reaps the killed child, retrying only when a signal interrupts the wait.
    while (waitpid(*started, &status, 0) < 0 && errno == EINTR) {
    }
    // A grandchild may still hold the output open; it gets the grace only.
    readUntil(fds[0], Steady::now() + kOutputGrace, out);
  }
  close(fds[0]);
  // A run that ends after the deadline is still a timeout, even if its answer arrived.
  if (!ended || Steady::now() >= deadline) {
    return base::Error(
        fmt::format("permission check timed out after {}", base::gofmt::Duration(limit)));
  }
  if (std::string failure = exitFailure(status); !failure.empty()) {
    return base::Error::Wrap(base::Error(failure), "permission check");
  }
  std::string word = trimSpace(out.Bytes());
  if (word == "granted") return true;
  if (word == "missing") return false;
  return base::Error("permission check: unexpected output");
}

base::Result<bool> childPermissionCheck() {
  return runChildCheck("/proc/self/exe", std::chrono::seconds(3));
}

}  // namespace kiv::agent
