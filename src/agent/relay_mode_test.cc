/*
 * Tests the relay mode against a fake relay, a temporary relay folder, loopback TCP and in-memory
 * connections. The fixture opens a macRelay with a 50 ms retry, usually enrolls it at a FakeRelay,
 * and runs one listen cycle at a time: rule picks the listener and server, and a serving thread
 * tracks each session and queues it for NextSession. Tests act through the mode's controls, the
 * relay's login connection or another store on the same folder, then check the reload and Changed
 * signals, the View, the log and the statuses viewers read. A last test drives sessionEnder's
 * deadline with a fake clock.
 */
#include "agent/relay_mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/relay_ends.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "proto/message.h"
#include "relay/ai_grant.h"
#include "relay/endpoint.h"
#include "relay/fake_relay.h"
#include "relay/test_der.h"
#include "relay/viewer_trust.h"
#include "serviceconfig/settings.h"
#include "transport/identity.h"
#include "transport/peer.h"
#include "transport/relay_probe.h"
#include "transport/test_relayed_conn.h"
#include "transport/server.h"
#include "viewer/viewer.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;
using transport::testing::RelayedConn;
using relaytest::FakeRelay;
using relaytest::FakeRelayOptions;
using relaytest::RelayConn;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;
using SessionPtr = std::shared_ptr<transport::Session>;

// The trusted address: the only member GroupOptions lists by default and the email in ann_'s
// certificate.
const std::string kAnn = "ann@example.com";
// Two distinct relay session IDs of 43 characters each; the end tests check that ending one leaves
// the other running.
const std::string kFirstSession = std::string(43, 'S');
const std::string kSecondSession = std::string(43, 'T');

// Checks pred every 10 ms on the steady clock and gives up once the timeout has passed. Pred is
// tested before the deadline, so a pred that turns true at the last moment still counts. With the
// default 10 s that is about 1000 checks.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads the whole file into a string. A file that cannot be opened yields an empty string, so a
// find on it gives npos; the token checks rely on this.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates path and writes text; a write that fails is not reported.
void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// True for any existing entry, a directory included.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Builds the text SetRelay parses: address, '#', pin, '!', enroll token. Without the '!' part it
// is a viewer string, which AViewerStringSetsNothingAndRaisesNothing shows SetRelay refuses.
std::string AgentString(const FakeRelay& relay, const std::string& token = "token-1") {
  relay::Endpoint e = relay.endpoint();
  return e.Address() + "#" + e.Pin + "!" + token;
}

// A certificate for one email with the client-auth usage, issued by ca; certificates from ca_ pass
// the group check and those from foreign_ must not.
net::TlsCertificate Issue(const net::TestCa& ca, const std::string& email) {
  net::CertOptions options;
  options.commonName = "viewer";
  options.emails = {email};
  options.extKeyUsage = {std::string(net::kOidClientAuth)};
  return ca.Issue(options).value();
}

// The DER value of an AI grant for "Helper", working for "Ann Lee".
net::Bytes GrantDer(int64_t rights, const std::string& target) {
  using namespace relay::testder;
  // The target sits alone in a nested sequence. Tests pass rights as AIGrant flags, such as
  // Picture or Picture | LAN, and target as "m:" followed by the fingerprint of agentCert_'s relay
  // identity.
  return Seq({Int(1), Str(std::string(42, 'c') + "A", relay::kTagIA5String), Str(std::string(42, 'r') + "A"),
              Str("Helper"), Str("Ann Lee"), Int(rights), Tlv(relay::kTagSequence, Str(target))});
}

// A listener of in-memory connections: Dial hands one end to Accept.
class PipeListener final : public net::Listener {
 public:
  // Queues the agent end for Accept and hands back the viewer end. The queue holds 8, so a ninth
  // Dial with no Accept in between would block here.
  std::shared_ptr<net::Conn> Dial() {
    auto [agentEnd, viewerEnd] = net::Pipe();
    (void)accepted_.Push(base::Context::Background(), std::move(agentEnd));
    return std::shared_ptr<net::Conn>(std::move(viewerEnd));
  }
  // Blocks until Dial queues a connection. Once Close has closed the queue, Pop fails and Accept
  // reports ErrClosed instead of waiting forever.
  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    auto conn = accepted_.Pop(base::Context::Background());
    if (!conn.ok()) return base::ErrClosed();
    return std::move(*conn);
  }
  base::Error Close() override {
    accepted_.Close();
    return {};
  }
  std::string Addr() const override { return "pipe"; }

 private:
  base::Queue<std::unique_ptr<net::Conn>> accepted_{8};
};

// One end of an in-memory connection that says it came through the relay
// for the announced viewer key, in the relay's session relaySession.
class RelayedPipe final : public net::Conn,
                          public transport::RelayPeerProbe,
                          public transport::RelaySessionProbe {
 public:
  // Every I/O call goes to the wrapped connection; only the probes and the addresses are the
  // wrapper's own.
  RelayedPipe(std::unique_ptr<net::Conn> conn, std::string announced, std::string relaySession)
      : conn_(std::move(conn)), announced_(std::move(announced)), relaySession_(std::move(relaySession)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  base::Error SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return "pipe"; }
  std::string RemoteAddr() const override { return "via 127.0.0.1"; }
  // The key the relay announced for this viewer, which the mode compares against the viewer
  // certificate's key fingerprint.
  std::string RelayPeer() const override { return announced_; }
  // The relay's session ID, the one an end message names to close this session.
  std::string RelaySession() const override { return relaySession_; }

 private:
  std::unique_ptr<net::Conn> conn_;
  std::string announced_;
  std::string relaySession_;
};

// A viewer's two channels of one session.
struct Channels {
  // Both viewers are null when Pair failed, so callers test video before use.
  std::unique_ptr<Viewer> video;
  std::unique_ptr<Viewer> control;
};

// Pairs a session over two connected viewers; the agent asks consent, which
// the test's prompt gives.
Channels Pair(std::unique_ptr<Viewer> video, std::unique_ptr<Viewer> control, uint8_t id) {
  // Hands back empty Channels when either viewer is missing. Order matters: video is accepted at
  // once; control reads an answer with code 3 and then an Accepted status, once the consent the
  // fixture's Authorize grants has come. Only then do both viewers move into the result.
  Channels c;
  if (!video || !control) return c;
  EXPECT_FALSE(video->Send(ScreenHello(IDOf(id), proto::ChannelRole::Video)));
  EXPECT_EQ(video->ReadAnswer().value(), (proto::Status{0, "Accepted"}));
  EXPECT_FALSE(control->Send(ScreenHello(IDOf(id), proto::ChannelRole::Control)));
  EXPECT_EQ(control->ReadAnswer().value().Code, 3);
  EXPECT_EQ(control->ReadStatus().value(), (proto::Status{0, "Accepted"}));
  c.video = std::move(video);
  c.control = std::move(control);
  return c;
}

// One prompt the LAN server's Authorize hook was asked.
struct Prompt {
  proto::Hello hello;
  std::string address;
};

