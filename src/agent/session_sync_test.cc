/*
 * Tests sessionSync against a real hub in a temporary home folder, with the viewer reading the
 * control channel and the test delivering sync channels itself. SetUp wires the controller with a
 * fake clock and an expect that records each attempt number and hands out a fresh one-slot channel
 * queue. connect pushes the server end of a TLS loopback pair to the newest queue and returns a
 * link on the client end, whose final outgoing statuses land in acks. sendFile pushes one file and
 * waits for its status. The relayed subclass replaces the control channel with a socket that
 * reports itself as relayed and answers AcceptSync as each test says.
 */
#include "agent/session_sync.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/log.h"
#include "kivsync/link.h"
#include "kivsync/test_memory.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "proto/sync.h"
#include "transport/relay_probe.h"
#include "transport/session.h"
#include "viewer/viewer.h"

namespace kiv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session whose control channel the test reads as the viewer, a real hub
// in a temporary home folder, and sync channels the test delivers.
class SessionSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-session-sync-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern then names the created folder.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    session.Control = std::make_shared<transport::Peer>(std::make_shared<net::TcpConn>(fds[0]));
    session.ClientHello.Username = "ann";
    session.ClientHello.Hostname = "laptop";
    testviewer::Options options;
    options.plaintext = true;
    viewer = testviewer::Viewer::Over(std::make_shared<net::TcpConn>(fds[1]), options).value();
    // A cancellable session context lets tests end the session themselves.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    session.Context = ctx;
    endSession = cancel;
    makeHub(home.string());
    sync = std::make_unique<sessionSync>();
    sync->session = &session;
    sync->hub = hub.get();
    sync->clock = &clock;
    // Each attempt replaces channel, so connect always serves the newest attempt.
    sync->expect = [this](const base::Context&, uint64_t attempt) {
      std::lock_guard lock(mu);
      attempts.push_back(attempt);
      channel = std::make_shared<transport::SyncQueue>(1);
      return channel;
    };
  }
  void TearDown() override {
    // The controller goes first, its destructor waiting for the running attempt, then the hub,
    // then the session's context.
    sync.reset();
    hub.reset();
    endSession();
    fs::remove_all(home);
  }
  void makeHub(const std::string& base) {
    hub = std::make_unique<kivsync::Hub>(kivsync::AgentOptions{base, 50ms, {}});
  }

  proto::SyncState state() {
    base::Result<proto::Message> msg = viewer->Read(5s);
    EXPECT_TRUE(msg.ok()) << (msg.ok() ? "" : msg.error().Text());
    const auto* s = msg.ok() ? msg->As<proto::SyncState>() : nullptr;
    EXPECT_TRUE(s);
    // 255 stands for no state read.
    return s ? *s : proto::SyncState{255, ""};
  }
  // Opens the viewer's sync channel for the expected attempt; answers the
  // viewer's link.
  std::shared_ptr<kivsync::Link> connect() {
    base::Result<net::TlsLoopbackPair> pair = net::NewTlsLoopbackPair();
    EXPECT_TRUE(pair.ok());
    std::shared_ptr<transport::SyncQueue> q;
    {
      std::lock_guard lock(mu);
      q = channel;
    }
    // The server end becomes the attempt's channel; the client end carries the viewer's link.
    EXPECT_TRUE(q->TryPush(std::make_shared<transport::Peer>(pair->server)));
    kivsync::LinkConfig cfg;
    cfg.Peer = std::make_shared<transport::Peer>(pair->client);
    cfg.Free = [](uint64_t) {};
    cfg.Progress = [this](const kivsync::Progress& p) {
      // Only final statuses of outgoing pieces count as answers to sendFile.
      if (p.Final && p.Outgoing) (void)acks.TryPush(uint8_t{p.Status});
    };
    return kivsync::StartLink(base::Context::Background(), cfg);
  }
  uint8_t sendFile(kivsync::Link& link, const std::string& name, const std::string& data) {
    EXPECT_TRUE(link.push(name, false, 0, kivsync::testing::OpenText(data)));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 20s);
    base::Result<uint8_t> status = acks.Pop(ctx);
    cancel();
    // 255 when no status came within 20 seconds.
    return status.ok() ? *status : 255;
  }
  // Whether the hub has closed (it has no members).
  bool hubClosed() {
    // Polls on the real clock for up to a minute because the membership is left on another thread.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (hub->free() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return hub->free() == 0;
  }

  fs::path home;
  transport::Session session;
  base::CancelFunc endSession;
  std::unique_ptr<testviewer::Viewer> viewer;
  base::FakeClock clock;
  std::unique_ptr<kivsync::Hub> hub;
  std::unique_ptr<sessionSync> sync;
  std::mutex mu;
  std::vector<uint64_t> attempts;
  std::shared_ptr<transport::SyncQueue> channel;
  base::Queue<uint8_t> acks{16};
};

