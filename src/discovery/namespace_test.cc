// The integration test: a real avahi-daemon on a private system bus, in a
// mount and network namespace of its own with loopback only. The test binary
// runs itself again under `unshare -m -n` for the part inside the namespace,
// so the other tests never leave the machine's namespaces.

#include <dns_sd.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "discovery/addresses.h"
#include "discovery/advertise.h"
#include "discovery/registration.h"
#include "discovery/service.h"

namespace kiv::discovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr char kInsideVar[] = "KIV_DISCOVERY_NAMESPACE";
constexpr char kStarted[] = "discovery-integration: started";
constexpr char kUnavailable[] = "discovery-integration: unavailable: ";
constexpr char kServiceType[] = "_kivremote._tcp";

std::optional<std::string> findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool waitUntil(const std::function<bool()>& done, steady_clock::duration timeout) {
  auto until = steady_clock::now() + timeout;
  while (!done()) {
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Outside: runs the namespace part and judges what it reported. ----

TEST(DiscoveryIntegrationTest, AdvertisesThroughAvahiInPrivateNamespace) {
  auto unavailable = [](const std::string& why) {
    if (std::getenv("CI") != nullptr) {
      FAIL() << "avahi integration unavailable in CI: " << why;
    }
    GTEST_SKIP() << "avahi integration unavailable: " << why;
  };
  if (geteuid() != 0) return unavailable("unshare -m -n needs root");
  std::optional<std::string> unshare = findProgram("unshare");
  std::optional<std::string> timeoutProgram = findProgram("timeout");
  for (const char* daemon : {"avahi-daemon", "dbus-daemon"}) {
    if (!findProgram(daemon)) return unavailable(std::string(daemon) + " is not installed");
  }
  if (!unshare || !timeoutProgram) return unavailable("unshare or timeout is missing");

  std::array<char, 4096> self{};
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(n, 0);
  std::string command = "env -u DBUS_SYSTEM_BUS_ADDRESS AVAHI_COMPAT_NOWARN=1 " +
                        std::string(kInsideVar) + "=1 " + *timeoutProgram + " -k 2 30 " + *unshare +
                        " --mount --net --propagation private '" + std::string(self.data()) +
                        "' --gtest_filter='DiscoveryNamespace.*' 2>&1";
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
  EXPECT_THAT(output, testing::HasSubstr("[  PASSED  ] 1 test")) << output;
}

// ---- Inside: the daemons and the checks, registered only in the child. ----

struct BrowseEvent {
  std::string name;
  bool added;
  uint32_t ifIndex;
};

struct Resolved {
  uint16_t port;
};

// Processes results of ref until done() holds or timeout passes.
bool pump(DNSServiceRef ref, const std::function<bool()>& done, steady_clock::duration timeout) {
  auto until = steady_clock::now() + timeout;
  while (!done()) {
    auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{DNSServiceRefSockFD(ref), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) > 0 && DNSServiceProcessResult(ref) != 0) {
      return false;
    }
  }
  return true;
}

// A browse for our service type, as a viewer would run it.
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
                                     steady_clock::duration timeout) {
    auto latest = [&]() -> std::optional<BrowseEvent> {
      for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
        if (e->name == name) return *e;
      }
      return std::nullopt;
    };
    pump(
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

std::optional<Resolved> resolve(const BrowseEvent& event) {
  struct State {
    std::optional<Resolved> result;
  } state;
  auto onReply = [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType err, const char*,
                    const char*, uint16_t port, uint16_t, const unsigned char*, void* context) {
    if (err == 0) static_cast<State*>(context)->result = Resolved{ntohs(port)};
  };
  DNSServiceRef ref = nullptr;
  if (DNSServiceResolve(&ref, 0, event.ifIndex, event.name.c_str(), kServiceType, "local.", onReply,
                        &state) != 0) {
    return std::nullopt;
  }
  pump(
      ref, [&] { return state.result.has_value(); }, seconds(3));
  DNSServiceRefDeallocate(ref);
  return state.result;
}

// Skips the DNS name at packet[at], labels or a compression pointer.
std::optional<std::size_t> skipName(const std::string& packet, std::size_t at) {
  while (at < packet.size()) {
    auto length = static_cast<unsigned char>(packet[at]);
    if (length == 0) return at + 1;
    if ((length & 0xC0) == 0xC0) return at + 2;
    at += 1 + length;
  }
  return std::nullopt;
}

uint16_t read16(const std::string& packet, std::size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(packet[at]) << 8) |
                               static_cast<unsigned char>(packet[at + 1]));
}

