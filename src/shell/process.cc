#include "shell/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "shell/native.h"

namespace kiv::shell {
namespace {

constexpr int kMaxDimension = 1000;
constexpr size_t kAccountField = 1024;
constexpr size_t kPtyName = 128;
constexpr size_t kShellsLineLimit = 64 * 1024;
constexpr auto kGrace = std::chrono::seconds(1);
// Descriptors the child rearranges are first moved at least this high, so
// that no dup2 onto 0..3 overwrites one still to be placed.
constexpr int kHighFd = 10;
constexpr const char* kPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
constexpr const char* kTerm = "TERM=xterm-256color";
constexpr const char* kDefaultLang = "en_US.UTF-8";
constexpr const char* kFallbackShell = "/bin/zsh";
constexpr const char* kSelf = "/proc/self/exe";

std::string errnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc ? desc : "errno " + std::to_string(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Lexical cleaning of a slash-separated path: doubled separators, "." and
// ".." elements removed.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

bool listedIn(const std::string& candidate, const std::string& listFile) {
  std::ifstream in(listFile);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kShellsLineLimit) return false;
    size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first == std::string::npos) continue;
    size_t last = line.find_last_not_of(" \t\r\v\f");
    if (line.compare(first, last - first + 1, candidate) == 0 &&
        last - first + 1 == candidate.size()) {
      return true;
    }
  }
  return false;
}

std::string randomToken() {
  uint8_t bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return base::gofmt::Hex(std::span<const uint8_t>(bytes, sizeof bytes));
}

std::string workingDirectory(const std::string& home) {
  struct stat st;
  if (!home.empty() && stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return home;
  return "/";
}

// A descriptor that closes itself unless released.
class fdHolder {
 public:
  explicit fdHolder(int fd = -1) : fd_(fd) {}
  ~fdHolder() { reset(); }
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// fd moved to kHighFd or above, close-on-exec; the original is closed.
int moveHigh(int fd) {
  if (fd < 0) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  int err = errno;
  close(fd);
  errno = err;
  return high;
}

bool pipeHigh(int ends[2]) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return false;
  ends[0] = moveHigh(raw[0]);
  ends[1] = moveHigh(raw[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  if (ends[0] >= 0) close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
  return false;
}

// Texts the child uses, built before fork so that the child only calls
// async-signal-safe functions.
struct cStrings {
  explicit cStrings(std::vector<std::string> texts) : store(std::move(texts)) {
    for (std::string& s : store) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> store;
  std::vector<char*> pointers;
};

// What the child does between fork and exec.
struct childPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  int fds[4] = {-1, -1, -1, -1};  // become descriptors 0..count-1
  int count = 3;
  bool controllingTerminal = false;
  int errFd = -1;
  // Sent to the child when the thread that started it ends (0: none);
  // parent is the starting process, recorded before the fork.
  int deathSignal = 0;
  pid_t parent = 0;
};

[[noreturn]] void childFail(int errFd) {
  int err = errno;
  (void)!write(errFd, &err, sizeof err);
  _exit(127);
}

// The kernel's form of sigaction: all zero is SIG_DFL with no flags or mask.
struct kernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

[[noreturn]] void runChild(const childPlan& p) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigaction(sig, &dfl, nullptr) == 0) continue;
    // libc refuses its own reserved signals, which a parent may still have
    // left ignored (make does); the kernel takes the default for them.
    const kernelSigaction kdfl{};
    syscall(SYS_rt_sigaction, sig, &kdfl, nullptr, sizeof(unsigned long));
  }
  if (p.deathSignal != 0) {
    if (prctl(PR_SET_PDEATHSIG, p.deathSignal) != 0) childFail(p.errFd);
    // A parent that died before the request took hold sends nothing: the
    // child has been handed to another process already.
    if (getppid() != p.parent) _exit(127);
  }
  if (setsid() < 0) childFail(p.errFd);
  for (int i = 0; i < p.count; i++) {
    if (dup2(p.fds[i], i) < 0) childFail(p.errFd);
  }
  if (p.controllingTerminal && ioctl(0, TIOCSCTTY, 0) < 0) childFail(p.errFd);
  close_range(static_cast<unsigned>(p.count), static_cast<unsigned>(p.errFd - 1), 0);
  close_range(static_cast<unsigned>(p.errFd + 1), ~0U, 0);
  if (chdir(p.dir) < 0) childFail(p.errFd);
  execve(p.program, p.argv, p.envp);
  childFail(p.errFd);
}

