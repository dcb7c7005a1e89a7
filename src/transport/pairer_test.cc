#include "transport/pairer.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "net/tcp.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;

// The agent's end of a channel over a socket pair, whose buffer takes the
// pairing's answers; the viewer's end is kept open beside it.
struct Channel {
  std::shared_ptr<Peer> peer;
  std::unique_ptr<net::TcpConn> viewer;
};

Channel Open() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  return {std::make_shared<Peer>(std::make_shared<net::TcpConn>(fds[0])), std::make_unique<net::TcpConn>(fds[1])};
}

proto::Hello HelloFor(int n, proto::ChannelRole role) {
  proto::Hello hello;
  hello.SessionID[0] = static_cast<uint8_t>(n >> 8);
  hello.SessionID[1] = static_cast<uint8_t>(n);
  hello.SessionID[2] = 1;
  hello.Role = role;
  hello.Codecs = {proto::Codec::H264};
  return hello;
}

// A partner that arrives as the half-pair timer fires either completes the
// session, which then stays open, or comes after the timer closed it and
// starts a session of its own; it is never paired into a session that the
// timer closes after all. Another task contending for the lock makes the
// two race in every order over the iterations.
TEST(PairerTest, APartnerAtTheHalfPairMarkIsNeverPairedIntoASessionThatThenCloses) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  proto::Hello agent;
  agent.Codecs = {proto::Codec::H264};
  auto p = std::make_shared<pairer>(ctx, agent, 4, false, AIRules{}, clock);
  std::atomic<bool> stop{false};
  std::thread contender([&] {
    while (!stop.load()) (void)p->sessions();
  });
  int paired = 0;
  for (int i = 0; i < 1000; ++i) {
    Channel video = Open();
    Channel control = Open();
    ASSERT_TRUE(p->add(video.peer, HelloFor(i, proto::ChannelRole::Video), 3s, true).ok());
    std::thread timer([&] { clock.Advance(3s); });
    base::Result<std::shared_ptr<Session>> completed =
        p->add(control.peer, HelloFor(i, proto::ChannelRole::Control), 3s, true);
    timer.join();
    ASSERT_TRUE(completed.ok()) << completed.error().Text();
    if (!*completed) continue;
    ++paired;
    EXPECT_FALSE((*completed)->Context.Err()) << "iteration " << i;
    (*completed)->Close();
    p->remove(*completed);
  }
  stop = true;
  contender.join();
  cancel();
  EXPECT_GT(paired, 0);
}

}  // namespace
}  // namespace kiv::transport