// The relay mode on a temporary relay folder with a 50 ms retry, the fake
// relay, the LAN server with a prompt that allows, and one listen cycle at a
// time served by the real session server whose handler tracks each session.
class RelayModeTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's of pattern and returns it; root_ copies it before pattern goes.
  // folder_ is not created, so opening the mode creates it. agentCert_ serves TLS with
  // ClientAuth::kNone; the relay-mode server built from lanServer_ still refuses a bare LAN
  // connection, as HooksJudge shows. The server admits up to 8 sessions.
  RelayModeTest() {
    char pattern[] = "/tmp/kiv-relay-mode-XXXXXX";
    root_ = ::mkdtemp(pattern);
    folder_ = root_ + "/relay";
    ca_ = net::TestCa::Root("relay group").value();
    foreign_ = net::TestCa::Root("foreign").value();
    ann_ = Issue(ca_, kAnn);
    agentCert_ = net::SelfSigned({}).value();
    lanServer_.TLS = net::TlsServerConfig{agentCert_, {transport::SessionProtocol()}, net::ClientAuth::kNone};
    lanServer_.MaxSessions = 8;
    lanServer_.Hello.Hostname = "mac";
    lanServer_.Hello.Codecs = {proto::Codec::H264};
    lanServer_.Authorize = [this](const base::Context&, const proto::Hello& hello, const std::string& address,
                                  bool) {
      // Every prompt is allowed and recorded for TheConsentPromptNamesTheAIAndNeedsAPrompt.
      std::lock_guard lock(mu_);
      prompts_.push_back({hello, address});
      return base::Error();
    };
  }

  ~RelayModeTest() override {
    // The cycle stops and its thread is joined before mode_ goes, because the mode must outlive
    // every server its rule built and every cycle context it was given.
    StopCycle();
    mode_.reset();
    std::filesystem::remove_all(root_);
  }

  // A fake relay whose group trusts ca_ and lists members; {} gives an empty group.
  FakeRelayOptions GroupOptions(std::vector<std::string> members = {kAnn}) {
    FakeRelayOptions o;
    o.cas = {ca_.cert.Der()};
    o.members = std::move(members);
    return o;
  }

  // The 50 ms retry lets waitRelay see several ticks within a few hundred milliseconds. Without
  // watch, options.watch stays empty and no folder watch runs.
  void Open(bool watch = false) {
    relayOptions options;
    options.retry = 50ms;
    if (watch) options.watch = serviceconfig::WatchSettings;
    // Notices come from the mode's tasks, so they are stored under mu_ and read through Notices.
    options.notice = [this](const std::string& title, const std::string& text) {
      std::lock_guard lock(mu_);
      notices_.push_back(title + ": " + text);
    };
    mode_ = openRelayAt(folder_, options);
  }

  // Opens the mode with relay set and ann trusted.
  void Enroll(FakeRelay& relay, bool watch = false) {
    // An ASSERT here returns from Enroll only; callers that go on check HasFatalFailure, as
    // LoggedIn does. Both edits raise reload, which several tests drain or take afterwards.
    Open(watch);
    ASSERT_FALSE(mode_->SetRelay(AgentString(relay)));
    ASSERT_FALSE(mode_->AddEmail(kAnn));
  }

  // Enrolls at relay with the folder watched and serves a cycle until the
  // login; the change the login itself saved is taken, so that the next
  // reload is another's. The login, or nothing when it failed.
  std::shared_ptr<RelayConn> LoggedIn(FakeRelay& relay, base::LogCapture& log) {
    // StartCycle returns an error, so a true value means the cycle failed. Draining reload after
    // the login consumes the signal the login's own save raised, so a later reload comes from
    // another program's change.
    Enroll(relay, true);
    if (::testing::Test::HasFatalFailure() || StartCycle()) return nullptr;
    std::shared_ptr<RelayConn> login = relay.NextLogin(10s);
    if (!login || !log.WaitFor("[RELAY] logged in at", 10s)) return nullptr;
    while (mode_->reload().TryTake()) {
    }
    return login;
  }

  std::string File(std::string_view name) const { return folder_ + "/" + std::string(name); }

  // Starts a listen cycle and serves it when the rule allows.
  base::Error StartCycle(bool plaintext = false, bool serve = true) {
    // Each call makes a new cancelable cycle context and a TCP listener on a free loopback port. A
    // refused rule returns its error before anything is served. Call StopCycle between cycles:
    // assigning a new thread to a still-joinable serving_ would call std::terminate.
    std::tie(cycleCtx_, cancelCycle_) = base::WithCancel(base::Context::Background());
    lan_ = net::ListenTcp("127.0.0.1:0").value();
    base::Result<macRelay::Rule> rule = mode_->rule(cycleCtx_, *lan_, "mac", "abc-def", plaintext, lanServer_);
    if (!rule.ok()) return rule.error();
    rule_ = std::move(*rule);
    // With serve false the rule's server is kept unserved, so tests can call its hooks directly.
    if (serve) {
      serving_ = std::thread([this] {
        (void)rule_->server.Serve(cycleCtx_, *rule_->listener, [this](const SessionPtr& session) {
          // The handler tracks each session for the whole time it runs. It queues a copy (dropped
          // when 16 are waiting), waits until the session's context ends, then untracks it, so
          // ended sessions leave the mode's list.
          std::function<void()> untrack = mode_->track(session);
          (void)sessions_.TryPush(SessionPtr(session));
          (void)session->Context.WaitDone();
          untrack();
        });
      });
    }
    return {};
  }

  void StopCycle() {
    // Cancelling first makes Serve return, so the join cannot hang. The Rule goes before the LAN
    // listener, since its listener may point at that listener.
    if (cancelCycle_) cancelCycle_();
    if (serving_.joinable()) serving_.join();
    rule_.reset();
    lan_.reset();
  }

  // std::nullopt dials with no client certificate; a failed dial gives nullptr.
  std::unique_ptr<Viewer> DialLAN(std::optional<net::TlsCertificate> cert) {
    testviewer::Options options;
    options.certificate = std::move(cert);
    auto viewer = Viewer::Dial(lan_->Addr(), options);
    return viewer.ok() ? std::move(*viewer) : nullptr;
  }

  // Two connections with the same certificate and session id, paired into one session.
  Channels LANSession(const net::TlsCertificate& cert, uint8_t id) {
    return Pair(DialLAN(cert), DialLAN(cert), id);
  }

  // A session the relay opens for cert under relaySession.
  Channels RelayedSession(FakeRelay& relay, RelayConn& login, const net::TlsCertificate& cert,
                          const std::string& relaySession, uint8_t id) {
    // The key is the fingerprint the open message announces; it must match the certificate for
    // AuthenticatePeer to accept it.
    const std::string key = cert.Leaf().PublicKeyFingerprint();
    // The relay's open message names the relay session, the announced key, the certificate as
    // base64 DER and the group.
    EXPECT_FALSE(login.SendText(R"({"type":"open","session":")" + relaySession + R"(","viewer":")" + key +
                                R"(","certificate":")" + net::Base64Encode(cert.Leaf().Der()) +
                                R"(","group_id":"group-1"})"));
    // Each relayed session brings two data connections from the fake relay, in no fixed order, so
    // they are swapped according to their channel hello.
    std::shared_ptr<RelayConn> video = relay.NextData(5s);
    std::shared_ptr<RelayConn> control = relay.NextData(5s);
    if (!video || !control) return {};
    if (video->HelloValue("channel") != "video") std::swap(video, control);
    testviewer::Options options;
    options.certificate = cert;
    auto v = Viewer::Over(video->Join(), options);
    auto c = Viewer::Over(control->Join(), options);
    if (!v.ok() || !c.ok()) return {};
    // Kept until the fixture goes, so the relayed connections stay open for the rest of the test.
    data_.push_back(video);
    data_.push_back(control);
    return Pair(std::move(*v), std::move(*c), id);
  }

  // Waits at most 5 s for the serving thread's next session; nullptr on timeout.
  SessionPtr NextSession() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 5s);
    auto session = sessions_.Pop(ctx);
    cancel();
    return session.ok() ? *session : nullptr;
  }

  // True once the View line reports a live login, e.g. "<address> · connected · 1 person in its
  // group".
  bool Connected() { return mode_->View().Line.find(" · connected") != std::string::npos; }

  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

  std::string root_;
  std::string folder_;
  // The group's CA, which GroupOptions hands to the fake relay.
  net::TestCa ca_;
  // A CA the group never lists; its certificates must be refused.
  net::TestCa foreign_;
  net::TlsCertificate ann_;
  net::TlsCertificate agentCert_;
  transport::Server lanServer_;
  std::unique_ptr<macRelay> mode_;

  base::Context cycleCtx_;
  base::CancelFunc cancelCycle_;
  std::unique_ptr<net::TcpListener> lan_;
  // Optional, so StopCycle can drop the Rule, and with it the merged listener, before the LAN
  // listener goes.
  std::optional<macRelay::Rule> rule_;
  std::thread serving_;
  // Filled by the serving thread and drained by NextSession.
  base::Queue<SessionPtr> sessions_{16};
  std::vector<std::shared_ptr<RelayConn>> data_;

  // Guards prompts_ and notices_ only; the other fields are used from the test thread.
  std::mutex mu_;
  std::vector<Prompt> prompts_;
  std::vector<std::string> notices_;
};

