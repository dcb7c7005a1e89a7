// The running agent's DNS-SD advertisement, seen by a browsing viewer: a
// real avahi-daemon on a private system bus, in a mount and network
// namespace of its own with loopback only. The test binary runs itself again
// under `unshare -m -n` for the part inside the namespace, and starts the
// built agent there.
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
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/host.h"
#include "agent_process.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::HasSubstr;

const std::string kAgent = KIV_AGENT_BINARY;
constexpr char kInsideVar[] = "KIV_AGENT_DISCOVERY_NAMESPACE";
constexpr char kStarted[] = "agent-discovery: started";
constexpr char kUnavailable[] = "agent-discovery: unavailable: ";
constexpr char kServiceType[] = "_kivremote._tcp";

std::optional<std::string> findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string candidate = std::string(dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool waitUntil(const std::function<bool()>& done, steady_clock::duration timeout) {
  auto until = steady_clock::now() + timeout;
  while (!done()) {
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- Outside: runs the namespace part and judges what it reported. ----

TEST(AgentDiscovery, AdvertisedWhileServingAndWithdrawnOnSigterm) {
  auto unavailable = [](const std::string& why) {
    if (std::getenv("CI") != nullptr) FAIL() << "avahi unavailable in CI: " << why;
    GTEST_SKIP() << "avahi-daemon cannot run here: " << why;
  };
  if (geteuid() != 0) return unavailable("unshare -m -n needs root");
  for (const char* program : {"avahi-daemon", "dbus-daemon", "unshare", "timeout"}) {
    if (!findProgram(program)) return unavailable(std::string(program) + " is not installed");
  }
  std::array<char, 4096> self{};
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(n, 0);
  std::string command = "env -u DBUS_SYSTEM_BUS_ADDRESS AVAHI_COMPAT_NOWARN=1 " +
                        std::string(kInsideVar) + "=1 " + *findProgram("timeout") + " -k 2 60 " +
                        *findProgram("unshare") + " --mount --net --propagation private '" +
                        std::string(self.data()) +
                        "' --gtest_filter='AgentDiscoveryNamespace.*' 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  std::array<char, 4096> chunk{};
  while (size_t got = fread(chunk.data(), 1, chunk.size(), child)) output.append(chunk.data(), got);
  int status = pclose(child);

  if (output.find(kStarted) == std::string::npos) {
    std::size_t at = output.find(kUnavailable);
    return unavailable(at != std::string::npos ? output.substr(at, output.find('\n', at) - at)
                                               : "the namespace did not start:\n" + output);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
}

// ---- Inside: the daemons, the agent and a browsing viewer. ----

// Processes results of ref until done() holds or timeout passes.
bool pump(DNSServiceRef ref, const std::function<bool()>& done, steady_clock::duration timeout) {
  auto until = steady_clock::now() + timeout;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{DNSServiceRefSockFD(ref), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) > 0 && DNSServiceProcessResult(ref) != 0) {
      return false;
    }
  }
  return true;
}

// A browse for the agent's service type, as a viewer runs it: the latest
// addition or removal seen for each name.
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

  // Waits until the latest event for name is an addition (added) or a
  // removal; the interface it came on, or none after timeout.
  std::optional<uint32_t> WaitFor(const std::string& name, bool added,
                                  steady_clock::duration timeout) {
    auto seen = [&] {
      for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
        if (e->name == name) return e->added == added;
      }
      return false;
    };
    if (!pump(ref_, seen, timeout)) return std::nullopt;
    for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
      if (e->name == name) return e->ifIndex;
    }
    return std::nullopt;
  }

 private:
  struct event {
    std::string name;
    bool added;
    uint32_t ifIndex;
  };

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
  std::vector<event> events_;
};

// What resolving an instance gives a viewer: the port and the TXT values.
struct resolved {
  uint16_t port = 0;
  std::string txt;

  std::string Value(const std::string& key) const {
    uint8_t length = 0;
    const void* value =
        TXTRecordGetValuePtr(static_cast<uint16_t>(txt.size()), txt.data(), key.c_str(), &length);
    return value ? std::string(static_cast<const char*>(value), length) : "<missing>";
  }
};

std::optional<resolved> resolve(const std::string& name, uint32_t ifIndex) {
  std::optional<resolved> result;
  auto onReply = [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType err, const char*,
                    const char*, uint16_t port, uint16_t txtLen, const unsigned char* txt,
                    void* context) {
    if (err != 0) return;
    resolved r{ntohs(port), std::string(reinterpret_cast<const char*>(txt), txtLen)};
    *static_cast<std::optional<resolved>*>(context) = r;
  };
  DNSServiceRef ref = nullptr;
  if (DNSServiceResolve(&ref, 0, ifIndex, name.c_str(), kServiceType, "local.", onReply, &result) !=
      0) {
    return std::nullopt;
  }
  pump(
      ref, [&] { return result.has_value(); }, 3s);
  DNSServiceRefDeallocate(ref);
  return result;
}

