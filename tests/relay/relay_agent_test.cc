// The built agent enrolled with the fake relay: it logs in with the group's
// token and drops it, stores the pushed group, serves a relayed viewer whose
// certificate the group issued, and ends that session when a relay admin
// does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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

// ann's viewer certificate, issued by the group's CA.
net::TlsCertificate AnnCertificate(const net::TestCa& ca) {
  net::CertOptions options;
  options.commonName = "ann";
  options.emails = {kEmail};
  options.extKeyUsage = {std::string(net::kOidClientAuth)};
  return ca.Issue(options).value();
}

TEST(RelayAgent, LogsInServesAGroupViewerAndEndsItsSessionForTheRelay) {
  net::TestCa ca = net::TestCa::Root("relay group").value();
  net::TlsCertificate viewerCert = AnnCertificate(ca);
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

// A relayed viewer of this relay with cert: the relay announces it for
// session and joins its two data connections; both channels accepted.
struct Relayed {
  std::unique_ptr<Viewer> video;
  std::unique_ptr<Viewer> control;
};

std::optional<Relayed> ConnectRelayed(FakeRelay& relay, RelayConn& login, const net::TlsCertificate& cert,
                                      const std::string& session) {
  const std::string key = cert.Leaf().PublicKeyFingerprint();
  if (login.SendText(R"({"type":"open","session":")" + session + R"(","viewer":")" + key + R"(","certificate":")" +
                     net::Base64Encode(cert.Leaf().Der()) + R"(","group_id":"group-1"})")) {
    return std::nullopt;
  }
  std::shared_ptr<RelayConn> videoData = relay.NextData(10s);
  std::shared_ptr<RelayConn> controlData = relay.NextData(10s);
  if (!videoData || !controlData) return std::nullopt;
  if (videoData->HelloValue("channel") != "video") std::swap(videoData, controlData);
  testviewer::Options options;
  options.certificate = cert;
  auto video = Viewer::Over(videoData->Join(), options);
  if (!video.ok() || (*video)->Send(ScreenHello(IDOf(1), proto::ChannelRole::Video))) return std::nullopt;
  base::Result<proto::Status> accepted = (*video)->ReadAnswer();
  if (!accepted.ok() || *accepted != proto::Status{0, "Accepted"}) return std::nullopt;
  auto control = Viewer::Over(controlData->Join(), options);
  if (!control.ok() || (*control)->Send(ScreenHello(IDOf(1), proto::ChannelRole::Control))) return std::nullopt;
  base::Result<proto::Status> answer = (*control)->ReadAnswer();
  if (answer.ok() && answer->Code == 3) answer = (*control)->ReadStatus(10s);
  if (!answer.ok() || *answer != proto::Status{0, "Accepted"}) return std::nullopt;
  return Relayed{std::move(*video), std::move(*control)};
}

// Reads one channel on a task of its own, as a viewer that keeps up with the
// stream does, until the first Status or the channel's end. With keepAlive
// it also sends a Ping every second, as a live viewer's control channel
// does, so that the session outlasts the agent's wait for its viewer.
class StatusReader {
 public:
  explicit StatusReader(Viewer& viewer, bool keepAlive = false)
      : viewer_(viewer), keepAlive_(keepAlive), task_([this] { read(); }), pinger_([this] { ping(); }) {}
  StatusReader(const StatusReader&) = delete;
  StatusReader& operator=(const StatusReader&) = delete;
  ~StatusReader() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    stop_.notify_all();
    pinger_.join();
    (void)viewer_.Close();
    task_.join();
  }

  // The Status, once it came within timeout.
  std::optional<proto::Status> Wait(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  void read() {
    for (;;) {
      base::Result<proto::Message> m = viewer_.Read(60s);
      if (!m.ok()) break;
      if (const proto::Status* s = m->As<proto::Status>()) {
        status_.set_value(*s);
        return;
      }
    }
    status_.set_value(std::nullopt);
  }

  void ping() {
    std::unique_lock lock(mu_);
    for (uint64_t id = 1; keepAlive_ && !stop_.wait_for(lock, 1s, [this] { return stopped_; }); ++id) {
      lock.unlock();
      (void)viewer_.Send(proto::Ping{id, 0});
      lock.lock();
    }
  }

  Viewer& viewer_;
  const bool keepAlive_;
  std::promise<std::optional<proto::Status>> status_;
  std::future<std::optional<proto::Status>> result_ = status_.get_future();
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopped_ = false;  // under mu_
  // Last: started when the rest is ready.
  std::thread task_;
  std::thread pinger_;
};

