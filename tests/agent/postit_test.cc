// The shared post-it through the built agent: a viewer sets a text, the
// agent keeps it in postit.json, and after a restart the viewer's first
// post-it state carries it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent_process.h"
#include "proto/hello.h"
#include "proto/postit.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

const std::string kAgent = KIV_AGENT_BINARY;

class Postit : public testing::Test {
 protected:
  void SetUp() override {
    // The second argument to WriteSettings is false here. In serve_test.cc, true leads to viewers
    // being refused and false leads to "do not disturb=false" in the log, so this lets the post-it
    // viewers be admitted.
    WriteSettings(home_.path(), false);
    // The simulated Mac has a single 320x200 display at 30 Hz. StartAgent hands this file to the
    // agent through KIV_SIM.
    WriteFile(home_.path() + "/sim.json",
              "{\"displays\": [{\"id\": 1, \"width\": 320, \"height\": 200, \"refresh_hz\": 30}]}");
  }

  void StartAgent() {
    // A new free port is taken on every start because the test starts a second agent after the
    // first has stopped. A result of 0 means no port was found, so the test stops there.
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    // HOME and the working directory both point at the temporary home. That puts postit.json under
    // home_, where the restarted agent finds it again for as long as this fixture lives.
    agent_ = std::make_unique<AgentProcess>(
        kAgent, std::vector<std::string>{"-port=" + std::to_string(port_), "-fps=30"},
        std::map<std::string, std::string>{{"HOME", home_.path()},
                                           {"KIV_SIM", home_.path() + "/sim.json"}},
        home_.path());
    // Nothing is dialed until the agent logs its listen line, so Open never races the agent's
    // startup.
    ASSERT_TRUE(agent_->WaitForStderr("[LISTEN] ")) << agent_->Stderr();
  }

  void StopAgent() {
    agent_->Signal(SIGTERM);
    // Exit status 0 after SIGTERM is the clean stop that the file checks after StopAgent rely on.
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Stderr();
  }

  std::unique_ptr<Viewer> Open(ChannelRole role) {
    base::Result<std::unique_ptr<Viewer>> viewer =
        Viewer::Dial("127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(viewer.ok()) << viewer.error().Text();
    if (!viewer.ok()) return nullptr;
    // Send yields an error that is empty on success, hence EXPECT_FALSE. Both channels use session
    // ID 5, so the agent pairs them into one session.
    EXPECT_FALSE((*viewer)->Send(ScreenHello(IDOf(5), role)));
    base::Result<proto::Status> answer = (*viewer)->ReadAnswer();
    EXPECT_TRUE(answer.ok()) << answer.error().Text();
    return std::move(*viewer);
  }

  // The next PostitState on control, skipping every other message.
  static std::optional<proto::PostitState> NextState(Viewer& control) {
    // At most 50 messages are skipped, each read waiting up to 5 s. A read error or running out of
    // messages gives nullopt instead of hanging the test.
    for (int i = 0; i < 50; i++) {
      base::Result<proto::Message> m = control.Read(5s);
      if (!m.ok()) return std::nullopt;
      if (const auto* state = m->As<proto::PostitState>()) return *state;
    }
    return std::nullopt;
  }

  std::string PostitFile() const {
    // The agent keeps the post-it here, relative to the HOME it was given.
    return home_.path() + "/Library/Application Support/KivRemote/postit.json";
  }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Postit, ViewersTextOutlivesARestart) {
  StartAgent();
  {
    std::unique_ptr<Viewer> video = Open(ChannelRole::Video);
    std::unique_ptr<Viewer> control = Open(ChannelRole::Control);
    ASSERT_TRUE(video && control);
    // On an empty home the first state is expected at version 0 and writable.
    std::optional<proto::PostitState> first = NextState(*control);
    ASSERT_TRUE(first) << agent_->Stderr();
    EXPECT_EQ(first->Version, 0u);
    EXPECT_TRUE(first->Writable);
    // The first field of the edit is 1, and the loop below waits for a state whose Reply is 1.
    ASSERT_FALSE(control->Send(proto::PostitEdit{1, "set", 0, "call me at 3", false}));
    std::optional<proto::PostitState> answer;
    // States that do not answer the edit may arrive first. Up to three are read, and the loop
    // stops as soon as Reply is 1.
    for (int i = 0; i < 3 && (!answer || answer->Reply != 1); i++) answer = NextState(*control);
    ASSERT_TRUE(answer && answer->Reply == 1) << agent_->Stderr();
    EXPECT_EQ(answer->Error, "");
    EXPECT_EQ(answer->Text, "call me at 3");
  }
  // The file is read only after the agent has exited, so its content is what the agent saved
  // before stopping.
  StopAgent();
  const std::string file = ReadFile(PostitFile());
  // Only the start and end of the file are compared, because the "edited" record between them
  // holds a time that changes from run to run.
  EXPECT_TRUE(file.starts_with("{\"text\":\"call me at 3\",\"version\":1,\"edited\":{\"at\":"))
      << file;
  EXPECT_TRUE(file.ends_with("\"remote\":true},\"pinned\":true,\"shown\":true}")) << file;
  // The mask keeps just the permission bits; 0600 means only the owner may read and write the
  // file.
  EXPECT_EQ(ModeOf(PostitFile()) & 0777, 0600u);

  // The second agent shares the same home, so it must load the saved post-it rather than start
  // empty.
  StartAgent();
  std::unique_ptr<Viewer> video = Open(ChannelRole::Video);
  std::unique_ptr<Viewer> control = Open(ChannelRole::Control);
  ASSERT_TRUE(video && control);
  // The restarted agent's first state must carry the saved text, version 1 and the remote edit
  // mark.
  std::optional<proto::PostitState> first = NextState(*control);
  ASSERT_TRUE(first) << agent_->Stderr();
  EXPECT_EQ(first->Text, "call me at 3");
  EXPECT_EQ(first->Version, 1u);
  EXPECT_TRUE(first->Shown);
  ASSERT_TRUE(first->Edited);
  EXPECT_TRUE(first->Edited->Remote);
  video.reset();
  control.reset();
  StopAgent();
}

}  // namespace
}  // namespace kiv::testagent