// dbus-daemon and avahi-daemon on loopback, under a private /run.
class AgentDiscoveryInside : public testing::Test {
 public:
  void TestBody() override;

 protected:
  void TearDown() override {
    for (pid_t pid : daemons_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  // Empty when the daemons run, else why they could not be started.
  std::string StartDaemons() {
    if (!loopbackUp()) return "cannot bring lo up";
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "cannot mount /run";
    for (const char* dir : {"/run/dbus", "/run/avahi-daemon", "/run/kiv"}) mkdir(dir, 0755);
    WriteFile("/run/kiv/avahi-daemon.conf",
              "[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
              "[wide-area]\nenable-wide-area=no\n"
              "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    if (!spawn({*findProgram("dbus-daemon"), "--system", "--nofork", "--nopidfile"},
               "/run/kiv/dbus.log")) {
      return "cannot start dbus-daemon";
    }
    if (!waitUntil([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; }, 5s)) {
      return "dbus-daemon did not listen: " + ReadFile("/run/kiv/dbus.log");
    }
    if (!spawn({*findProgram("avahi-daemon"), "-f", "/run/kiv/avahi-daemon.conf", "--no-drop-root",
                "--no-chroot", "--no-rlimits", "--no-proc-title"},
               "/run/kiv/avahi.log")) {
      return "cannot start avahi-daemon";
    }
    auto complete = [] {
      return ReadFile("/run/kiv/avahi.log").find("Server startup complete") != std::string::npos;
    };
    if (!waitUntil(complete, 5s))
      return "avahi-daemon did not start: " + ReadFile("/run/kiv/avahi.log");
    return "";
  }

 private:
  static bool loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_MULTICAST);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    close(fd);
    return ok;
  }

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

void AgentDiscoveryInside::TestBody() {
  std::string why = StartDaemons();
  if (!why.empty()) {
    std::printf("%s%s\n", kUnavailable, why.c_str());
    GTEST_SKIP() << why;
  }
  std::printf("%s\n", kStarted);
  std::fflush(stdout);

  Browser browser;
  ASSERT_EQ(browser.err(), 0) << "DNSServiceBrowse failed with the daemon running";
  TempDir home;
  const int port = FreePort();
  AgentProcess agent(kAgent, {"-port", std::to_string(port)}, {{"HOME", home.path()}}, home.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("[DISCOVERY] registered ")) << agent.Stderr();

  const std::string name = agent::agentHostname();
  const std::string log = agent.Stderr();
  EXPECT_THAT(log, HasSubstr("[DISCOVERY] registered " + name +
                             "._kivremote._tcp.local port=" + std::to_string(port) + "\n"));
  std::smatch kivID;
  ASSERT_TRUE(std::regex_search(log, kivID, std::regex("KivID=([0-9a-f]{3}-[0-9a-f]{3}) ")));

  std::optional<uint32_t> found = browser.WaitFor(name, true, 5s);
  ASSERT_TRUE(found.has_value()) << "a viewer does not find the running agent";
  std::optional<resolved> service = resolve(name, *found);
  ASSERT_TRUE(service.has_value()) << "the agent's service does not resolve";
  EXPECT_EQ(service->port, port);
  EXPECT_EQ(service->Value("host"), name);
  EXPECT_EQ(service->Value("port"), std::to_string(port));
  EXPECT_EQ(service->Value("protocol"), "48");
  EXPECT_EQ(service->Value("kiv-id"), kivID[1].str());
  EXPECT_EQ(service->Value("desc0"), "");
  EXPECT_EQ(service->Value("home-group"), "<missing>");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
  const std::string stopped = agent.Stderr();
  std::size_t deregistered = stopped.find("[DISCOVERY] deregistered\n");
  ASSERT_NE(deregistered, std::string::npos) << stopped;
  EXPECT_LT(deregistered, stopped.find("[AGENT] stopped cleanly\n"));
  EXPECT_THAT(stopped, testing::Not(HasSubstr("[DISCOVERY] cleanup deadline")));
  EXPECT_TRUE(browser.WaitFor(name, false, 5s).has_value())
      << "the advertisement outlived the agent's stop";
}

[[maybe_unused]] const bool kInsideRegistered = [] {
  if (std::getenv(kInsideVar) == nullptr) return false;
  testing::RegisterTest("AgentDiscoveryNamespace", "AgentOnLoopback", nullptr, nullptr, __FILE__,
                        __LINE__,
                        []() -> AgentDiscoveryInside* { return new AgentDiscoveryInside; });
  return true;
}();

}  // namespace
}  // namespace kiv::testagent