TEST_F(RelayModeTest, UnreadableSettingsServeNobodyUntilRepaired) {
  // Garbage in settings.json before the mode opens puts it at fault from the start.
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  WriteAll(File(serviceconfig::kSettingsFile), "garbage");
  base::LogCapture log;
  Open();
  EXPECT_EQ(mode_->fault(), kRelayUnreadable);
  EXPECT_TRUE(log.WaitFor("[RELAY] settings unreadable, serving nobody: ", 20s));
  // A refused cycle returns the rule's error; nobody is served, not even on the LAN.
  EXPECT_EQ(StartCycle().Text(), "relay mode is configured but cannot be used");
  // The view reports a relay as configured, with the fault text where the line goes and no trusted
  // emails.
  EXPECT_EQ(mode_->View(), (agentui::RelayView{true, std::string(kRelayUnreadable), {}, std::string(kRelayUnreadable)}));
  // Edits are refused with the fault text while no store is installed.
  EXPECT_EQ(mode_->AddEmail(kAnn).Text(), kRelayUnreadable);
  EXPECT_EQ(mode_->SetRelay("x").Text(), kRelayUnreadable);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 10s);
  // waitRelay runs on its own thread, on a copy of the 10 s context, so the test can repair the
  // file while it waits.
  auto waited = std::async(std::launch::async, [&, c = ctx] { return waitRelay(c, *mode_); });
  // Still waiting after 200 ms, about four retry ticks, because the file stays unreadable.
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  // Valid default settings let the next retry tick install a store, which ends waitRelay with
  // true.
  WriteAll(File(serviceconfig::kSettingsFile), serviceconfig::EncodeSettings(serviceconfig::Settings{}));
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  cancel();
  EXPECT_TRUE(log.WaitFor("[RELAY] settings readable again", 20s));
  EXPECT_EQ(mode_->fault(), "");
  StopCycle();
  // Once repaired with no relay stored, the rule hands back the LAN listener itself and serves no
  // relay.
  ASSERT_FALSE(StartCycle());
  EXPECT_FALSE(rule_->relay);
  EXPECT_EQ(rule_->listener, lan_.get());
}

TEST_F(RelayModeTest, ADeletedSettingsFileIsNotRecreatedByTheRetry) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  WriteAll(File(serviceconfig::kSettingsFile), "{");
  Open();
  // The unreadable file is deleted after the mode opened; a retry needs settings.json present and
  // readable, so it installs nothing.
  ASSERT_EQ(::unlink(File(serviceconfig::kSettingsFile).c_str()), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 400ms);
  // 400 ms is about eight ticks; none installs a store, so waitRelay returns false when the
  // context ends.
  EXPECT_FALSE(waitRelay(ctx, *mode_));
  cancel();
  EXPECT_FALSE(Exists(File(serviceconfig::kSettingsFile)));
  EXPECT_EQ(mode_->fault(), kRelayUnreadable);
}

TEST_F(RelayModeTest, DisconnectingUnreadableSettingsWritesDefaults) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  WriteAll(File(serviceconfig::kSettingsFile), "garbage");
  // An unreadable CA set as well, which RemoveRelay must delete along with resetting the settings.
  WriteAll(File(serviceconfig::kCASetFile), "garbage");
  Open();
  // Drained so that the TryTake after RemoveRelay shows a reload that RemoveRelay itself raised.
  while (mode_->reload().TryTake()) {
  }
  base::LogCapture log;
  ASSERT_FALSE(mode_->RemoveRelay());
  EXPECT_TRUE(log.WaitFor("[RELAY] unreadable relay settings deleted; relay removed", 20s));
  EXPECT_FALSE(Exists(File(serviceconfig::kCASetFile)));
  auto settings = serviceconfig::DecodeSettings(ReadAll(File(serviceconfig::kSettingsFile)));
  ASSERT_TRUE(settings.ok());
  // RemoveRelay wrote fresh defaults at revision 1 with no relay, and the fault is lifted.
  EXPECT_EQ(settings->Revision, 1u);
  EXPECT_FALSE(settings->Relay);
  EXPECT_TRUE(mode_->reload().TryTake());
  EXPECT_EQ(mode_->fault(), "");
  EXPECT_FALSE(mode_->View().Configured);
}

TEST_F(RelayModeTest, PlaintextAndAnUnusableKeyServeNobody) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  // Enroll's edits raised reload.
  EXPECT_TRUE(mode_->reload().TryTake());
  // Plaintext serving with a relay stored is refused, and the fault names the missing TLS.
  EXPECT_EQ(StartCycle(true).Text(), "relay mode is configured but cannot be used");
  EXPECT_EQ(mode_->fault(), kRelayNeedsTLS);
  EXPECT_EQ(mode_->View(), (agentui::RelayView{true, std::string(kRelayNeedsTLS), {kAnn}, std::string(kRelayNeedsTLS)}));
  // Ticks do not lift it; only a reload does.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 300ms);
    // 300 ms of ticks do not clear this fault; waitRelay only returns true on a reload or on a
    // store installed again.
    EXPECT_FALSE(waitRelay(ctx, *mode_));
    cancel();
  }
  StopCycle();
  // A server config without TLS is refused the same way, even though the cycle itself asked for
  // TLS.
  lanServer_.TLS.reset();
  EXPECT_TRUE(StartCycle());
  EXPECT_EQ(mode_->fault(), kRelayNeedsTLS);
  StopCycle();

  base::LogCapture log;
  lanServer_.TLS = net::TlsServerConfig{agentCert_, {transport::SessionProtocol()}, net::ClientAuth::kNone};
  // TLS with an empty private key: the relay client cannot start, so the fault changes to
  // kRelayNotStarted and the log gives the reason.
  lanServer_.TLS->certificate.key = net::PrivateKey();
  EXPECT_TRUE(StartCycle());
  EXPECT_EQ(mode_->fault(), kRelayNotStarted);
  EXPECT_TRUE(log.WaitFor("[RELAY] not started: identity has no usable key", 20s));
}