TEST_F(SessionSyncTest, AFileRoundTripAndTheSessionsEnd) {
  ASSERT_FALSE(sync->open());
  // The accepting state carries the sync folder's path.
  EXPECT_EQ(state(), (proto::SyncState{0, (home / "Kiv Sync").string()}));
  std::shared_ptr<kivsync::Link> link = connect();
  EXPECT_EQ(sendFile(*link, "report.pdf", "pdf bytes"), kivsync::kStatusStored);
  EXPECT_TRUE(fs::exists(home / "Kiv Sync" / "report.pdf"));
  endSession();
  sync->wait();
  // wait returned only after the membership ended.
  EXPECT_FALSE(fs::exists(home / "Kiv Sync" / "report.pdf"));
  EXPECT_EQ(hub->free(), 0u);
  link->Stop();
}

TEST_F(SessionSyncTest, ASecondSyncOpenRestartsUnderTheNewAttempt) {
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 0);
  std::shared_ptr<kivsync::Link> link = connect();
  // The second open cancels attempt 1; its restart state goes out only after Leave, so once it is
  // read the stored file is already gone.
  EXPECT_EQ(sendFile(*link, "a.txt", "from attempt 1"), kivsync::kStatusStored);
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 0);
  EXPECT_FALSE(fs::exists(home / "Kiv Sync" / "a.txt"));
  {
    std::lock_guard lock(mu);
    // The restart ran under the second number, not a reuse of the first.
    EXPECT_EQ(attempts, (std::vector<uint64_t>{1, 2}));
  }
  link->Stop();
  sync->wait();
}

TEST_F(SessionSyncTest, AChannelThatNeverComesEndsTheMembership) {
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 0);
  EXPECT_GT(hub->free(), 0u);
  // Waits until run has registered its timer, then moves the fake clock by the 15-second
  // channelWait so the wait takes its timeout case.
  clock.WaitForTimers(1);
  clock.Advance(15s);
  EXPECT_TRUE(hubClosed());
  // Not restarted by itself; the session goes on and may ask again.
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 0);
  sync->wait();
}

TEST_F(SessionSyncTest, AReopenPendingAtTheEndStartsNothing) {
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 0);
  std::shared_ptr<kivsync::Link> link = connect();
  // This open leaves a reopen pending, which wait drops, so the cancelled attempt starts nothing.
  ASSERT_FALSE(sync->open());
  sync->wait();
  EXPECT_EQ(hub->free(), 0u);
  // Gives a late restart time to show up on the hub.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hub->free(), 0u);
  link->Stop();
}

TEST_F(SessionSyncTest, AFolderPathTooLongForSyncStateIsRefused) {
  std::string base = home.string();
  while (base.size() + std::string("/Kiv Sync").size() <= 520) base += "/" + std::string(60, 'd');
  fs::create_directories(base);
  makeHub(base);
  sync->hub = hub.get();
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state(), (proto::SyncState{6, "The sync folder could not be opened."}));
  // The membership was left before the refusal.
  EXPECT_EQ(hub->free(), 0u);
  // The session goes on: the next request is answered the same way.
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 6);
}

TEST_F(SessionSyncTest, WithoutAHubEveryRequestIsRefused) {
  sync->hub = nullptr;
  for (int i = 0; i < 2; i++) {
    ASSERT_FALSE(sync->open());
    EXPECT_EQ(state(), (proto::SyncState{4, "Kiv Sync is not available on this computer."}));
  }
}