// The child's exec error through the close-on-exec pipe, 0 once it runs.
int childError(int readEnd) {
  int err = 0;
  ssize_t n;
  do {
    n = read(readEnd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// A started child: its pid and a process descriptor taken while the
// unreaped child keeps its pid.
struct spawned {
  pid_t pid = 0;
  int pidfd = -1;
};

// Forks the child of plan and returns once it runs its program; on an error
// no child is left.
base::Result<spawned> spawn(childPlan plan, const std::string& shown) {
  int errPipe[2];
  if (!pipeHigh(errPipe)) return base::PathError("fork/exec", shown, errno);
  plan.errFd = errPipe[1];
  plan.parent = getpid();
  pid_t pid = fork();
  if (pid == 0) runChild(plan);
  int forkErr = errno;
  close(errPipe[1]);
  fdHolder errRead(errPipe[0]);
  if (pid < 0) return base::PathError("fork/exec", shown, forkErr);
  int pidfd = pidfd_open(pid, 0);
  int pidfdErr = errno;
  int err = childError(errRead.get());
  if (err == 0 && pidfd < 0) err = pidfdErr;
  if (err != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (pidfd >= 0) close(pidfd);
    return base::PathError("fork/exec", shown, err);
  }
  return spawned{pid, pidfd};
}

// Writes text whole to fd; errors are ignored, as the reader may be gone.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The agent's own executable, by its absolute path.
base::Result<std::string> selfPath() {
  char exe[4096];
  ssize_t len = readlink(kSelf, exe, sizeof exe - 1);
  if (len <= 0) return base::Error("cannot find executable path");
  return std::string(exe, static_cast<size_t>(len));
}

}  // namespace

base::Error refusalError(std::string text) {
  std::string copy = text;
  return base::Error::Typed(Refusal{std::move(text)}, std::move(copy));
}

const Refusal* refusalOf(const base::Error& err) { return err.As<Refusal>(); }

base::Result<account> currentAccount() {
  std::vector<char> name(kAccountField), home(kAccountField), shell(kAccountField);
  int rc = kiv_account(getuid(), name.data(), home.data(), shell.data(), kAccountField);
  if (rc != 0) return base::Error("user record: " + errnoText(rc));
  return account{name.data(), home.data(), shell.data()};
}

std::string loginShell(const std::string& candidate, const std::string& listFile) {
  if (candidate.empty() || candidate[0] != '/') return kFallbackShell;
  if (cleanPath(candidate) != candidate) return kFallbackShell;
  if (!listedIn(candidate, listFile)) return kFallbackShell;
  struct stat st;
  if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return kFallbackShell;
  }
  return candidate;
}

base::Result<resolvedShell> resolveShell() {
  if (getuid() == 0 || geteuid() == 0) {
    return base::Error("the agent runs as root; shell sessions are refused");
  }
  KIV_ASSIGN_OR_RETURN(account acct, currentAccount());
  std::string path = loginShell(acct.shell, "/etc/shells");
  std::string identity =
      "Kiv Remote · " + lastElement(path) + " · " + acct.name + " · not elevated";
  return resolvedShell{path, identity, acct.name};
}

std::vector<std::string> shellEnvironment(const std::string& user, const std::string& home,
                                          const std::string& /*accountShell*/,
                                          const std::string& shellPath, const std::string& token) {
  const char* lang = std::getenv("LANG");
  const char* tmp = std::getenv("TMPDIR");
  std::vector<std::string> env = {
      "HOME=" + home,
      "USER=" + user,
      "LOGNAME=" + user,
      "SHELL=" + shellPath,
      kPath,
      kTerm,
      std::string("LANG=") + (lang && *lang ? lang : kDefaultLang),
      "KIV_REMOTE_SHELL_SESSION=" + token,
  };
  if (tmp && *tmp) env.push_back(std::string("TMPDIR=") + tmp);
  return env;
}

base::Error checkSystem(const proto::ScriptExec& script) {
  const std::string& system = script.System;
  if (system == "mac") return {};
  std::string target = system == "linux" ? "Linux" : "Windows";
  return refusalError(script.Name + " sent a body for " + target + "; this computer is a Mac.");
}

// ---- Process ----

class Process::reader final : public proto::Reader {
 public:
  explicit reader(Process& p) : p_(p) {}
  base::Result<size_t> Read(std::span<uint8_t> buffer) override {
    if (!p_.enter()) return base::ErrEOF();
    base::Result<size_t> got = readLocked(buffer);
    p_.leave();
    return got;
  }

 private:
  base::Result<size_t> readLocked(std::span<uint8_t> buffer) {
    bool revoked = false;
    for (;;) {
      ssize_t n = read(p_.output_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<size_t>(n);
      // A terminal whose last slave closed reads as an I/O error.
      if (n == 0 || errno == EIO) return base::ErrEOF();
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::PathError("read", "shell-output", errno);
      if (revoked) return base::ErrEOF();
      revoked = !p_.waitReady(p_.output_, POLLIN);
    }
  }
  Process& p_;
};

Process::Process() : reader_(std::make_unique<reader>(*this)) {}

Process::~Process() {
  Close();
  siginfo_t info;
  if (pidfd_ >= 0) {
    // Reaps a child nobody waited for; it has been killed by now.
    (void)waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                 WEXITED | WNOHANG);
    close(pidfd_);
  }
  if (revoked_ >= 0) close(revoked_);
}

bool Process::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  inFlight_++;
  return true;
}

