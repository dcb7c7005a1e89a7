// What `make run` starts for DNS-SD on a machine without a service manager
// (scripts/start-mdns): the system D-Bus and avahi-daemon, once, after which
// the agent's advertisement is found with its TXT record; scripts/stop-mdns
// stops them again. It runs in private mount, network and PID namespaces
// with loopback only, so the machine's own daemons are neither seen nor
// touched, and whatever the scripts start ends with the namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "agent/host.h"
#include "agent_process.h"
#include "discovery/test_namespace.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using discovery::testing::BrowseEvent;
using discovery::testing::Browser;
using discovery::testing::FindProgram;
using discovery::testing::Resolved;
using testing::HasSubstr;

const std::string kAgent = KIV_AGENT_BINARY;
const std::string kScripts = std::string(KIV_SOURCE_DIR) + "/scripts/";
constexpr char kInsideVar[] = "KIV_START_MDNS_NAMESPACE";

Ran Script(const std::string& name) { return RunToEnd("/bin/bash", {kScripts + name}, {}); }

// Whether the process in a pid file runs.
bool Runs(const std::string& pidFile) {
  const std::string pid = ReadFile(pidFile);
  return !pid.empty() && kill(std::stoi(pid), 0) == 0;
}

TEST(StartMdns, StartsTheBusAndAvahiOnceAndTheAgentIsFound) {
  auto unavailable = [](const std::string& why) {
    if (std::getenv("CI") != nullptr) FAIL() << "namespaces unavailable in CI: " << why;
    GTEST_SKIP() << "cannot run here: " << why;
  };
  if (geteuid() != 0) return unavailable("unshare needs root");
  for (const char* program : {"avahi-daemon", "dbus-daemon", "dbus-send", "unshare", "timeout"}) {
    if (!FindProgram(program)) return unavailable(std::string(program) + " is not installed");
  }
  std::array<char, 4096> self{};
  ASSERT_GT(readlink("/proc/self/exe", self.data(), self.size() - 1), 0);
  // bash is the namespace's first process: it reaps the daemons, which
  // detach and so become its children, as an init does.
  const std::string command =
      "env -u DBUS_SYSTEM_BUS_ADDRESS AVAHI_COMPAT_NOWARN=1 " + std::string(kInsideVar) + "=1 " +
      *FindProgram("timeout") + " -k 2 90 " + *FindProgram("unshare") +
      " --mount --net --pid --fork --mount-proc --propagation private /bin/bash -c "
      "'\"$0\" \"$1\" & wait $!' '" +
      std::string(self.data()) + "' --gtest_filter='StartMdnsInside.*' 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  std::array<char, 4096> chunk{};
  while (size_t got = fread(chunk.data(), 1, chunk.size(), child)) output.append(chunk.data(), got);
  const int status = pclose(child);
  if (output.find("unshare: ") != std::string::npos) return unavailable(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
}

// ---- Inside: the namespaces, with a /run of their own. ----

class StartMdnsInside : public testing::Test {
 public:
  void TestBody() override;
};

void StartMdnsInside::TestBody() {
  ASSERT_EQ(RunToEnd("/bin/sh", {"-c", "ip link set lo up"}, {}).status, 0);
  ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);

  const Ran started = Script("start-mdns");
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_THAT(started.err, HasSubstr("start-mdns: started the system D-Bus"));
  EXPECT_THAT(started.err, HasSubstr("start-mdns: started avahi-daemon"));
  ASSERT_TRUE(Runs("/run/dbus/pid"));
  ASSERT_TRUE(Runs("/run/avahi-daemon/pid"));
  const Ran again = Script("start-mdns");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "") << "daemons that run are left alone";

  Browser browser;
  ASSERT_EQ(browser.err(), 0) << "DNSServiceBrowse failed with the daemons started";
  TempDir home;
  const int port = FreePort();
  AgentProcess agent(kAgent, {"-port", std::to_string(port)}, {{"HOME", home.path()}},
                     home.path());
  ASSERT_TRUE(agent.WaitForStderr("[DISCOVERY] registered ")) << agent.Stderr();
  const std::string name = agent::agentHostname();
  std::optional<BrowseEvent> found = browser.WaitFor(name, true, 5s);
  ASSERT_TRUE(found.has_value()) << "a viewer does not find the running agent";
  std::optional<Resolved> service = discovery::testing::Resolve(*found);
  ASSERT_TRUE(service.has_value()) << "the agent's service does not resolve";
  EXPECT_EQ(service->port, port);
  EXPECT_EQ(service->Value("port"), std::to_string(port));
  EXPECT_EQ(service->Value("host"), name);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();

  const Ran stopped = Script("stop-mdns");
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("stop-mdns: stopped avahi-daemon"));
  EXPECT_THAT(stopped.err, HasSubstr("stop-mdns: stopped the system D-Bus"));
}

[[maybe_unused]] const bool kInsideRegistered = [] {
  if (std::getenv(kInsideVar) == nullptr) return false;
  testing::RegisterTest("StartMdnsInside", "ScriptsOnLoopback", nullptr, nullptr, __FILE__,
                        __LINE__, []() -> testing::Test* { return new StartMdnsInside; });
  return true;
}();

}  // namespace
}  // namespace kiv::testagent
