/*
 * Checks the profile publisher end to end over a TLS loopback pair. A screen session's first
 * message must be a schema 2 SystemProfile. Stopping must be repeatable and final. The real
 * collection must go out whole. Shell, still and plaintext sessions must send nothing.
 */
#include "profile/start_profile.h"

#include <gtest/gtest.h>

#include "net/pipe.h"
#include "net/test_certs.h"
#include "proto/profile.h"

namespace kiv::profile {
namespace {

using namespace std::chrono_literals;

struct Channel {
  std::shared_ptr<net::Conn> agent;
  std::shared_ptr<net::Conn> viewer;
};

// TLS 1.3 over loopback TCP, both handshakes done.
Channel TlsOverLoopback() {
  auto pair = net::NewTlsLoopbackPair();
  EXPECT_TRUE(pair.ok()) << pair.error().Text();
  // The failure is already recorded; an empty channel lets the test fail at its own checks.
  if (!pair.ok()) return {};
  return {pair->server, pair->client};
}

proto::Profile Sample() {
  proto::Profile p;
  p.OS = "macOS";
  p.Model = "Mac14,2";
  p.GPUs = {{"Apple M2 (10-core GPU)", ""}};
  return p;
}

TEST(StartProfile, ScreenSessionGetsSchema2OnControlChannel) {
  Channel ch = TlsOverLoopback();
  transport::Session session;
  session.Control = std::make_shared<transport::Peer>(ch.agent);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  session.Context = ctx;
  base::FakeClock clock;
  std::function<void()> stop = StartProfileWith(session, Sample, clock);

  transport::Peer viewer(ch.viewer);
  // The deadline makes a missing profile fail the test instead of hanging it.
  ASSERT_FALSE(ch.viewer->SetReadDeadline(net::After(10s)));
  base::Result<proto::Message> m = viewer.Read();
  ASSERT_TRUE(m.ok()) << m.error().Text();
  const auto* sp = m->As<proto::SystemProfile>();
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->Schema, 2);
  EXPECT_EQ(sp->Profile, Sample());
  stop();
  // A second stop must return at once and do nothing.
  stop();
  const uint64_t written = session.Control->WrittenBytes.load();
  // Sixty seconds passes the 30-second debounce twice, so any send after stop would show in
  // WrittenBytes.
  clock.Advance(60s);
  EXPECT_EQ(session.Control->WrittenBytes.load(), written);
  cancel();
}

// The real collection of this computer reaches the viewer whole.
TEST(StartProfile, ThisComputersProfileGoesOut) {
  Channel ch = TlsOverLoopback();
  transport::Session session;
  session.Control = std::make_shared<transport::Peer>(ch.agent);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  session.Context = ctx;
  // Uses the real clock and collection. ctx is cancelled before stop, so stop then only has to
  // join.
  std::function<void()> stop = StartProfile(session, "9.9-test");
  transport::Peer viewer(ch.viewer);
  ASSERT_FALSE(ch.viewer->SetReadDeadline(net::After(10s)));
  base::Result<proto::Message> m = viewer.Read();
  ASSERT_TRUE(m.ok()) << m.error().Text();
  const auto* sp = m->As<proto::SystemProfile>();
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->Schema, 2);
  EXPECT_EQ(sp->Profile.OS, "macOS");
  EXPECT_EQ(sp->Profile.AgentVersion, "9.9-test");
  EXPECT_FALSE(sp->Profile.Disks.empty());
  cancel();
  stop();
}

TEST(StartProfile, ShellStillAndPlaintextSessionsGetNothing) {
  base::FakeClock clock;
  for (proto::SessionKind kind : {proto::SessionKind::Shell, proto::SessionKind::Still}) {
    Channel ch = TlsOverLoopback();
    transport::Session session;
    session.ClientHello.Kind = kind;
    session.Control = std::make_shared<transport::Peer>(ch.agent);
    // The stop function is called at once, and nothing may have been written even before that.
    StartProfileWith(session, Sample, clock)();
    EXPECT_EQ(session.Control->WrittenBytes.load(), 0u);
  }
  auto [agent, viewer] = net::Pipe();
  transport::Session plain;
  // net::Pipe gives a plain connection, not a TlsConn, so this session is refused for not being
  // TLS.
  plain.Control = std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(agent)));
  StartProfileWith(plain, Sample, clock)();
  EXPECT_EQ(plain.Control->WrittenBytes.load(), 0u);
}

}  // namespace
}  // namespace kiv::profile