void Process::leave() {
  std::lock_guard lock(mu_);
  if (--inFlight_ == 0) idle_.notify_all();
}

bool Process::waitReady(int fd, short events) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {revoked_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents) return true;
  }
}

sessionRoots Process::roots() const { return {ttyDev_, token_, {pid_, start_}}; }

std::vector<member> Process::members() { return sessionMembers(roots()); }

Process::exitState Process::Wait() {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return {0, base::Error("wait: " + errnoText(errno))};
  if (info.si_code == CLD_EXITED) return {static_cast<uint32_t>(info.si_status), {}};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    return {static_cast<uint32_t>(128 + info.si_status), {}};
  }
  return {0xFFFFFFFFu, {}};
}

void Process::Kill() {
  std::call_once(killOnce_, [this] {
    terminate(SystemProcessTable(), [this] { return members(); }, kGrace, base::SystemClock());
    standDown();
  });
}

void Process::standDown() {
  if (lifelineFeed_ >= 0) close(lifelineFeed_);
  lifelineFeed_ = -1;
  if (lifeline_ < 0) return;
  (void)pidfd_send_signal(lifeline_, SIGKILL, nullptr, 0);
  siginfo_t info;
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(lifeline_), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
  close(lifeline_);
  lifeline_ = -1;
}

void Process::CloseConsole() {
  std::call_once(consoleOnce_, [this] {
    Kill();
    uint64_t one = 1;
    (void)!write(revoked_, &one, sizeof one);
  });
}

void Process::Close() {
  std::call_once(closeOnce_, [this] {
    CloseConsole();
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      idle_.wait(lock, [this] { return inFlight_ == 0; });
    }
    if (master_ >= 0) close(master_);
    if (output_ >= 0) close(output_);
    master_ = output_ = -1;
    if (feeder_.joinable()) feeder_.join();
  });
}

base::Error Process::Resize(int columns, int rows) {
  if (columns < 1 || columns > kMaxDimension || rows < 1 || rows > kMaxDimension) {
    return base::Error("invalid shell dimensions");
  }
  std::lock_guard lock(mu_);
  if (closed_) return base::Error("file already closed");
  if (master_ < 0) return base::Error("a command cannot resize a shell");
  winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) return base::Error("pty size: " + errnoText(errno));
  return {};
}

proto::Reader& Process::Output() { return *reader_; }

base::Error Process::WriteInput(std::span<const uint8_t> data) {
  if (!enter()) return base::Error("file already closed");
  base::Error err;
  size_t done = 0;
  if (master_ < 0) err = base::Error("a command does not accept shell input");
  while (!err && done < data.size()) {
    ssize_t n = write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitReady(master_, POLLOUT)) err = base::ErrShortWrite();
    } else if (n < 0 && errno != EINTR) {
      err = base::PathError("write", "shell-input", errno);
    }
  }
  leave();
  return err;
}

