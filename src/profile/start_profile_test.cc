#include "profile/start_profile.h"

#include <gtest/gtest.h>

#include <future>

#include "net/pipe.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/tls.h"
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
  net::CertOptions opts;
  opts.commonName = "agent";
  opts.extKeyUsage = {std::string(net::kOidServerAuth)};
  net::TlsServerConfig server{*net::SelfSigned(opts), {"kiv-remote/48"}, net::ClientAuth::kNone};
  net::TlsClientConfig client;
  client.alpn = {"kiv-remote/48"};
  client.verifyPeer = net::PinPublicKey(server.certificate.Leaf().PublicKeyFingerprint());
  auto listener = net::ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(listener.ok());
  auto accepted = std::async(std::launch::async, [&]() -> std::shared_ptr<net::Conn> {
    auto conn = (*listener)->Accept();
    std::shared_ptr<net::TlsConn> tls = net::TlsConn::Server(std::move(*conn), server);
    EXPECT_FALSE(tls->Handshake());
    return tls;
  });
  auto tcp = net::DialTcp("127.0.0.1:" + std::to_string((*listener)->Port()), net::After(5s));
  EXPECT_TRUE(tcp.ok());
  std::shared_ptr<net::TlsConn> viewer = net::TlsConn::Client(std::move(*tcp), client);
  EXPECT_FALSE(viewer->Handshake());
  return {accepted.get(), viewer};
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
  ASSERT_FALSE(ch.viewer->SetReadDeadline(net::After(10s)));
  base::Result<proto::Message> m = viewer.Read();
  ASSERT_TRUE(m.ok()) << m.error().Text();
  const auto* sp = m->As<proto::SystemProfile>();
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->Schema, 2);
  EXPECT_EQ(sp->Profile, Sample());
  stop();
  stop();
  const uint64_t written = session.Control->WrittenBytes.load();
  clock.Advance(60s);
  EXPECT_EQ(session.Control->WrittenBytes.load(), written);
  cancel();
}

TEST(StartProfile, ShellStillAndPlaintextSessionsGetNothing) {
  base::FakeClock clock;
  for (proto::SessionKind kind : {proto::SessionKind::Shell, proto::SessionKind::Still}) {
    Channel ch = TlsOverLoopback();
    transport::Session session;
    session.ClientHello.Kind = kind;
    session.Control = std::make_shared<transport::Peer>(ch.agent);
    StartProfileWith(session, Sample, clock)();
    EXPECT_EQ(session.Control->WrittenBytes.load(), 0u);
  }
  auto [agent, viewer] = net::Pipe();
  transport::Session plain;
  plain.Control = std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(agent)));
  StartProfileWith(plain, Sample, clock)();
  EXPECT_EQ(plain.Control->WrittenBytes.load(), 0u);
}

}  // namespace
}  // namespace kiv::profile
