#ifndef KIV_DISCOVERY_TEST_NAMESPACE_H_
#define KIV_DISCOVERY_TEST_NAMESPACE_H_

// Test support for DNS-SD checks against a real avahi-daemon on a private
// system bus, in a mount and network namespace of its own with loopback
// only. A test binary runs itself again under `unshare -m -n` for the part
// inside the namespace, so its other tests never leave the machine's
// namespaces.

#include <arpa/inet.h>
#include <dns_sd.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kiv::discovery::testing {

// The service type the agent advertises and a viewer browses for.
inline constexpr char kServiceType[] = "_kivremote._tcp";

// The lines by which the inside part tells the outside one whether the
// daemons run; the unavailable line goes on with the reason.
inline constexpr char kNamespaceStarted[] = "avahi-namespace: started";
inline constexpr char kNamespaceUnavailable[] = "avahi-namespace: unavailable: ";

// The path of an executable name on PATH or in the system's program folders.
inline std::optional<std::string> FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Polls done every 20 ms; false when it still fails after timeout.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Processes results of ref until done() holds or timeout passes.
inline bool Pump(DNSServiceRef ref, const std::function<bool()>& done,
                 std::chrono::steady_clock::duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd fd{DNSServiceRefSockFD(ref), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) > 0 && DNSServiceProcessResult(ref) != 0) {
      return false;
    }
  }
  return true;
}

// One addition (added) or removal of an instance name seen by a browse.
struct BrowseEvent {
  std::string name;
  bool added;
  uint32_t ifIndex;
};

// A browse for our service type, as a viewer runs it.
class Browser {
 public:
  Browser() {
    err_ = DNSServiceBrowse(&ref_, 0, 0, kServiceType, "local.", &Browser::onReply, this);
  }
  ~Browser() {
    if (err_ == 0) DNSServiceRefDeallocate(ref_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  DNSServiceErrorType err() const { return err_; }

  // Waits up to timeout until the latest event for name is an addition (added
  // true) or a removal, and answers that event.
  std::optional<BrowseEvent> WaitFor(const std::string& name, bool added,
                                     std::chrono::steady_clock::duration timeout) {
    auto latest = [&]() -> std::optional<BrowseEvent> {
      for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
        if (e->name == name) return *e;
      }
      return std::nullopt;
    };
    Pump(
        ref_, [&] { return latest() && latest()->added == added; }, timeout);
    std::optional<BrowseEvent> found = latest();
    return found && found->added == added ? found : std::nullopt;
  }

  std::vector<BrowseEvent> events() const { return events_; }

 private:
  static void DNSSD_API onReply(DNSServiceRef, DNSServiceFlags flags, uint32_t ifIndex,
                                DNSServiceErrorType err, const char* name, const char*, const char*,
                                void* context) {
    if (err == 0 && name != nullptr) {
      static_cast<Browser*>(context)->events_.push_back(
          {name, (flags & kDNSServiceFlagsAdd) != 0, ifIndex});
    }
  }

  DNSServiceRef ref_ = nullptr;
  DNSServiceErrorType err_ = 0;
  std::vector<BrowseEvent> events_;
};

// What resolving an instance gives a viewer: the port and the TXT record.
struct Resolved {
  uint16_t port = 0;
  std::string txt;

