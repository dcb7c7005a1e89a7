// The built agent enrolled with the fake relay: it logs in with the group's
// token and drops it, stores the pushed group, serves a relayed viewer whose
// certificate the group issued, and ends that session when a relay admin
// does.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "base/files.h"
#include "base/signal.h"
#include "net/crypto.h"
#include "net/test_certs.h"
#include "proto/message.h"
#include "proto/video.h"
#include "relay/fake_relay.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using relaytest::FakeRelay;
using relaytest::RelayConn;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

const std::string kAgent = KIV_AGENT_BINARY;
const std::string kEmail = "ann@example.com";
const std::string kToken = "group-token-5f2c";
const std::string kSession = std::string(43, 'S');

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The first Status on a channel, skipping what the session streams before it.
std::optional<proto::Status> NextStatus(Viewer& viewer) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    base::Result<proto::Message> m = viewer.Read(5s);
    if (!m.ok()) return std::nullopt;
    if (const proto::Status* s = m->As<proto::Status>()) return *s;
  }
  return std::nullopt;
}

TEST(RelayAgent, LogsInServesAGroupViewerAndEndsItsSessionForTheRelay) {
  net::TestCa ca = net::TestCa::Root("relay group").value();
  net::CertOptions options;
  options.commonName = "ann";
  options.emails = {kEmail};
  options.extKeyUsage = {std::string(net::kOidClientAuth)};
  net::TlsCertificate viewerCert = ca.Issue(options).value();
  relaytest::FakeRelayOptions relayOptions;
  relayOptions.cas = {ca.cert.Der()};
  relayOptions.members = {kEmail};
  FakeRelay relay(relayOptions);

  TempDir home;
  WriteSettings(home.path(), false);
  const std::string folder = home.path() + "/Library/Application Support/KivRemote/relay";
  WriteFile(folder + "/settings.json", R"({"Relay": {"Address": ")" + relay.endpoint().Address() + R"(", "Pin": ")" +
                                           relay.endpoint().Pin + R"(", "Enroll": ")" + kToken +
                                           R"(", "Emails": [")" + kEmail + R"("]}})");
  AgentProcess agent(kAgent, {"-port=" + std::to_string(FreePort())}, {{"HOME", home.path()}}, home.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("relay=true"), std::string::npos) << agent.Stderr();

  std::shared_ptr<RelayConn> login = relay.NextLogin(20s);
  ASSERT_TRUE(login) << agent.Stderr();
  EXPECT_EQ(login->HelloValue("enroll"), kToken);
  EXPECT_TRUE(Eventually([&] { return ReadFile(folder + "/settings.json").find(kToken) == std::string::npos; }))
      << ReadFile(folder + "/settings.json");
  EXPECT_TRUE(Eventually([&] { return ReadFile(folder + "/relay-cas.json").find("group-1") != std::string::npos; }));
  EXPECT_NE(ReadFile(folder + "/relay-cas.json").find(net::Base64Encode(ca.cert.Der())), std::string::npos);

  // The relay announces the viewer and joins its two data connections.
  const std::string key = viewerCert.Leaf().PublicKeyFingerprint();
  ASSERT_FALSE(login->SendText(R"({"type":"open","session":")" + kSession + R"(","viewer":")" + key +
                               R"(","certificate":")" + net::Base64Encode(viewerCert.Leaf().Der()) +
                               R"(","group_id":"group-1"})"));
  std::shared_ptr<RelayConn> videoData = relay.NextData(10s);
  std::shared_ptr<RelayConn> controlData = relay.NextData(10s);
  ASSERT_TRUE(videoData && controlData) << agent.Stderr();
  if (videoData->HelloValue("channel") != "video") std::swap(videoData, controlData);
  testviewer::Options viewerOptions;
  viewerOptions.certificate = viewerCert;
  auto video = Viewer::Over(videoData->Join(), viewerOptions);
  ASSERT_TRUE(video.ok()) << video.error().Text();
  ASSERT_FALSE((*video)->Send(ScreenHello(IDOf(1), proto::ChannelRole::Video)));
  EXPECT_EQ((*video)->ReadAnswer().value(), (proto::Status{0, "Accepted"}));
  auto control = Viewer::Over(controlData->Join(), viewerOptions);
  ASSERT_TRUE(control.ok()) << control.error().Text();
  ASSERT_FALSE((*control)->Send(ScreenHello(IDOf(1), proto::ChannelRole::Control)));
  base::Result<proto::Status> answer = (*control)->ReadAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  if (answer->Code == 3) answer = (*control)->ReadStatus(10s);
  ASSERT_EQ(answer.value(), (proto::Status{0, "Accepted"})) << agent.Stderr();

  base::Result<proto::Message> first = (*video)->Read(10s);
  ASSERT_TRUE(first.ok()) << first.error().Text() << "\n" << agent.Stderr();
  EXPECT_NE(first->As<proto::VideoConfig>(), nullptr);
  EXPECT_TRUE(agent.WaitForStderr("viewer=\"ann@example.com\" address=via 127.0.0.1")) << agent.Stderr();

  ASSERT_FALSE(login->SendText(R"({"type":"end","session":")" + kSession + R"("})"));
  const proto::Status ended{2, "Session ended by relay admin."};
  EXPECT_EQ(NextStatus(**video), std::optional<proto::Status>(ended));
  EXPECT_EQ(NextStatus(**control), std::optional<proto::Status>(ended));
  EXPECT_TRUE(agent.WaitForStderr("[RELAY] ending session 01010101010101010101010101010101")) << agent.Stderr();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find(kToken), std::string::npos) << agent.Stderr();
}