TEST_F(RelayModeTest, ALoginSendsTheTokenOnceAndStoresTheGroup) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  ASSERT_FALSE(StartCycle());
  EXPECT_TRUE(rule_->relay);
  std::shared_ptr<RelayConn> login = relay.NextLogin(10s);
  ASSERT_TRUE(login);
  // The first login carries the stored enroll token.
  EXPECT_EQ(login->HelloValue("enroll"), "token-1");
  // After the login the token is dropped from settings.json; it is sent only once.
  EXPECT_TRUE(Eventually([&] { return ReadAll(File(serviceconfig::kSettingsFile)).find("token-1") == std::string::npos; }));
  EXPECT_TRUE(Eventually([&] { return Connected(); }));
  // One group member gives "1 person"; TheViewLineFollowsTheRelay covers 0 and 2.
  EXPECT_EQ(mode_->View().Line, relay.endpoint().Address() + " · connected · 1 person in its group");
  // The group the relay pushed is saved to the CA set file under its ID.
  EXPECT_NE(ReadAll(File(serviceconfig::kCASetFile)).find("group-1"), std::string::npos);
}

TEST_F(RelayModeTest, AnOldCycleLoggingInAgainActsForNoOtherRelay) {
  FakeRelay first(GroupOptions());
  FakeRelay second(GroupOptions());
  Enroll(first);
  ASSERT_FALSE(StartCycle());
  std::shared_ptr<RelayConn> login = first.NextLogin(10s);
  ASSERT_TRUE(login);
  // Waits until the first relay's group is saved, so that the SetRelay below has an old group's
  // trust to delete.
  ASSERT_TRUE(Eventually([&] { return Exists(File(serviceconfig::kCASetFile)); }));

  // The relay changes while the old cycle still runs, and its login breaks.
  ASSERT_FALSE(mode_->SetRelay(AgentString(second, "token-2")));
  // Changing the relay deletes the old group's CA set at once.
  EXPECT_FALSE(Exists(File(serviceconfig::kCASetFile)));
  login->Close();
  std::shared_ptr<RelayConn> again = first.NextLogin(10s);
  ASSERT_TRUE(again);
  // The old cycle's agent logs in again without a token and without the trusted addresses.
  EXPECT_EQ(again->HelloValue("enroll"), "");
  EXPECT_EQ(again->hello().find("ann@example.com"), std::string::npos) << again->hello();
  // A group pushed by the old relay must not be saved: its cycle no longer matches the stored
  // relay.
  ASSERT_FALSE(again->SendText(
      R"({"type":"group","group_id":"group-9","generation":7,"cas":[],"members":["zed@example.com"]})"));
  // Gives the old agent time to act wrongly before the folder is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Exists(File(serviceconfig::kCASetFile)));
  EXPECT_NE(ReadAll(File(serviceconfig::kSettingsFile)).find("token-2"), std::string::npos);

  StopCycle();
  // A new cycle logs into the second relay with its unused token.
  ASSERT_FALSE(StartCycle());
  std::shared_ptr<RelayConn> next = second.NextLogin(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->HelloValue("enroll"), "token-2");
}

TEST_F(RelayModeTest, HooksJudgeTheAnnouncedKeyTheGroupAndTheRoute) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  ASSERT_FALSE(StartCycle());
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  const transport::Server& s = rule_->server;

  const net::Certificate cert = ann_.Leaf();
  // A relayed connection that announces a key other than the certificate's.
  transport::PeerIdentity other{std::make_shared<RelayedConn>(std::string(64, 'e')), cert,
                                cert.PublicKeyFingerprint()};
  EXPECT_EQ(s.AuthenticatePeer(base::Context::Background(), other).error().Text(),
            "relayed peer is not the announced key");
  // The AI check refuses this plain viewer certificate too, with its own text.
  EXPECT_EQ(s.AuthenticateAI(base::Context::Background(), other).error().Text(),
            "viewer is not trusted by this computer");
  transport::PeerIdentity announced{std::make_shared<RelayedConn>(cert.PublicKeyFingerprint()), cert,
                                    cert.PublicKeyFingerprint()};
  // A matching announced key admits the certificate's email.
  EXPECT_EQ(s.AuthenticatePeer(base::Context::Background(), announced).value(), kAnn);

  // On the LAN: no certificate fails the handshake, a foreign CA's is not
  // authorised, the group's is let in.
  std::unique_ptr<Viewer> bare = DialLAN(std::nullopt);
  // A viewer without a certificate may fail at any step: dial, send, read, or a close within 2 s.
  EXPECT_TRUE(!bare || !bare->Send(ScreenHello(IDOf(1), proto::ChannelRole::Video)) || !bare->ReadAnswer().ok() ||
              bare->ClosedWithin(2s));
  std::unique_ptr<Viewer> stranger = DialLAN(Issue(foreign_, kAnn));
  ASSERT_TRUE(stranger);
  ASSERT_FALSE(stranger->Send(ScreenHello(IDOf(2), proto::ChannelRole::Video)));
  // The foreign CA's certificate completes TLS but is refused with status 2.
  EXPECT_EQ(stranger->ReadAnswer().value(), (proto::Status{2, "Not authorised."}));
  Channels good = LANSession(ann_, 3);
  ASSERT_TRUE(good.video);
  SessionPtr session = NextSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ViewerEmail, kAnn);
}

TEST_F(RelayModeTest, TheConsentPromptNamesTheAIAndNeedsAPrompt) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  // Unserved cycle: Consent is called directly on a hand-made AI session.
  ASSERT_FALSE(StartCycle(false, false));
  auto session = std::make_shared<transport::Session>();
  auto [video, viewerEnd] = net::Pipe();
  session->Video = std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(video)));
  session->ClientHello.Username = "ignored";
  session->ClientHello.Hostname = "host";
  relay::AIGrant grant;
  grant.Name = "Helper";
  grant.ParentName = "Ann Lee";
  session->AI = std::make_shared<const relay::AIGrant>(grant);
  // Consent calls the LAN server's Authorize through the relay-mode server.
  ASSERT_FALSE(rule_->server.Consent(base::Context::Background(), session));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(prompts_.size(), 1u);
    // The prompt names the grant's AI and its parent, not the hello's Username, blanks the
    // hostname, and takes the address from the video peer.
    EXPECT_EQ(prompts_[0].hello.Username, "Helper (AI) for Ann Lee");
    EXPECT_EQ(prompts_[0].hello.Hostname, "");
    EXPECT_EQ(prompts_[0].address, "pipe");
  }
  StopCycle();
  // A cycle built with no Authorize hook refuses consent for the AI session.
  lanServer_.Authorize = nullptr;
  ASSERT_FALSE(StartCycle(false, false));
  EXPECT_TRUE(rule_->server.Consent(base::Context::Background(), session));
}

