/*
 * Tests assistName's fallbacks and cut, sessionSync's refusals in their order, and SetScreen's
 * round trip. The Services fixture gives the session a control channel on one end of a nonblocking
 * Unix socket pair and reads the other end in plaintext as the viewer. Read<T> takes one message
 * within two seconds and fails the test when it is missing or of another type.
 */
#include "agent/session_services.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/log.h"
#include "net/tcp.h"
#include "proto/assist.h"
#include "proto/sync.h"
#include "agent/test_grant.h"
#include "relay/ai_grant.h"
#include "transport/session.h"
#include "viewer/viewer.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

// A session whose control channel is one end of a socket pair; the test
// reads the other end as the viewer.
class Services : public ::testing::Test {
 protected:
  Services() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    session.Control = std::make_shared<transport::Peer>(std::make_shared<net::TcpConn>(fds[0]));
    testviewer::Options options;
    options.plaintext = true;
    viewer = testviewer::Viewer::Over(std::make_shared<net::TcpConn>(fds[1]), options).value();
  }

  template <class T>
  T Read() {
    // Waits at most two seconds, so a state that never goes out fails instead of hanging.
    base::Result<proto::Message> msg = viewer->Read(2s);
    EXPECT_TRUE(msg.ok()) << (msg.ok() ? "" : msg.error().Text());
    const T* record = msg.ok() ? msg->As<T>() : nullptr;
    EXPECT_TRUE(record) << "another message came";
    // A default T on failure lets the test go on with its expectation failures.
    return record ? *record : T{};
  }

  transport::Session session;
  std::unique_ptr<testviewer::Viewer> viewer;
};

TEST(AssistName, FallsBackAndShortens) {
  proto::Hello hello;
  EXPECT_EQ(assistName("", hello), "Helper");
  hello.Hostname = "host";
  EXPECT_EQ(assistName("", hello), "host");
  hello.Username = "user";
  EXPECT_EQ(assistName("", hello), "user");
  EXPECT_EQ(assistName("Ann", hello), "Ann");
  std::string long32;
  // 32 two-byte characters: the limit counts characters, so this name is kept whole and one more
  // character cuts it.
  for (int i = 0; i < 32; i++) long32 += "é";
  EXPECT_EQ(assistName(long32, hello), long32);
  EXPECT_EQ(assistName(long32 + "x", hello), long32 + "…");
  // A name of only blanks counts as empty and falls back to the user name.
  EXPECT_EQ(assistName(" \t", hello), "user") << "a blank name falls back";
  // A blank user name falls back to the host name.
  hello.Username = "  ";
  EXPECT_EQ(assistName("", hello), "host");
  EXPECT_EQ(assistName("  Ann \n", hello), "Ann");
}

TEST_F(Services, SyncRefusalsInTheirOrder) {
  sessionSync sync;
  sync.session = &session;
  bool allowed = false;
  sync.allowed = [&allowed] { return allowed; };
  // Each step satisfies the check before it: first a grant without Sync, then Sync with allowed()
  // false, then allowed with no hub set.
  session.AI = TestGrant(relay::AIGrant::Picture);
  // open returns the error of sending the refusal, none here; the refusal itself is read on the
  // viewer's side.
  ASSERT_FALSE(sync.open());
  EXPECT_EQ(Read<proto::SyncState>(), (proto::SyncState{4, "This AI account does not have Sync access."}));
  session.AI = TestGrant(relay::AIGrant::Picture | relay::AIGrant::Sync);
  ASSERT_FALSE(sync.open());
  EXPECT_EQ(Read<proto::SyncState>(),
            (proto::SyncState{4, "Kiv Sync is not allowed on this computer for this session."}));
  allowed = true;
  ASSERT_FALSE(sync.open());
  EXPECT_EQ(Read<proto::SyncState>(), (proto::SyncState{4, "Kiv Sync is not available on this computer."}));
  // No attempt ran, so wait has nothing to cancel or join.
  sync.wait();  // no attempt ever started
}

TEST(OverlayScreen, SetScreenStores) {
  // A negative MinX is kept as given.
  SetScreen(4, rect{-100, 0, 60, 96}, 2);
  EXPECT_EQ(CurrentScreen(), (overlayScreen{4, rect{-100, 0, 60, 96}, 2}));
}

}  // namespace
}  // namespace kiv::agent