// The TXT record of instance as the responder puts it on the wire, asked for
// by a one-shot unicast query to the responder on 127.0.0.1 (the library's
// resolve hands TXT items back in another order than the record's).
std::optional<std::string> wireTxt(const std::string& instance) {
  std::string query("\x12\x34\0\0\0\x01\0\0\0\0\0\0", 12);
  for (const std::string& label :
       {instance, std::string("_kivremote"), std::string("_tcp"), std::string("local")}) {
    query += static_cast<char>(label.size());
    query += label;
  }
  query += std::string("\0\0\x10\0\x01", 5);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string packet(9000, '\0');
  ssize_t got = -1;
  if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) > 0) got = recv(fd, packet.data(), packet.size(), 0);
  }
  close(fd);
  if (got < 12) return std::nullopt;
  packet.resize(static_cast<std::size_t>(got));

  std::optional<std::size_t> at = skipName(packet, 12);
  if (!at) return std::nullopt;
  *at += 4;
  for (uint16_t answers = read16(packet, 6); answers > 0; --answers) {
    at = skipName(packet, *at);
    if (!at || *at + 10 > packet.size()) return std::nullopt;
    uint16_t type = read16(packet, *at);
    uint16_t length = read16(packet, *at + 8);
    *at += 10;
    if (type == 16) return packet.substr(*at, length);
    *at += length;
  }
  return std::nullopt;
}

// A clock whose every reading after the first is 11 s later than real time:
// a reply wait that noted its deadline at the first reading sees it passed.
class JumpingClock final : public base::Clock {
 public:
  base::TimePoint Now() const override {
    return readings_++ == 0 ? real_.Now() : real_.Now() + seconds(11);
  }
  base::Timer AfterFunc(base::Duration d, std::function<void()> fn) override {
    return real_.AfterFunc(d, std::move(fn));
  }
  base::Timer EveryFunc(base::Duration period, std::function<void()> fn) override {
    return real_.EveryFunc(period, std::move(fn));
  }
  base::Timer WakeAt(const std::shared_ptr<base::Waker>& waker, base::TimePoint t) override {
    return real_.WakeAt(waker, t);
  }

 private:
  mutable std::atomic<int> readings_{0};
  mutable base::RealClock real_;
};

class NamespaceInner : public testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }

  // Sets up loopback, the private /run, dbus-daemon and avahi-daemon. An
  // empty answer means the daemons run; else why they could not be started.
  std::string startDaemons() {
    if (!setFlags("lo", IFF_UP | IFF_MULTICAST)) return "cannot bring lo up";
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "cannot mount /run";
    for (const char* dir : {"/run/dbus", "/run/avahi-daemon", "/run/kiv"}) mkdir(dir, 0755);
    std::ofstream("/run/kiv/avahi-daemon.conf")
        << "[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
           "[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

    std::string dbus = findProgram("dbus-daemon").value_or("dbus-daemon");
    if (!spawn({dbus, "--system", "--nofork", "--nopidfile"}, "/run/kiv/dbus.log")) {
      return "cannot start dbus-daemon";
    }
    if (!waitUntil([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; }, seconds(5))) {
      return "dbus-daemon did not listen: " + readFile("/run/kiv/dbus.log");
    }
    std::string avahi = findProgram("avahi-daemon").value_or("avahi-daemon");
    if (!spawn({avahi, "-f", "/run/kiv/avahi-daemon.conf", "--no-drop-root", "--no-chroot",
                "--no-rlimits", "--no-proc-title"},
               "/run/kiv/avahi.log")) {
      return "cannot start avahi-daemon";
    }
    auto complete = [] {
      return readFile("/run/kiv/avahi.log").find("Server startup complete") != std::string::npos;
    };
    if (!waitUntil(complete, seconds(5))) {
      return "avahi-daemon did not start: " + readFile("/run/kiv/avahi.log");
    }
    return "";
  }

  // Adds a physical-looking interface "en0" (one end of a veth pair whose
  // other end, "vx0", is not physical) with fixed addresses, and answers the
  // addresses localIPs should find; nothing when the kernel has no veth.
  std::optional<std::vector<std::string>> addEthernet() {
    std::optional<std::string> ip = findProgram("ip");
    if (!ip) return std::nullopt;
    if (!run(*ip + " link add en0 type veth peer name vx0")) return std::nullopt;
    std::ofstream("/proc/sys/net/ipv6/conf/en0/addr_gen_mode") << "1\n";
    std::ofstream("/proc/sys/net/ipv6/conf/vx0/addr_gen_mode") << "1\n";
    bool ok = run(*ip + " link set vx0 up") && run(*ip + " link set en0 up") &&
              run(*ip + " addr add 192.0.2.10/24 dev en0") &&
              run(*ip + " addr add 169.254.9.9/16 dev en0") &&
              run(*ip + " addr add 2001:db8::10/64 dev en0 nodad") &&
              run(*ip + " addr add 198.51.100.7/24 dev vx0");
    if (!ok || !waitUntil([] { return !localIPs().empty(); }, seconds(3))) return std::nullopt;
    return std::vector<std::string>{"192.0.2.10", "2001:db8::10"};
  }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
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
    children_.push_back(pid);
    return true;
  }

  std::vector<pid_t> children_;
};

class NamespaceInnerTest : public NamespaceInner {
 public:
  void TestBody() override;
};

Service testService(const std::string& instance) {
  Service s;
  s.Instance = instance;
  s.HostName = instance;
  s.UserName = "ada";
  s.Version = "1.4.0+dev";
  s.KivID = "K7QX-2PLM";
  s.Description = std::string(230, 'd');
  s.HomeGroup = "hg-test";
  s.Port = 45917;
  return s;
}