TEST_F(RelayModeTest, TheViewLineFollowsTheRelay) {
  Open();
  // With no relay stored the view is unconfigured, with a fixed line and no emails.
  EXPECT_EQ(mode_->View(),
            (agentui::RelayView{false, "Not connected to a relay. This Mac is reached on the local network.", {}, ""}));
  // The mode and its folder go before each case, so every Enroll starts on a new folder.
  mode_.reset();
  std::filesystem::remove_all(folder_);

  FakeRelayOptions silent = GroupOptions();
  silent.challenge = relaytest::Challenge::kSilent;
  FakeRelayOptions refusing = GroupOptions();
  // A relay that refuses the login with status 403.
  refusing.status = 403;
  refusing.reason = "Forbidden";
  struct Case {
    FakeRelayOptions options;
    std::string line;  // after the address
  } cases[] = {
      {GroupOptions(), " · connected · 1 person in its group"},
      {GroupOptions({}), " · connected · 0 people in its group"},
      {GroupOptions({kAnn, "bob@example.com"}), " · connected · 2 people in its group"},
      {silent, " · connecting"},
      {refusing, " · not connected ("},
  };
  for (const Case& c : cases) {
    FakeRelay relay(c.options);
    Enroll(relay);
    ASSERT_FALSE(StartCycle());
    const std::string want = relay.endpoint().Address() + c.line;
    // rfind(want, 0) == 0 checks that the line starts with want.
    EXPECT_TRUE(Eventually([&] { return mode_->View().Line.rfind(want, 0) == 0; }, 10s))
        << mode_->View().Line << " for " << want;
    EXPECT_EQ(mode_->View().Emails, std::vector<std::string>{kAnn});
    StopCycle();
    mode_.reset();
    std::filesystem::remove_all(folder_);
  }
}

TEST_F(RelayModeTest, RemoveEmailTakesTheExactAddressFirst) {
  FakeRelay relay;
  Open();
  ASSERT_FALSE(mode_->SetRelay(AgentString(relay)));
  // Two addresses that differ only in case are both kept.
  ASSERT_FALSE(mode_->AddEmail("Bob@example.com"));
  ASSERT_FALSE(mode_->AddEmail("bob@example.com"));
  // An exact match is removed first, leaving the other spelling.
  ASSERT_FALSE(mode_->RemoveEmail("bob@example.com"));
  EXPECT_EQ(mode_->View().Emails, std::vector<std::string>{"Bob@example.com"});
  // Without an exact match, surrounding spaces and case are ignored, so this removes the remaining
  // entry.
  ASSERT_FALSE(mode_->RemoveEmail("  BOB@EXAMPLE.COM "));
  EXPECT_EQ(mode_->View().Emails, std::vector<std::string>{});
  // Nothing left matches, so the error names the address as not on the list.
  EXPECT_EQ(mode_->RemoveEmail("bob@example.com").Text(), "this address is not on the trusted list");
}

TEST_F(RelayModeTest, AViewerStringSetsNothingAndRaisesNothing) {
  FakeRelay relay;
  Open();
  // Drained so that the final TryTake can show that SetRelay raised nothing.
  while (mode_->Changed().TryTake()) {
  }
  // Address and pin with no token: a viewer string, not an agent string.
  const std::string text = relay.endpoint().Address() + "#" + relay.endpoint().Pin;
  base::LogCapture log;
  base::Error err = mode_->SetRelay(text);
  ASSERT_TRUE(err);
  // The error is the agent-string parser's own, passed on unchanged.
  EXPECT_EQ(err.Text(), relay::ParseAgentString(text).error().Text());
  EXPECT_TRUE(log.WaitFor("[RELAY] relay not set: " + err.Text(), 20s));
  EXPECT_FALSE(mode_->reload().TryTake());
  EXPECT_FALSE(mode_->Changed().TryTake());
  EXPECT_FALSE(mode_->View().Configured);
}

// relay-config beside the running mode: the first edit after it finds the
// file changed, says so once and reads it again; the next edit builds on
// what relay-config wrote.
TEST_F(RelayModeTest, AnEditAfterRelayConfigReadsTheSettingsAgain) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  serviceconfig::Deployment added;
  added.RelayAgentString = AgentString(relay);
  added.KeepEmails = true;
  added.AddEmails = {"bob@example.com"};
  // A second store on the same folder stands for another program writing settings.json.
  std::shared_ptr<serviceconfig::Store> other = serviceconfig::Open(folder_).store;
  ASSERT_TRUE(other);
  // Adds bob and keeps ann, at the revision the other store read.
  ASSERT_TRUE(other->DeployRelay(other->Snapshot().Revision, added).value());
  while (mode_->reload().TryTake() || mode_->Changed().TryTake()) {
  }

  base::LogCapture log;
  // The mode's store is now stale, so this edit fails with ErrStale and carl is not added.
  EXPECT_TRUE(mode_->AddEmail("carl@example.com").Is(serviceconfig::ErrStale()));
  EXPECT_TRUE(log.WaitFor("[RELAY] settings changed by another program; read them again", 1s));
  // The stale edit read the file again and raised both signals, so serving restarts on what the
  // other program wrote.
  EXPECT_TRUE(mode_->reload().TryTake());
  EXPECT_TRUE(mode_->Changed().TryTake());
  EXPECT_EQ(mode_->View().Emails, (std::vector<std::string>{kAnn, "bob@example.com"}));
  // The retried edit builds on the file as read again, so bob stays.
  ASSERT_FALSE(mode_->AddEmail("carl@example.com"));
  ASSERT_FALSE(mode_->RemoveEmail(kAnn));
  // A store opened anew on the folder sees the saved result: ann removed, bob kept, carl added.
  EXPECT_EQ(serviceconfig::Open(folder_).store->RelayConfig().Emails,
            (std::vector<std::string>{"bob@example.com", "carl@example.com"}));
}

TEST_F(RelayModeTest, SettingsAnotherProgramBrokeLeaveTheModeUnreadable) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  // The file is broken behind the mode's back; the mode notices only at its next write.
  WriteAll(File(serviceconfig::kSettingsFile), "{");
  while (mode_->reload().TryTake()) {
  }
  // The write finds the file changed, reads it again, cannot use it, and drops the store.
  EXPECT_TRUE(mode_->SetRelay(AgentString(relay, "token-2")).Is(serviceconfig::ErrStale()));
  EXPECT_EQ(mode_->fault(), kRelayUnreadable);
  EXPECT_EQ(mode_->settingsStore(), nullptr);
  EXPECT_TRUE(mode_->reload().TryTake());
  // The fault holds for the next cycle as well.
  EXPECT_EQ(StartCycle().Text(), "relay mode is configured but cannot be used");
}

// Once the settings are saved, serving moves on even when the old group's
// CA set cannot be deleted; that failure is reported by itself.
TEST_F(RelayModeTest, AnUndeletableOldTrustStillRestartsServing) {
  FakeRelay first(GroupOptions());
  FakeRelay second(GroupOptions());
  Enroll(first);
  // A directory with a file in it at the CA set's path makes deleting the old trust fail.
  ASSERT_EQ(::mkdir(File(serviceconfig::kCASetFile).c_str(), 0700), 0);
  WriteAll(File(serviceconfig::kCASetFile) + "/keep", "x");
  while (mode_->reload().TryTake() || mode_->Changed().TryTake()) {
  }

  base::LogCapture log;
  base::Error err = mode_->SetRelay(AgentString(second));
  ASSERT_TRUE(err);
  // The settings are saved anyway: the error only reports that the old trust was kept.
  EXPECT_EQ(err.Text().rfind("the old group's trust could not be cleared: remove ", 0), 0u) << err.Text();
  EXPECT_TRUE(log.WaitFor("[RELAY] relay set: " + second.endpoint().Address(), 1s));
  EXPECT_TRUE(log.WaitFor("[RELAY] could not clear the old group's trust: remove ", 1s));
  EXPECT_TRUE(mode_->reload().TryTake());
  EXPECT_TRUE(mode_->Changed().TryTake());
  // The new relay is stored, so the view shows it connecting.
  EXPECT_EQ(mode_->View().Line, second.endpoint().Address() + " · connecting");

  err = mode_->RemoveRelay();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("the old group's trust could not be cleared: remove ", 0), 0u) << err.Text();
  EXPECT_TRUE(log.WaitFor("[RELAY] relay removed", 1s));
  EXPECT_TRUE(mode_->reload().TryTake());
  EXPECT_FALSE(mode_->View().Configured);
  // No line may say the relay was not set, since both changes were saved.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("relay not set"), std::string::npos) << line;
}