  // The value of key in the TXT record; "<missing>" when it has no such key.
  std::string Value(const std::string& key) const {
    uint8_t length = 0;
    const void* value =
        TXTRecordGetValuePtr(static_cast<uint16_t>(txt.size()), txt.data(), key.c_str(), &length);
    return value ? std::string(static_cast<const char*>(value), length) : "<missing>";
  }
};

// Resolves the instance of event on its interface; nothing within 3 s.
inline std::optional<Resolved> Resolve(const BrowseEvent& event) {
  std::optional<Resolved> result;
  auto onReply = [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType err, const char*,
                    const char*, uint16_t port, uint16_t txtLen, const unsigned char* txt,
                    void* context) {
    if (err != 0) return;
    Resolved r{ntohs(port), std::string(reinterpret_cast<const char*>(txt), txtLen)};
    *static_cast<std::optional<Resolved>*>(context) = r;
  };
  DNSServiceRef ref = nullptr;
  if (DNSServiceResolve(&ref, 0, event.ifIndex, event.name.c_str(), kServiceType, "local.", onReply,
                        &result) != 0) {
    return std::nullopt;
  }
  Pump(
      ref, [&] { return result.has_value(); }, std::chrono::seconds(20));
  DNSServiceRefDeallocate(ref);
  return result;
}

// How a test binary runs its inside part: the variable that, set, registers
// the inside test, the inside test's suite, and how long the child may take.
struct NamespaceRun {
  const char* insideVar;
  const char* suite;
  int timeoutSeconds;
};

// The outside part as a whole test: runs the binary again in a private mount
// and network namespace with only run.suite selected, and judges what it
// reported. Skips with the reason when the daemons cannot run here, and
// fails instead when the variable CI is set.
inline void RunInNamespace(const NamespaceRun& run) {
  auto unavailable = [](const std::string& why) {
    if (std::getenv("CI") != nullptr) FAIL() << "avahi unavailable in CI: " << why;
    GTEST_SKIP() << "avahi-daemon cannot run here: " << why;
  };
  if (geteuid() != 0) return unavailable("unshare -m -n needs root");
  for (const char* program : {"avahi-daemon", "dbus-daemon", "unshare", "timeout"}) {
    if (!FindProgram(program)) return unavailable(std::string(program) + " is not installed");
  }
  std::array<char, 4096> self{};
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(n, 0);
  std::string command = "env -u DBUS_SYSTEM_BUS_ADDRESS AVAHI_COMPAT_NOWARN=1 " +
                        std::string(run.insideVar) + "=1 " + *FindProgram("timeout") + " -k 2 " +
                        std::to_string(run.timeoutSeconds) + " " + *FindProgram("unshare") +
                        " --mount --net --propagation private '" + std::string(self.data()) +
                        "' --gtest_filter='" + run.suite + ".*' 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  std::array<char, 4096> chunk{};
  while (size_t got = fread(chunk.data(), 1, chunk.size(), child)) output.append(chunk.data(), got);
  int status = pclose(child);

  if (output.find(kNamespaceStarted) == std::string::npos) {
    std::size_t at = output.find(kNamespaceUnavailable);
    return unavailable(at != std::string::npos ? output.substr(at, output.find('\n', at) - at)
                                               : "the namespace did not start:\n" + output);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << output;
}

// Fixture of the inside part: SetUp brings loopback up and starts
// dbus-daemon and avahi-daemon under a private /run, or skips the test and
// tells the outside part why; TearDown stops the daemons.
class AvahiNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = startDaemons();
    if (!why.empty()) {
      std::printf("%s%s\n", kNamespaceUnavailable, why.c_str());
      GTEST_SKIP() << why;
    }
    std::printf("%s\n", kNamespaceStarted);
    std::fflush(stdout);
  }

  void TearDown() override {
    for (pid_t pid : daemons_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

 private:
  // Empty when the daemons run, else why they could not be started.
  std::string startDaemons() {
    if (!setFlags("lo", IFF_UP | IFF_MULTICAST)) return "cannot bring lo up";
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "cannot mount /run";
    for (const char* dir : {"/run/dbus", "/run/avahi-daemon", "/run/kiv"}) mkdir(dir, 0755);
    std::ofstream("/run/kiv/avahi-daemon.conf")
        << "[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
           "[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

    std::string dbus = FindProgram("dbus-daemon").value_or("dbus-daemon");
    if (!spawn({dbus, "--system", "--nofork", "--nopidfile"}, "/run/kiv/dbus.log")) {
      return "cannot start dbus-daemon";
    }
    auto listening = [] { return access("/run/dbus/system_bus_socket", F_OK) == 0; };
    if (!WaitUntil(listening, std::chrono::seconds(30))) {
      return "dbus-daemon did not listen: " + readLog("/run/kiv/dbus.log");
    }
    std::string avahi = FindProgram("avahi-daemon").value_or("avahi-daemon");
    if (!spawn({avahi, "-f", "/run/kiv/avahi-daemon.conf", "--no-drop-root", "--no-chroot",
                "--no-rlimits", "--no-proc-title"},
               "/run/kiv/avahi.log")) {
      return "cannot start avahi-daemon";
    }
    auto complete = [] {
      return readLog("/run/kiv/avahi.log").find("Server startup complete") != std::string::npos;
    };
    if (!WaitUntil(complete, std::chrono::seconds(30))) {
      return "avahi-daemon did not start: " + readLog("/run/kiv/avahi.log");
    }
    return "";
  }

  static std::string readLog(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static bool setFlags(const char* name, short flags) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | flags);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    close(fd);
    return ok;
  }

  // Starts args with stdout and stderr in logPath, killed should this
  // process die first.
  bool spawn(const std::vector<std::string>& args, const std::string& logPath) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(logFd, 1);
      dup2(logFd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(logFd);
    if (pid < 0) return false;
    daemons_.push_back(pid);
    return true;
  }

  std::vector<pid_t> daemons_;
};

// Registers Inside as run.suite.name when run.insideVar is set, that is in
// the child RunInNamespace starts; answers whether it did.
template <typename Inside>
bool RegisterInside(const NamespaceRun& run, const char* name, const char* file, int line) {
  if (std::getenv(run.insideVar) == nullptr) return false;
  ::testing::RegisterTest(run.suite, name, nullptr, nullptr, file, line,
                          []() -> AvahiNamespace* { return new Inside; });
  return true;
}

}  // namespace kiv::discovery::testing

#endif  // KIV_DISCOVERY_TEST_NAMESPACE_H_