// The next message of the agent on its login connection that contains part.
std::optional<std::string> NextTextWith(RelayConn& login, std::string_view part) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<std::string> text = login.NextText(5s);
    if (!text) return std::nullopt;
    if (text->find(part) != std::string::npos) return text;
  }
  return std::nullopt;
}

// The relay announces the viewer of cert in a new session, and the agent
// denies it.
void ExpectAnnouncementDenied(RelayConn& login, const net::TlsCertificate& cert, const std::string& session,
                              AgentProcess& agent) {
  ASSERT_FALSE(login.SendText(R"({"type":"open","session":")" + session + R"(","viewer":")" +
                              cert.Leaf().PublicKeyFingerprint() + R"(","certificate":")" +
                              net::Base64Encode(cert.Leaf().Der()) + R"(","group_id":"group-1"})"));
  std::optional<std::string> declined = NextTextWith(login, R"("type":"deny")");
  ASSERT_TRUE(declined) << agent.Stderr();
  EXPECT_EQ(*declined, R"({"session":")" + session + R"(","type":"deny"})");
}

// relay-config replaces the trusted list beside a running agent: the session
// of the address it removed ends at once, and the relay's next announcement
// of that viewer is declined, while the relay is told the new list.
TEST(RelayAgent, AnAddressRelayConfigRemovesIsShutOutOfTheRunningAgentAtOnce) {
  const std::string bob = "bob@example.com";
  net::TestCa ca = net::TestCa::Root("relay group").value();
  net::TlsCertificate viewerCert = AnnCertificate(ca);
  relaytest::FakeRelayOptions relayOptions;
  relayOptions.cas = {ca.cert.Der()};
  relayOptions.members = {kEmail, bob};
  FakeRelay relay(relayOptions);

  TempDir home;
  WriteSettings(home.path(), false);
  const std::string folder = home.path() + "/Library/Application Support/KivRemote/relay";
  WriteFile(folder + "/settings.json", R"({"Relay": {"Address": ")" + relay.endpoint().Address() + R"(", "Pin": ")" +
                                           relay.endpoint().Pin + R"(", "Emails": [")" + kEmail + R"(", ")" + bob +
                                           R"("]}})");
  const std::map<std::string, std::string> env = {{"HOME", home.path()}};
  AgentProcess agent(kAgent, {"-port=" + std::to_string(FreePort())}, env, home.path());
  std::shared_ptr<RelayConn> login = relay.NextLogin(20s);
  ASSERT_TRUE(login) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("[RELAY] group generation 1")) << agent.Stderr();
  std::optional<Relayed> ann = ConnectRelayed(relay, *login, viewerCert, kSession);
  ASSERT_TRUE(ann) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("viewer=\"ann@example.com\" address=via 127.0.0.1")) << agent.Stderr();
  StatusReader video(*ann->video);
  StatusReader control(*ann->control, true);

  const std::string file = home.path() + "/relay.json";
  WriteFile(file, R"({"relay_agent_string": ")" + relay.endpoint().Address() + "#" + relay.endpoint().Pin + "!" +
                      kToken + R"(", "trusted_emails": [")" + bob + R"("]})");
  Ran ran = RunToEnd(kAgent, {"relay-config", file}, env);
  ASSERT_EQ(ran.status, 0) << ran.err;

  const proto::Status revoked{2, "This viewer is no longer authorised."};
  EXPECT_EQ(video.Wait(20s), std::optional<proto::Status>(revoked)) << agent.Stderr();
  EXPECT_EQ(control.Wait(20s), std::optional<proto::Status>(revoked)) << agent.Stderr();
  EXPECT_TRUE(agent.WaitForStderr("[RELAY] trusted list now has 1 address(es)")) << agent.Stderr();
  std::optional<std::string> told = NextTextWith(*login, R"("type":"emails")");
  ASSERT_TRUE(told) << agent.Stderr();
  EXPECT_EQ(*told, R"({"trusted_emails":[")" + bob + R"("],"type":"emails"})");

  const std::string again(43, 'T');
  ExpectAnnouncementDenied(*login, viewerCert, again, agent);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  const std::string out = agent.Stderr();
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  // One login throughout: a change of the list alone restarts nothing.
  const std::string loggedIn = "[RELAY] logged in at ";
  EXPECT_EQ(out.find(loggedIn, out.find(loggedIn) + 1), std::string::npos) << out;
}