TEST_F(RelayModeTest, ARelayEndClosesExactlyTheSessionsWithItsID) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  ASSERT_FALSE(StartCycle());
  std::shared_ptr<RelayConn> login = relay.NextLogin(10s);
  ASSERT_TRUE(login);
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  Channels first = RelayedSession(relay, *login, ann_, kFirstSession, 1);
  ASSERT_TRUE(first.video);
  SessionPtr firstSession = NextSession();
  // A second relayed session with another relay session ID and viewer ID 2.
  Channels second = RelayedSession(relay, *login, ann_, kSecondSession, 2);
  ASSERT_TRUE(second.video);
  SessionPtr secondSession = NextSession();
  ASSERT_TRUE(firstSession && secondSession);
  EXPECT_EQ(firstSession->RelaySession(), kFirstSession);

  base::LogCapture log;
  // The relay's end message names only the first session.
  ASSERT_FALSE(login->SendText(R"({"type":"end","session":")" + kFirstSession + R"("})"));
  // Both channels hear the end with status 2 before the connection closes.
  EXPECT_EQ(first.video->ReadStatus().value(), (proto::Status{2, std::string(kEndedByRelayAdmin)}));
  EXPECT_EQ(first.control->ReadStatus().value(), (proto::Status{2, std::string(kEndedByRelayAdmin)}));
  EXPECT_TRUE(first.video->ClosedWithin(5s));
  // The log names the agent's own session ID, not the relay's.
  EXPECT_TRUE(log.WaitFor("[RELAY] ending session 01010101010101010101010101010101: Session ended by relay admin.", 20s));
  ASSERT_TRUE(Eventually([&] { return !Notices().empty(); }));

  // Another session's ID and an empty one end nothing.
  ASSERT_FALSE(login->SendText(R"({"type":"end","session":")" + std::string(43, 'U') + R"("})"));
  // An unknown ID and an empty one must both end nothing.
  ASSERT_FALSE(login->SendText(R"({"type":"end","session":""})"));
  std::this_thread::sleep_for(300ms);
  sessionEnder ender(base::SystemClock());
  // Ending by an empty relay ID matches no session, so the count is 0 and the second session runs
  // on.
  EXPECT_EQ(endRelayed(ender, {secondSession}, ""), 0);
  EXPECT_FALSE(secondSession->Context.Err());
  // Exactly one notice, for the one session that was ended.
  EXPECT_EQ(Notices(), std::vector<std::string>{"Kiv Remote: Session ended by relay admin."});
}

TEST_F(RelayModeTest, TrustChangesEndTheViewersNoLongerAdmitted) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  ASSERT_FALSE(StartCycle());
  std::shared_ptr<RelayConn> login = relay.NextLogin(10s);
  ASSERT_TRUE(login);
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  Channels ann = LANSession(ann_, 1);
  ASSERT_TRUE(ann.video);
  SessionPtr session = NextSession();
  ASSERT_TRUE(session);

  // Adding an address leaves the current viewer admitted.
  ASSERT_FALSE(mode_->AddEmail("bob@example.com"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(session->Context.Err());
  // Removing ann's address ends her LAN session with kNoLongerAuthorised on both channels.
  ASSERT_FALSE(mode_->RemoveEmail(kAnn));
  const proto::Status ended{2, std::string(kNoLongerAuthorised)};
  EXPECT_EQ(ann.video->ReadStatus().value(), ended);
  EXPECT_EQ(ann.control->ReadStatus().value(), ended);
  EXPECT_TRUE(ann.video->ClosedWithin(5s));

  // A group pushed without the member ends its sessions too.
  ASSERT_FALSE(mode_->AddEmail(kAnn));
  Channels again = LANSession(ann_, 2);
  ASSERT_TRUE(again.video);
  ASSERT_TRUE(NextSession());
  // A group pushed at generation 2 without ann drops her from the group, which ends her new
  // session too.
  ASSERT_FALSE(login->SendText(R"({"type":"group","group_id":"group-1","generation":2,"cas":[{"id":"ca-1","certificate":")" +
                               net::Base64Encode(ca_.cert.Der()) + R"("}],"members":["bob@example.com"]})"));
  EXPECT_EQ(again.video->ReadStatus().value(), ended);
  EXPECT_EQ(again.control->ReadStatus().value(), ended);
}

// relay-config beside the running mode, seen through the folder watch: a
// trusted list without ann ends ann's session at once and restarts nothing;
// another relay restarts serving, as an edit that finds the file changed does.
TEST_F(RelayModeTest, RelayConfigBesideTheRunningModeTakesEffectAtOnce) {
  FakeRelay relay(GroupOptions({kAnn, "bob@example.com"}));
  FakeRelay second(GroupOptions());
  Enroll(relay, true);
  // Bob is trusted as well, so the later list with only bob is a change of the trusted list alone.
  ASSERT_FALSE(mode_->AddEmail("bob@example.com"));
  ASSERT_FALSE(StartCycle());
  std::shared_ptr<RelayConn> login = relay.NextLogin(10s);
  ASSERT_TRUE(login);
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  Channels ann = LANSession(ann_, 1);
  ASSERT_TRUE(ann.video);
  ASSERT_TRUE(NextSession());
  while (mode_->reload().TryTake()) {
  }

  base::LogCapture log;
  std::shared_ptr<serviceconfig::Store> other = serviceconfig::Open(folder_).store;
  ASSERT_TRUE(other);
  serviceconfig::Deployment replaced;
  replaced.RelayAgentString = AgentString(relay);
  replaced.TrustedEmails = {"bob@example.com"};
  // Only the trusted list changes, to bob alone: ann's session ends at once.
  ASSERT_TRUE(other->DeployRelay(other->Snapshot().Revision, replaced).value());
  const proto::Status ended{2, std::string(kNoLongerAuthorised)};
  EXPECT_EQ(ann.video->ReadStatus(10s).value_or(proto::Status{}), ended);
  EXPECT_EQ(ann.control->ReadStatus(10s).value_or(proto::Status{}), ended);
  EXPECT_TRUE(log.WaitFor("[RELAY] trusted list now has 1 address(es)", 10s));
  EXPECT_EQ(mode_->View().Emails, std::vector<std::string>{"bob@example.com"});
  // A list change alone does not restart serving.
  EXPECT_FALSE(mode_->reload().TryTake());

  serviceconfig::Deployment moved;
  moved.RelayAgentString = AgentString(second);
  // Another relay deployed by the other program.
  ASSERT_TRUE(other->DeployRelay(other->Snapshot().Revision, moved).value());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 10s);
  // Waits up to 10 s for the watch to raise reload.
  EXPECT_EQ(base::Wait(mode_->reload(), ctx.Done()), 0u) << "no restart for another relay";
  cancel();
  // The mode's store now holds the second relay's address.
  EXPECT_EQ(mode_->settingsStore()->RelayConfig().Address, second.endpoint().Address());
}

