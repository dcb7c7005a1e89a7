// The running agent's DNS-SD advertisement, seen by a browsing viewer: a
// real avahi-daemon on a private system bus, in a mount and network
// namespace of its own with loopback only (see discovery/test_namespace.h).
// The part inside the namespace starts the built agent there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "agent/host.h"
#include "agent_process.h"
#include "discovery/fake_bus.h"
#include "discovery/test_namespace.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using discovery::testing::BrowseEvent;
using discovery::testing::Browser;
using discovery::testing::Resolved;
using testing::HasSubstr;

// Path of the built agent binary, taken from a macro the build defines.
const std::string kAgent = KIV_AGENT_BINARY;
// The same kRun goes to RunInNamespace and RegisterInside, which pairs this outer test with
// AgentDiscoveryInside, the part that runs within the namespace.
constexpr discovery::testing::NamespaceRun kRun{"KIV_AGENT_DISCOVERY_NAMESPACE",
                                                "AgentDiscoveryNamespace", 60};

// The checks are in AgentDiscoveryInside::TestBody; this test only starts that run.
TEST(AgentDiscovery, AdvertisedWhileServingAndWithdrawnOnSigterm) {
  discovery::testing::RunInNamespace(kRun);
}

// A system bus that never answers holds the registration in its first D-Bus
// call; the stop still ends the agent cleanly and in time.
TEST(AgentDiscovery, StopsCleanlyWhenTheSystemBusNeverAnswers) {
  // The fake bus's address reaches the agent through DBUS_SYSTEM_BUS_ADDRESS, so its registration
  // waits on a bus that never replies.
  discovery::testing::SilentBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir home;
  WriteSettings(home.path(), false);
  AgentProcess agent(kAgent, {"-port", std::to_string(FreePort())},
                     {{"HOME", home.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()}},
                     home.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();
  // Lets the registration reach its first D-Bus call before the stop arrives.
  std::this_thread::sleep_for(500ms);
  agent.Signal(SIGTERM);
  auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Wait(8s), 0) << agent.Stderr();
  // The stop is timed from the signal, not from the start of the test.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
  const std::string log = agent.Stderr();
  EXPECT_THAT(log, HasSubstr("[AGENT] stopped cleanly\n"));
  // The registration never completed, yet the agent exited 0.
  EXPECT_THAT(log, testing::Not(HasSubstr("[DISCOVERY] registered")));
}

// ---- Inside: the daemons, the agent and a browsing viewer. ----

class AgentDiscoveryInside : public discovery::testing::AvahiNamespace {
 public:
  void TestBody() override;
};

void AgentDiscoveryInside::TestBody() {
  Browser browser;
  ASSERT_EQ(browser.err(), 0) << "DNSServiceBrowse failed with the daemon running";
  TempDir home;
  const int port = FreePort();
  AgentProcess agent(kAgent, {"-port", std::to_string(port)}, {{"HOME", home.path()}}, home.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();
  // Registration is logged after listening begins; both must appear before the log is read.
  ASSERT_TRUE(agent.WaitForStderr("[DISCOVERY] registered ")) << agent.Stderr();

  // The advertised instance name is the agent's hostname.
  const std::string name = agent::agentHostname();
  const std::string log = agent.Stderr();
  EXPECT_THAT(log, HasSubstr("[DISCOVERY] registered " + name +
                             "._kivremote._tcp.local port=" + std::to_string(port) + "\n"));
  std::smatch kivID;
  // The Kiv ID in the log, two groups of three hex digits, must equal the TXT record's kiv-id
  // value.
  ASSERT_TRUE(std::regex_search(log, kivID, std::regex("KivID=([0-9a-f]{3}-[0-9a-f]{3}) ")));

  // WaitFor with true waits for the service to appear; with false, as after the stop, for its
  // removal.
  std::optional<BrowseEvent> found = browser.WaitFor(name, true, 5s);
  ASSERT_TRUE(found.has_value()) << "a viewer does not find the running agent";
  std::optional<Resolved> service = discovery::testing::Resolve(*found);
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
  // Deregistration is logged before the clean stop, and the cleanup deadline was not reached.
  EXPECT_LT(deregistered, stopped.find("[AGENT] stopped cleanly\n"));
  EXPECT_THAT(stopped, testing::Not(HasSubstr("[DISCOVERY] cleanup deadline")));
  EXPECT_TRUE(browser.WaitFor(name, false, 5s).has_value())
      << "the advertisement outlived the agent's stop";
}

// Registers the inside test during static initialization; the value is kept only for that side
// effect.
[[maybe_unused]] const bool kInsideRegistered =
    discovery::testing::RegisterInside<AgentDiscoveryInside>(kRun, "AgentOnLoopback", __FILE__,
                                                             __LINE__);

}  // namespace
}  // namespace kiv::testagent