// How the relay folder goes beside the running agent.
enum class FolderGone { kRemoved, kRenamed };

// Waits until the agent's standard error holds part count times.
bool WaitForLines(const AgentProcess& agent, const std::string& part, size_t count) {
  return Eventually([&] {
    const std::string out = agent.Stderr();
    size_t found = 0;
    for (size_t at = out.find(part); at != std::string::npos; at = out.find(part, at + part.size())) ++found;
    return found >= count;
  });
}

class RelayFolderGoneTest : public ::testing::TestWithParam<FolderGone> {};

// Each wait of these tests spans a restart of serving and a relay-config
// run, which a loaded machine stretches far beyond their usual second.
constexpr auto kLoadedBound = 60s;

// The relay folder removed or renamed beside a running agent, then made anew
// by relay-config: the loss moves serving to what a fresh folder says (the
// local network alone), the new folder is watched, and a relay-config that
// later revokes ann ends her running session at once and declines her next
// one.
TEST_P(RelayFolderGoneTest, RelayConfigIsSeenInTheFolderMadeAnew) {
  const std::string bob = "bob@example.com";
  net::TestCa ca = net::TestCa::Root("relay group").value();
  net::TlsCertificate viewerCert = AnnCertificate(ca);
  relaytest::FakeRelayOptions relayOptions;
  relayOptions.cas = {ca.cert.Der()};
  relayOptions.members = {kEmail, bob};
  FakeRelay relay(relayOptions);

  TempDir home;
  WriteSettings(home.path(), false);
  const std::string folder = home.path() + "/Library/Application Support/KivRemote/relay";
  const std::string agentString = relay.endpoint().Address() + "#" + relay.endpoint().Pin + "!" + kToken;
  WriteFile(folder + "/settings.json", R"({"Relay": {"Address": ")" + relay.endpoint().Address() + R"(", "Pin": ")" +
                                           relay.endpoint().Pin + R"(", "Emails": [")" + kEmail + R"(", ")" + bob +
                                           R"("]}})");
  const std::map<std::string, std::string> env = {{"HOME", home.path()}};
  AgentProcess agent(kAgent, {"-port=" + std::to_string(FreePort())}, env, home.path());
  std::shared_ptr<RelayConn> login = relay.NextLogin(kLoadedBound);
  ASSERT_TRUE(login) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("[RELAY] group generation 1")) << agent.Stderr();
  std::optional<Relayed> before = ConnectRelayed(relay, *login, viewerCert, kSession);
  ASSERT_TRUE(before) << agent.Stderr();
  // Served, not still being admitted, when the folder goes.
  ASSERT_TRUE(agent.WaitForStderr("viewer=\"ann@example.com\" address=via 127.0.0.1")) << agent.Stderr();
  StatusReader beforeVideo(*before->video);
  StatusReader beforeControl(*before->control, true);

  if (GetParam() == FolderGone::kRemoved) {
    std::filesystem::remove_all(folder);
  } else {
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
  }
  std::optional<proto::Status> moved = beforeVideo.Wait(kLoadedBound);
  ASSERT_TRUE(moved) << agent.Stderr();
  EXPECT_EQ(moved->Code, 4);
  EXPECT_NE(moved->Text.find(" changed. Reconnecting"), std::string::npos) << moved->Text;
  EXPECT_EQ(beforeControl.Wait(kLoadedBound), moved) << agent.Stderr();
  EXPECT_TRUE(WaitForLines(agent, "[RELAY] settings.json was removed by another program", 1)) << agent.Stderr();

  const std::string file = home.path() + "/relay.json";
  WriteFile(file, R"({"relay_agent_string": ")" + agentString + R"(", "trusted_emails": [")" + kEmail + R"(", ")" +
                      bob + R"("]})");
  Ran deployed = RunToEnd(kAgent, {"relay-config", file}, env);
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  std::shared_ptr<RelayConn> again = relay.NextLogin(kLoadedBound);
  ASSERT_TRUE(again) << agent.Stderr();
  EXPECT_EQ(again->HelloValue("enroll"), kToken);
  ASSERT_TRUE(WaitForLines(agent, "[RELAY] group generation 1", 2)) << agent.Stderr();
  const std::string second(43, 'T');
  std::optional<Relayed> ann = ConnectRelayed(relay, *again, viewerCert, second);
  ASSERT_TRUE(ann) << agent.Stderr();
  ASSERT_TRUE(WaitForLines(agent, "viewer=\"ann@example.com\" address=via 127.0.0.1", 2)) << agent.Stderr();
  StatusReader video(*ann->video);
  StatusReader control(*ann->control, true);

  WriteFile(file, R"({"relay_agent_string": ")" + agentString + R"(", "trusted_emails": [")" + bob + R"("]})");
  Ran revoked = RunToEnd(kAgent, {"relay-config", file}, env);
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  const proto::Status shutOut{2, "This viewer is no longer authorised."};
  EXPECT_EQ(video.Wait(kLoadedBound), std::optional<proto::Status>(shutOut)) << agent.Stderr();
  EXPECT_EQ(control.Wait(kLoadedBound), std::optional<proto::Status>(shutOut)) << agent.Stderr();

  const std::string third(43, 'U');
  ExpectAnnouncementDenied(*again, viewerCert, third, agent);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  const std::string out = agent.Stderr();
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  EXPECT_EQ(out.find("read at the next start"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Rows, RelayFolderGoneTest, ::testing::Values(FolderGone::kRemoved, FolderGone::kRenamed),
                         [](const ::testing::TestParamInfo<FolderGone>& row) {
                           return row.param == FolderGone::kRemoved ? "Removed" : "Renamed";
                         });

// relay-config sets a relay beside an agent that serves the local network:
// the running agent reads the new settings, restarts serving and logs in
// with the token at once; the next start finds itself enrolled.
TEST(RelayAgent, RelayConfigBesideARunningAgentTakesEffectAtOnce) {
  FakeRelay relay;
  TempDir home;
  WriteSettings(home.path(), false);
  const std::string folder = home.path() + "/Library/Application Support/KivRemote/relay";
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
  std::shared_ptr<RelayConn> login = relay.NextLogin(20s);
  ASSERT_TRUE(login) << first.Stderr();
  EXPECT_EQ(login->HelloValue("enroll"), kToken);
  EXPECT_TRUE(first.WaitForStderr("[RELAY] settings changed by another program; read them again")) << first.Stderr();
  EXPECT_TRUE(Eventually([&] { return ReadFile(folder + "/settings.json").find(kToken) == std::string::npos; }))
      << first.Stderr();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();

  AgentProcess second(kAgent, args, env, home.path());
  std::shared_ptr<RelayConn> again = relay.NextLogin(20s);
  ASSERT_TRUE(again) << second.Stderr();
  EXPECT_EQ(again->HelloValue("enroll"), "");
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
  for (const std::string& out : {ran.err, first.Stderr(), second.Stderr()}) {
    EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  }
}

// relay-config adds an address while the agent's first login waits for the
// relay's reply: the agent finds settings.json changed, reads it again and
// still drops the token and stores the group, keeping the new address.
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

  // The settings in use are those read afresh: the login after a dropped
  // one has nothing to enroll with. On a loaded machine the held login can
  // outlast the agent's wait for its reply, and the relay then queues that
  // abandoned login before the one the agent uses: every login so far goes.
  // Every hello before the drop is such a login, queued once its "ok" went out.
  const size_t logins = relay.Hellos().size();
  first->Close();
  for (size_t n = logins; n > 1; --n) {
    std::shared_ptr<RelayConn> earlier = relay.NextLogin(20s);
    ASSERT_TRUE(earlier) << agent.Stderr();
    earlier->Close();
  }
  std::shared_ptr<RelayConn> next = relay.NextLogin(20s);
  ASSERT_TRUE(next) << agent.Stderr();
  EXPECT_EQ(next->HelloValue("enroll"), "") << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("could not"), std::string::npos) << agent.Stderr();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_NE(ReadFile(folder + "/settings.json").find("bob@example.com"), std::string::npos);
  for (const std::string& out : {ran.err, agent.Stderr()}) EXPECT_EQ(out.find(kToken), std::string::npos) << out;
}

}  // namespace
}  // namespace kiv::testagent
