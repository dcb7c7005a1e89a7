// The serving loop's session handler around a real screen session on the
// real session server: what the menu bar's lines do to the session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/serve.h"
#include "agent/stream_session.h"
#include "agent/test_session.h"
#include "agentui/status.h"
#include "base/clock.h"
#include "base/queue.h"
#include "proto/message.h"
#include "proto/video.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

// The session handler with the menu bar's model; every session is a screen
// session timed by the fixture's fake clock.
class SessionHandler : public testing::StreamFixture {
 protected:
  SessionHandler() {
    config.status = &status;
    run = [this](const std::shared_ptr<transport::Session>& session, const networkConfig& c) {
      handleSession(c, kinds, live, session);
      return base::Error();
    };
  }
  // The session ends before the objects it was registered with.
  ~SessionHandler() override { Stop(); }

  // The token of the menu's Disconnect line of the one viewer, 0 for none.
  uint64_t DisconnectToken() const {
    for (const agentui::MenuItem& item : status.Menu().Items) {
      if (item.Kind == agentui::MenuKind::Disconnect) return item.Token;
    }
    return 0;
  }

  // What each screen session ended with.
  base::Queue<base::Error> screenEnded{4};
  base::FakeClock menuClock;
  agentui::Status status{menuClock, "test"};
  liveSessions live;
  sessionKinds kinds{
      [this](const std::shared_ptr<transport::Session>& session, const networkConfig& c) {
        base::Error err = streamSessionOn(session, c, clock);
        screenEnded.TryPush(base::Error(err));
        return err;
      },
      nullptr, nullptr};
};

TEST_F(SessionHandler, TheMenusDisconnectTellsTheViewerOnBothChannelsAndEndsTheSession) {
  Start();
  Connect();
  // The session runs once its first video configuration is out, and the
  // handler registered it with the menu before.
  ASSERT_TRUE(video->Next<proto::VideoConfig>());
  const uint64_t token = DisconnectToken();
  ASSERT_NE(token, 0u);

  status.Disconnect(token);
  const proto::Status told{2, "Disconnected by the remote user."};
  EXPECT_EQ(video->Next<proto::Status>(), told);
  EXPECT_EQ(control->Next<proto::Status>(), told);
  EXPECT_TRUE(video->EndedWithin(5s));
  EXPECT_TRUE(control->EndedWithin(5s));
  EXPECT_TRUE(Ended()) << "the session did not end";
  // Ended by the close, not by the silence that follows it.
  std::optional<base::Error> err = screenEnded.TryPop();
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), ::testing::HasSubstr("use of closed network connection"));
  EXPECT_FALSE(status.Active()) << "the menu still lists the viewer";
}

}  // namespace
}  // namespace kiv::agent