// Forks the child of a plan and builds its Process: the pidfd and the start
// time are taken at once, while the unreaped child keeps its pid.
class processStarter {
 public:
  static base::Result<std::unique_ptr<Process>> launch(childPlan plan, const std::string& shown,
                                                       std::unique_ptr<Process> p) {
    p->revoked_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->revoked_ < 0) return base::PathError("fork/exec", shown, errno);
    KIV_ASSIGN_OR_RETURN(spawned child, spawn(plan, shown));
    std::optional<procEntry> entry = SystemProcessTable().Find(child.pid);
    if (!entry) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
      close(child.pidfd);
      return base::PathError("fork/exec", shown, ESRCH);
    }
    p->pid_ = child.pid;
    p->pidfd_ = child.pidfd;
    p->start_ = entry->start;
    return p;
  }

  // Starts the lifeline that ends p's session should the agent die, and
  // hands it p's token; p stands it down when it ends the session itself.
  // Started before the command, so that no moment of the command's life
  // goes unguarded.
  static base::Error guard(Process& p) {
    KIV_ASSIGN_OR_RETURN(std::string exe, selfPath());
    int feed[2];
    if (!pipeHigh(feed)) return base::PathError("fork/exec", exe, errno);
    fdHolder feedRead(feed[0]), feedWrite(feed[1]);
    fdHolder null(moveHigh(open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (null.get() < 0) return base::PathError("fork/exec", exe, errno);
    cStrings argv({lastElement(exe), kLifelineArg, std::to_string(getpid())});
    cStrings envp({});
    childPlan plan;
    plan.program = kSelf;
    plan.argv = argv.pointers.data();
    plan.envp = envp.pointers.data();
    plan.dir = "/";
    plan.fds[0] = feedRead.get();
    plan.fds[1] = plan.fds[2] = null.get();
    KIV_ASSIGN_OR_RETURN(spawned lifeline, spawn(plan, exe));
    p.lifeline_ = lifeline.pidfd;
    writeAll(feedWrite.get(), p.token_ + "\n");
    p.lifelineFeed_ = feedWrite.release();
    return {};
  }

  // Names the started command to p's lifeline, which then has all it needs.
  static void handRoot(Process& p) {
    writeAll(p.lifelineFeed_, fmt::format("{} {} {}\n", p.pid_, p.start_.Seconds, p.start_.Micros));
    close(p.lifelineFeed_);
    p.lifelineFeed_ = -1;
  }

  static std::unique_ptr<Process> fresh() { return std::unique_ptr<Process>(new Process()); }

  static void setTerminal(Process& p, int master, int output, std::string tty, uint64_t dev) {
    p.master_ = master;
    p.output_ = output;
    p.tty_ = std::move(tty);
    p.ttyDev_ = dev;
  }
  static void setPipe(Process& p, int output) { p.output_ = output; }
  static void setToken(Process& p, std::string token) { p.token_ = std::move(token); }
  static void feed(Process& p, int writeEnd, std::string input) {
    p.feeder_ = std::thread([writeEnd, input = std::move(input)] {
      size_t done = 0;
      while (done < input.size()) {
        ssize_t n = write(writeEnd, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(writeEnd);
    });
  }
};

base::Result<std::unique_ptr<Process>> Start(const std::string& shellPath, int columns, int rows) {
  if (columns < 1 || columns > kMaxDimension || rows < 1 || rows > kMaxDimension) {
    return base::Error("invalid shell dimensions");
  }
  KIV_ASSIGN_OR_RETURN(account acct, currentAccount());
  char name[kPtyName] = {};
  int m = kiv_openpt(name, sizeof name);
  if (m < 0) return base::Error("posix_openpt: " + errnoText(-m));
  fdHolder master(m);
  fdHolder slave(moveHigh(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)));
  if (slave.get() < 0) return base::Error("pty size: " + base::PathError("open", name, errno).Text());
  winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
  struct stat st;
  if (ioctl(slave.get(), TIOCSWINSZ, &size) != 0 || fstat(slave.get(), &st) != 0) {
    return base::Error("pty size: " + errnoText(errno));
  }
  std::string token = randomToken();
  std::string dir = workingDirectory(acct.home);
  KIV_ASSIGN_OR_RETURN(std::string exe, selfPath());
  cStrings argv({lastElement(exe), kLeaderArg, shellPath, lastElement(shellPath), "-l"});
  cStrings envp(shellEnvironment(acct.name, acct.home, acct.shell, shellPath, token));

  fdHolder output(fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (output.get() < 0 || fcntl(master.get(), F_SETFL, O_NONBLOCK) != 0) {
    return base::Error("pty size: " + errnoText(errno));
  }
  childPlan plan;
  plan.program = kSelf;
  plan.argv = argv.pointers.data();
  plan.envp = envp.pointers.data();
  plan.dir = dir.c_str();
  plan.fds[0] = plan.fds[1] = plan.fds[2] = slave.get();
  plan.controllingTerminal = true;
  // An agent killed outright cannot end the session: the leader does.
  plan.deathSignal = kLeaderEnd;
  std::unique_ptr<Process> p = processStarter::fresh();
  processStarter::setToken(*p, token);
  base::Result<std::unique_ptr<Process>> started =
      processStarter::launch(plan, exe, std::move(p));
  if (!started.ok()) return started.error();
  processStarter::setTerminal(**started, master.release(), output.release(), name, st.st_rdev);
  return started;
}

base::Result<std::unique_ptr<Process>> startDetached(const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     std::string input) {
  KIV_ASSIGN_OR_RETURN(account acct, currentAccount());
  std::string token = randomToken();
  int out[2], in[2] = {-1, -1};
  if (!pipeHigh(out)) return base::PathError("fork/exec", path, errno);
  fdHolder outRead(out[0]), outWrite(out[1]);
  fdHolder nullIn(moveHigh(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (nullIn.get() < 0) return base::PathError("fork/exec", path, errno);
  if (!input.empty() && !pipeHigh(in)) return base::PathError("fork/exec", path, errno);
  fdHolder inRead(in[0]), inWrite(in[1]);
  if (fcntl(outRead.get(), F_SETFL, O_NONBLOCK) != 0) return base::PathError("fork/exec", path, errno);

  std::string dir = workingDirectory(acct.home);
  std::vector<std::string> words = {lastElement(path)};
  words.insert(words.end(), args.begin(), args.end());
  cStrings argv(std::move(words));
  cStrings envp(shellEnvironment(acct.name, acct.home, acct.shell, path, token));
  childPlan plan;
  plan.program = path.c_str();
  plan.argv = argv.pointers.data();
  plan.envp = envp.pointers.data();
  plan.dir = dir.c_str();
  plan.fds[0] = nullIn.get();
  plan.fds[1] = plan.fds[2] = outWrite.get();
  if (!input.empty()) {
    plan.fds[3] = inRead.get();
    plan.count = 4;
  }
  std::unique_ptr<Process> p = processStarter::fresh();
  processStarter::setToken(*p, token);
  // Without a terminal there is no leader to end the session once the
  // agent is gone: the lifeline does.
  KIV_RETURN_IF_ERROR(processStarter::guard(*p));
  base::Result<std::unique_ptr<Process>> started = processStarter::launch(plan, path, std::move(p));
  if (!started.ok()) return started.error();
  processStarter::handRoot(**started);
  processStarter::setPipe(**started, outRead.release());
  if (!input.empty()) {
    // The feeder's write to a script that ends unread must fail, not kill us.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { signal(SIGPIPE, SIG_IGN); });
    processStarter::feed(**started, inWrite.release(), std::move(input));
  }
  return started;
}

base::Error checkScript(const proto::ScriptExec& script) {
  KIV_RETURN_IF_ERROR(checkSystem(script));
  if (script.Context == "admin") {
    return refusalError(
        "Admin scripts are not on a Mac yet: the Mac agent runs as the signed-in user.");
  }
  return {};
}

base::Result<std::unique_ptr<Process>> startScript(const proto::ScriptExec& script) {
  KIV_RETURN_IF_ERROR(checkScript(script));
  return startDetached(kScriptShell, {"-f", "/dev/fd/3"}, script.Body);
}

}  // namespace kiv::shell