void NamespaceInnerTest::TestBody() {
  std::string why = startDaemons();
  if (!why.empty()) {
    std::printf("%s%s\n", kUnavailable, why.c_str());
    GTEST_SKIP() << why;
  }
  std::printf("%s\n", kStarted);
  std::fflush(stdout);

  std::vector<std::string> addrs;
  if (std::optional<std::vector<std::string>> en0 = addEthernet()) {
    addrs = *en0;
    EXPECT_EQ(localIPs(), addrs) << "the en0 addresses, without link-local IPv4 or vx0";
  } else {
    std::printf("discovery-integration: no veth interface; addresses stay empty\n");
    EXPECT_TRUE(localIPs().empty());
  }

  Browser browser;
  ASSERT_EQ(browser.err(), 0) << "DNSServiceBrowse failed with the daemon running";

  {
    // A context that has ended stops the reply wait before its first step.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    auto started = steady_clock::now();
    auto reg = Register(ctx, testService("kiv-cancelled"));
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().Text(), "DNSServiceRegister cancelled: context canceled");
    EXPECT_TRUE(reg.error().Is(base::ErrCanceled()));
    EXPECT_LT(steady_clock::now() - started, milliseconds(500));
  }
  {
    JumpingClock clock;
    auto reg = Register(base::Context(), testService("kiv-late"), clock);
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().Text(), "DNSServiceRegister: no reply from mDNSResponder within 10s");
  }

  Service s = testService("kiv-test-mac");
  auto reg = Register(base::Context(), s);
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  EXPECT_EQ((*reg)->Name(), "kiv-test-mac");

  std::optional<BrowseEvent> found = browser.WaitFor("kiv-test-mac", true, seconds(3));
  ASSERT_TRUE(found.has_value()) << "the registered service was not found by browsing";
  std::optional<Resolved> resolved = resolve(*found);
  ASSERT_TRUE(resolved.has_value()) << "the service did not resolve";
  EXPECT_EQ(resolved->port, 45917);
  s.Addrs = addrs;
  base::Result<std::string> want = txtRecord(txtPairs(s));
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(wireTxt("kiv-test-mac"), *want);

  // The two failed registrations left nothing behind to be found.
  for (const BrowseEvent& e : browser.events()) {
    EXPECT_TRUE(e.name != "kiv-cancelled" && e.name != "kiv-late") << e.name;
  }

  // Another registration of the same name on this responder is refused at
  // once and leaves the first one in place.
  Service other = testService("kiv-test-mac");
  other.Port = 45918;
  auto twin = Register(base::Context(), other);
  ASSERT_FALSE(twin.ok());
  EXPECT_THAT(twin.error().Text(), testing::StartsWith("DNSServiceRegister: dns_sd error -"));
  EXPECT_EQ(wireTxt("kiv-test-mac"), *want);

  auto closing = steady_clock::now();
  EXPECT_FALSE((*reg)->Close());
  EXPECT_LT(steady_clock::now() - closing, milliseconds(800));
  EXPECT_FALSE((*reg)->Close());
  EXPECT_TRUE(browser.WaitFor("kiv-test-mac", false, seconds(3)).has_value())
      << "the closed registration was not withdrawn";
  reg->reset();

  // The withdrawn name is free again; destroying a registration closes it.
  auto again = Register(base::Context(), other);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)->Name(), "kiv-test-mac");
  std::optional<BrowseEvent> back = browser.WaitFor("kiv-test-mac", true, seconds(3));
  ASSERT_TRUE(back.has_value());
  std::optional<Resolved> moved = resolve(*back);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->port, 45918);
  again->reset();
  EXPECT_TRUE(browser.WaitFor("kiv-test-mac", false, seconds(3)).has_value())
      << "destroying a registration did not withdraw it";

  // The serving loop's task: registered, kept, withdrawn when its context ends.
  base::LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread task([ctx = ctx] { Advertise(ctx, testService("kiv-advertised")); });
  EXPECT_TRUE(log.WaitFor("[DISCOVERY] registered kiv-advertised._kivremote._tcp.local port=45917",
                          milliseconds(5000)));
  EXPECT_TRUE(browser.WaitFor("kiv-advertised", true, seconds(3)).has_value());
  cancel();
  task.join();
  EXPECT_THAT(log.Lines(), testing::Contains("[DISCOVERY] deregistered"));
  EXPECT_TRUE(browser.WaitFor("kiv-advertised", false, seconds(3)).has_value());
}

[[maybe_unused]] const bool kInnerRegistered = [] {
  if (std::getenv(kInsideVar) == nullptr) return false;
  testing::RegisterTest("DiscoveryNamespace", "AvahiOnLoopback", nullptr, nullptr, __FILE__,
                        __LINE__, []() -> NamespaceInner* { return new NamespaceInnerTest; });
  return true;
}();

}  // namespace
}  // namespace kiv::discovery