// A control connection that came through the relay; AcceptSync answers as
// the test says.
class RelayedSocket final : public net::Conn, public transport::RelayPeerProbe, public transport::AcceptSyncProbe {
 public:
  using Accept = std::function<base::Error(const base::Context&, uint64_t)>;
  // Passes all I/O to a TcpConn, reports a relay peer and addresses, and answers AcceptSync with
  // the test's function.
  RelayedSocket(int fd, Accept accept) : conn_(fd), accept_(std::move(accept)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_.Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_.Write(data); }
  base::Error Close() override { return conn_.Close(); }
  base::Error SetReadDeadline(net::Deadline d) override { return conn_.SetReadDeadline(d); }
  base::Error SetWriteDeadline(net::Deadline d) override { return conn_.SetWriteDeadline(d); }
  std::string LocalAddr() const override { return "relay"; }
  std::string RemoteAddr() const override { return "via 127.0.0.1"; }
  std::string RelayPeer() const override { return "viewer-key"; }
  base::Error AcceptSync(const base::Context& ctx, uint64_t attempt) override { return accept_(ctx, attempt); }

 private:
  net::TcpConn conn_;
  Accept accept_;
};

class RelayedSessionSyncTest : public SessionSyncTest {
 protected:
  // Puts the session's control channel behind the relay.
  void relayed(RelayedSocket::Accept accept) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    // Replaces the fixture's control channel and viewer with a relayed pair.
    session.Control = std::make_shared<transport::Peer>(std::make_shared<RelayedSocket>(fds[0], std::move(accept)));
    testviewer::Options options;
    options.plaintext = true;
    viewer = testviewer::Viewer::Over(std::make_shared<net::TcpConn>(fds[1]), options).value();
  }
  base::LogCapture log;
};

TEST_F(RelayedSessionSyncTest, AFailedAttachEndsTheMembership) {
  sync->relay = true;
  // The relay fails at once, so run takes its relay-failure case, logs the attach error and leaves
  // the membership.
  relayed([](const base::Context&, uint64_t) { return base::Error("relay: no sync slot"); });
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 0);
  EXPECT_TRUE(log.WaitFor("attach: relay: no sync slot", 5000ms));
  EXPECT_TRUE(hubClosed());
  sync->wait();
}

TEST_F(RelayedSessionSyncTest, EachAttemptAsksTheRelayAndItsChannelServes) {
  sync->relay = true;
  base::Queue<uint64_t> asked{4};
  relayed([&asked](const base::Context& ctx, uint64_t attempt) {
    (void)asked.TryPush(attempt);
    // Blocks until the attempt is cancelled, so nothing reaches relayErr while the channel serves.
    base::Wait(ctx.Done());
    return ctx.Err();
  });
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 0);
  // One real five-second limit covers both pops.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 5s);
  EXPECT_EQ(asked.Pop(ctx).value_or(0), 1u);
  std::shared_ptr<kivsync::Link> link = connect();
  EXPECT_EQ(sendFile(*link, "notes.txt", "relayed"), kivsync::kStatusStored);
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 0);
  // The restarted attempt asks the relay again under its own number.
  EXPECT_EQ(asked.Pop(ctx).value_or(0), 2u);
  cancel();
  link->Stop();
  sync->wait();
}

// The connection is relayed but relay stays false, so no relay task starts.
TEST_F(RelayedSessionSyncTest, WithoutTheRelayFlagTheRelayIsNeverAsked) {
  std::atomic<int> asked = 0;
  relayed([&asked](const base::Context&, uint64_t) {
    ++asked;
    return base::Error();
  });
  ASSERT_FALSE(sync->open());
  EXPECT_EQ(state().Reason, 0);
  std::shared_ptr<kivsync::Link> link = connect();
  EXPECT_EQ(sendFile(*link, "a.txt", "direct"), kivsync::kStatusStored);
  EXPECT_EQ(asked.load(), 0);
  link->Stop();
  sync->wait();
}

}  // namespace
}  // namespace kiv::agent