// relay-config writes the relay files only: an agent already running keeps
// the settings it loaded, and the next start logs in with the new ones.
TEST(RelayAgent, RelayConfigBesideARunningAgentTakesEffectAtTheNextStart) {
  FakeRelay relay;
  TempDir home;
  WriteSettings(home.path(), false);
  const std::map<std::string, std::string> env = {{"HOME", home.path()}};
  const std::vector<std::string> args = {"-port=" + std::to_string(FreePort())};
  AgentProcess first(kAgent, args, env, home.path());
  ASSERT_TRUE(first.WaitForStderr("[LISTEN] ")) << first.Stderr();

  const std::string file = home.path() + "/relay.json";
  WriteFile(file, R"({"relay_agent_string": ")" + relay.endpoint().Address() + "#" + relay.endpoint().Pin + "!" +
                      kToken + R"(", "trusted_emails": [")" + kEmail + R"("]})");
  Ran ran = RunToEnd(kAgent, {"relay-config", file}, env);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.err.find("[RELAY] relay set from relay.json: "), std::string::npos) << ran.err;
  // Longer than the running agent's 10 s retry of its relay settings.
  EXPECT_FALSE(relay.NextLogin(12s)) << first.Stderr();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();

  AgentProcess second(kAgent, args, env, home.path());
  std::shared_ptr<RelayConn> login = relay.NextLogin(20s);
  ASSERT_TRUE(login) << second.Stderr();
  EXPECT_EQ(login->HelloValue("enroll"), kToken);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
  for (const std::string& out : {ran.err, first.Stderr(), second.Stderr()}) {
    EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  }
}

// relay-config adds an address while the agent's first login waits for the
// relay's reply: the agent then finds settings.json changed, reads it again
// and still drops the token and stores the group, keeping the new address.
TEST(RelayAgent, ALoginAfterRelayConfigDropsTheTokenAndStoresTheGroupOnTheNewSettings) {
  net::TestCa ca = net::TestCa::Root("relay group").value();
  relaytest::FakeRelayOptions relayOptions;
  relayOptions.cas = {ca.cert.Der()};
  relayOptions.members = {kEmail};
  relayOptions.holdLogin = std::make_shared<base::Event>();
  FakeRelay relay(relayOptions);

  TempDir home;
  WriteSettings(home.path(), false);
  const std::string folder = home.path() + "/Library/Application Support/KivRemote/relay";
  const std::string agentString = relay.endpoint().Address() + "#" + relay.endpoint().Pin + "!" + kToken;
  WriteFile(folder + "/settings.json", R"({"Relay": {"Address": ")" + relay.endpoint().Address() + R"(", "Pin": ")" +
                                           relay.endpoint().Pin + R"(", "Enroll": ")" + kToken +
                                           R"(", "Emails": [")" + kEmail + R"("]}})");
  const std::map<std::string, std::string> env = {{"HOME", home.path()}};
  AgentProcess agent(kAgent, {"-port=" + std::to_string(FreePort())}, env, home.path());
  ASSERT_TRUE(relay.WaitHellos(1, 20s)) << agent.Stderr();

  const std::string file = home.path() + "/relay.json";
  WriteFile(file, R"({"relay_agent_string": ")" + agentString + R"(", "add_trusted_emails": ["bob@example.com"]})");
  Ran ran = RunToEnd(kAgent, {"relay-config", file}, env);
  ASSERT_EQ(ran.status, 0) << ran.err;
  relayOptions.holdLogin->Set();

  std::shared_ptr<RelayConn> first = relay.NextLogin(20s);
  ASSERT_TRUE(first) << agent.Stderr();
  EXPECT_EQ(first->HelloValue("enroll"), kToken);
  ASSERT_TRUE(agent.WaitForStderr("[RELAY] group generation 1")) << agent.Stderr();
  const std::string settings = ReadFile(folder + "/settings.json");
  EXPECT_EQ(settings.find(kToken), std::string::npos) << settings;
  EXPECT_NE(settings.find("bob@example.com"), std::string::npos) << settings;
  EXPECT_NE(settings.find(kEmail), std::string::npos) << settings;
  EXPECT_NE(ReadFile(folder + "/relay-cas.json").find(net::Base64Encode(ca.cert.Der())), std::string::npos)
      << agent.Stderr();

  // Serving starts again on the settings read afresh; the next login has
  // nothing to enroll with.
  std::shared_ptr<RelayConn> next = relay.NextLogin(20s);
  ASSERT_TRUE(next) << agent.Stderr();
  EXPECT_EQ(next->HelloValue("enroll"), "");
  EXPECT_EQ(agent.Stderr().find("could not"), std::string::npos) << agent.Stderr();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_NE(ReadFile(folder + "/settings.json").find("bob@example.com"), std::string::npos);
  for (const std::string& out : {ran.err, agent.Stderr()}) EXPECT_EQ(out.find(kToken), std::string::npos) << out;
}

}  // namespace
}  // namespace kiv::testagent