// settings.json removed beside the running mode: serving moves to the
// defaults at once and nothing is written back over the folder, which the
// next relay-config fills again.
TEST_F(RelayModeTest, ARemovedSettingsFileIsServedAsTheDefaultsUntilItIsBack) {
  FakeRelay relay(GroupOptions());
  base::LogCapture log;
  ASSERT_TRUE(LoggedIn(relay, log));
  // The file goes behind the running mode; the watch sees it.
  ASSERT_EQ(::unlink(File(serviceconfig::kSettingsFile).c_str()), 0);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 20s);
    // The relay is gone with the file, so serving restarts.
    EXPECT_EQ(base::Wait(mode_->reload(), ctx.Done()), 0u) << "no restart without the relay";
    cancel();
  }
  EXPECT_TRUE(log.WaitFor("[RELAY] settings.json was removed by another program; serving on the default settings", 1s));
  EXPECT_FALSE(mode_->settingsStore()->RelayConfig().Configured);
  // The defaults are served without writing the file back.
  EXPECT_FALSE(Exists(File(serviceconfig::kSettingsFile)));

  std::shared_ptr<serviceconfig::Store> other = serviceconfig::Open(folder_).store;
  ASSERT_TRUE(other);
  serviceconfig::Deployment deployed;
  deployed.RelayAgentString = AgentString(relay);
  deployed.TrustedEmails = {kAnn};
  // Deployed again by another program: the watch reads it and applies it.
  ASSERT_TRUE(other->DeployRelay(other->Snapshot().Revision, deployed).value());
  EXPECT_TRUE(Eventually(
      [&] { return mode_->settingsStore()->RelayConfig().Emails == std::vector<std::string>{kAnn}; }, 20s));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 20s);
  // A relay stored again restarts serving once more.
  EXPECT_EQ(base::Wait(mode_->reload(), ctx.Done()), 0u) << "no restart for the relay deployed again";
  cancel();
}

// A first listen cycle that comes once the destructor has begun starts no
// watch, whose calls would run into what the destructor takes down.
TEST_F(RelayModeTest, NoWatchStartsOnceTheDestructorHasBegun) {
  int started = 0;
  relayOptions options;
  // Counts watch starts and refuses every one; the count must stay 0.
  options.watch = [&started](const std::string&, std::function<void()>, serviceconfig::LostFunc)
      -> base::Result<std::unique_ptr<serviceconfig::SettingsWatch>> {
    ++started;
    return base::Error("test: no watch");
  };
  macRelay* ending = nullptr;
  std::optional<base::Result<macRelay::Rule>> late;
  // Runs in the destructor once no watch may start: it makes the mode's first listen cycle there.
  options.ending = [&] {
    std::tie(cycleCtx_, cancelCycle_) = base::WithCancel(base::Context::Background());
    lan_ = net::ListenTcp("127.0.0.1:0").value();
    // The rule for a late first cycle; late being set shows that the hook ran.
    late = ending->rule(cycleCtx_, *lan_, "mac", "abc-def", false, lanServer_);
  };
  mode_ = openRelayAt(folder_, options);
  ending = mode_.get();
  // The destructor calls ending, which calls rule.
  mode_.reset();
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->ok()) << "the cycle itself is served as ever";
  // No watch start was attempted, not even one that would fail.
  EXPECT_EQ(started, 0);
}

// The folder above the relay folder goes: the settings' loss is served at
// once, and the log says once that relay-config is read at the next start.
TEST_F(RelayModeTest, AWatchThatCannotFollowTheFolderSaysSoOnce) {
  FakeRelay relay(GroupOptions());
  base::LogCapture log;
  ASSERT_TRUE(LoggedIn(relay, log));
  // Removing the whole temporary tree takes the watched folder's parent as well.
  std::filesystem::remove_all(root_);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 20s);
  EXPECT_EQ(base::Wait(mode_->reload(), ctx.Done()), 0u) << "no restart without the relay";
  cancel();
  // The lost settings are served as the defaults.
  EXPECT_FALSE(mode_->settingsStore()->RelayConfig().Configured);
  const std::string once = "relay-config changes are read at the next start";
  EXPECT_TRUE(log.WaitFor(once, 20s));
  StopCycle();
  // Counted after the mode is gone, so no later lines can appear.
  mode_.reset();
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(once) != std::string::npos; }),
            1);
  // The removal is logged once, even though the watch cannot go on.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("[RELAY] settings.json was removed by another program") != std::string::npos;
                          }),
            1);
}

TEST_F(RelayModeTest, AnAISessionSurvivesALoginAndEndsWhenItsAddressGoes) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  ASSERT_FALSE(StartCycle());
  std::shared_ptr<RelayConn> login = relay.NextLogin(10s);
  ASSERT_TRUE(login);
  ASSERT_TRUE(Eventually([&] { return Connected(); }));

  net::CertOptions options;
  options.emails = {kAnn};
  options.extKeyUsage = {std::string(net::kOidClientAuth)};
  options.notBefore = std::chrono::system_clock::now() - 1min;
  // A certificate valid from a minute ago for five minutes, carrying a critical AI grant
  // extension.
  options.notAfter = options.notBefore + 5min;
  const std::string target = "m:" + relay::IdentityOf(agentCert_).value().Fingerprint();
  // The grant allows the picture and the local network, for this Mac's relay identity.
  options.extensions = {{std::string(relay::kAIGrantOID), true,
                         GrantDer(relay::AIGrant::Picture | relay::AIGrant::LAN, target)}};
  net::Certificate cert = ca_.Issue(options).value().Leaf();

  // An AI session on the LAN, its channels read by the test.
  auto session = std::make_shared<transport::Session>();
  auto [video, videoViewer] = net::Pipe();
  auto [control, controlViewer] = net::Pipe();
  // The session is built by hand and tracked directly; the test reads both channels through
  // plaintext viewers.
  session->Video = std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(video)));
  session->Control = std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(control)));
  session->ID = IDOf(9);
  session->ViewerEmail = kAnn;
  session->ViewerCertificate = cert;
  relay::AIGrant grant;
  grant.Name = "Helper";
  session->AI = std::make_shared<const relay::AIGrant>(grant);
  // track registers the session so that re-checks and ends can find it.
  std::function<void()> untrack = mode_->track(session);
  testviewer::Options plain;
  plain.plaintext = true;
  auto videoEnd = Viewer::Over(std::shared_ptr<net::Conn>(std::move(videoViewer)), plain).value();
  auto controlEnd = Viewer::Over(std::shared_ptr<net::Conn>(std::move(controlViewer)), plain).value();

  // Breaking the login makes the agent log in again, after which every session is checked again.
  login->Close();
  std::shared_ptr<RelayConn> again = relay.NextLogin(10s);
  ASSERT_TRUE(again);
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  // No status within 300 ms: the AI session survives the new login.
  EXPECT_FALSE(videoEnd->ReadStatus(300ms).ok());

  // Removing the parent's address ends the AI session.
  ASSERT_FALSE(mode_->RemoveEmail(kAnn));
  EXPECT_EQ(videoEnd->ReadStatus().value(), (proto::Status{2, std::string(kNoLongerAuthorised)}));
  EXPECT_EQ(controlEnd->ReadStatus().value(), (proto::Status{2, std::string(kNoLongerAuthorised)}));
  // Untracked by hand, as the serving handler does when a session ends.
  untrack();
}

// A token stored while a login waits for its reply stays for the next login.
TEST_F(RelayModeTest, ALoginDropsOnlyTheTokenItSent) {
  std::once_flag once;
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  FakeRelayOptions options = GroupOptions();
  // Runs before each reply of the fake relay; call_once stores token-2 only during the first
  // login.
  options.beforeReply = [this, &once, next = AgentString(relay, "token-2")](const std::string&) {
    std::call_once(once, [&] { EXPECT_FALSE(mode_->SetRelay(next)); });
  };
  relay.SetOptions(options);
  base::LogCapture log;
  ASSERT_FALSE(StartCycle());
  std::shared_ptr<RelayConn> login = relay.NextLogin(10s);
  ASSERT_TRUE(login);
  // The first login sends token-1, the token stored when the cycle began.
  EXPECT_EQ(login->HelloValue("enroll"), "token-1");
  ASSERT_TRUE(log.WaitFor("[RELAY] logged in at", 10s));
  // token-2, stored while that login waited, stays in the file after the login drops token-1.
  EXPECT_NE(ReadAll(File(serviceconfig::kSettingsFile)).find("token-2"), std::string::npos);

  login->Close();
  std::shared_ptr<RelayConn> again = relay.NextLogin(10s);
  ASSERT_TRUE(again);
  // The next login enrolls with the kept token-2.
  EXPECT_EQ(again->HelloValue("enroll"), "token-2");
}

// A relayed AI viewer needs no local-network right, also when a new login
// checks every session again. The relay's end of the session afterwards is
// the first word its viewer hears.
TEST_F(RelayModeTest, ARelayedAISessionWithoutTheLANRightSurvivesALogin) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  base::LogCapture log;
  ASSERT_FALSE(StartCycle());
  std::shared_ptr<RelayConn> login = relay.NextLogin(10s);
  ASSERT_TRUE(login);
  ASSERT_TRUE(log.WaitFor("[RELAY] logged in at", 10s));

  net::CertOptions options;
  options.emails = {kAnn};
  options.extKeyUsage = {std::string(net::kOidClientAuth)};
  options.notBefore = std::chrono::system_clock::now() - 1min;
  options.notAfter = options.notBefore + 5min;
  const std::string target = "m:" + relay::IdentityOf(agentCert_).value().Fingerprint();
  // The grant has no LAN right, and this session comes through the relay.
  options.extensions = {{std::string(relay::kAIGrantOID), true, GrantDer(relay::AIGrant::Picture, target)}};
  net::Certificate cert = ca_.Issue(options).value().Leaf();

  auto session = std::make_shared<transport::Session>();
  auto [video, videoViewer] = net::Pipe();
  auto [control, controlViewer] = net::Pipe();
  const std::string key = cert.PublicKeyFingerprint();
  // Both channels report the same announced key and relay session, as a relayed connection would.
  session->Video = std::make_shared<transport::Peer>(
      std::make_shared<RelayedPipe>(std::move(video), key, kFirstSession));
  session->Control = std::make_shared<transport::Peer>(
      std::make_shared<RelayedPipe>(std::move(control), key, kFirstSession));
  session->ID = IDOf(9);
  session->ViewerEmail = kAnn;
  session->ViewerCertificate = cert;
  relay::AIGrant grant;
  grant.Name = "Helper";
  session->AI = std::make_shared<const relay::AIGrant>(grant);
  std::function<void()> untrack = mode_->track(session);
  testviewer::Options plain;
  plain.plaintext = true;
  auto videoEnd = Viewer::Over(std::shared_ptr<net::Conn>(std::move(videoViewer)), plain).value();
  auto controlEnd = Viewer::Over(std::shared_ptr<net::Conn>(std::move(controlViewer)), plain).value();

  // The relay's messages come in order: the end is read after the new
  // login's group was applied and every session checked.
  login->Close();
  std::shared_ptr<RelayConn> again = relay.NextLogin(10s);
  ASSERT_TRUE(again);
  // Sent on the new login; the relay's messages come in order, so this end is read after the
  // re-check.
  ASSERT_FALSE(again->SendText(R"({"type":"end","session":")" + kFirstSession + R"("})"));
  const proto::Status ended{2, std::string(kEndedByRelayAdmin)};
  // The relay's end is the first status, so the re-check ended nothing.
  EXPECT_EQ(videoEnd->ReadStatus().value(), ended);
  EXPECT_EQ(controlEnd->ReadStatus().value(), ended);
  untrack();
}

TEST_F(RelayModeTest, DroppingTheRelayWhileTheMergedListenerAccepts) {
  FakeRelay relay(GroupOptions());
  Enroll(relay);
  ASSERT_FALSE(StartCycle(false, false));
  ASSERT_TRUE(relay.NextLogin(10s));
  // A copy of the merged listener, kept alive by this test after the mode goes.
  std::shared_ptr<net::Listener> merged = rule_->merged;
  // Accept blocks until Close, then fails.
  std::thread accepting([merged] { EXPECT_FALSE(merged->Accept().ok()); });
  std::this_thread::sleep_for(100ms);
  cancelCycle_();
  // The relay mode, its tasks and its Agent go; the accept still waits.
  mode_.reset();
  std::this_thread::sleep_for(100ms);
  // Closing the listener later wakes the blocked Accept without error.
  EXPECT_FALSE(merged->Close());
  accepting.join();
}

// A viewer that stops reading: the end's writes block, and the session is
// closed when 2 s have passed.
TEST(SessionEnderTest, AViewerThatStopsReadingIsClosedAfterTwoSeconds) {
  PipeListener listener;
  transport::Server server;
  server.Hello.Hostname = "mac";
  server.Hello.Codecs = {proto::Codec::H264};
  // Every viewer is allowed; the server runs without TLS on in-memory pipes.
  server.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) { return base::Error(); };
  // Room for one session, the only one this test pairs.
  base::Queue<SessionPtr> sessions(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([&, c = ctx] {
    (void)server.Serve(c, listener, [&](const SessionPtr& session) {
      (void)sessions.TryPush(SessionPtr(session));
      (void)session->Context.WaitDone();
    });
  });
  testviewer::Options plain;
  plain.plaintext = true;
  // Both channels are dialed over the in-memory listener as plaintext viewers.
  Channels viewer = Pair(Viewer::Over(listener.Dial(), plain).value(), Viewer::Over(listener.Dial(), plain).value(), 1);
  ASSERT_TRUE(viewer.video);
  SessionPtr session = sessions.Pop(base::Context::Background()).value();

  base::FakeClock clock;
  {
    // The ender is given the fake clock, so the test controls its deadline.
    sessionEnder ender(clock);
    // The viewer never reads, so the end's status writes block.
    ender.end(session, kNoLongerAuthorised);
    // Real time lets the ender's task reach its wait; the session still runs.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(session->Context.Err());
    // 1 ms short of kEndWait, the session still runs.
    clock.Advance(kEndWait - 1ms);
    EXPECT_FALSE(session->Context.Err());
    // The deadline reached: the ender closes the session.
    clock.Advance(1ms);
    EXPECT_TRUE(Eventually([&] { return static_cast<bool>(session->Context.Err()); }, 2s));
  }
  // Cancelling the server's context lets Serve return, so the join can finish.
  cancel();
  serving.join();
}

}  // namespace
}  // namespace kiv::agent
