// The least start-up steps of the built agent that later parts fill in: the
// relay-config command and the post-it book.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "agent_process.h"

namespace kiv::testagent {
namespace {

using testing::HasSubstr;
using testing::Not;

const std::string kAgent = KIV_AGENT_BINARY;

class Startup : public testing::Test {
 protected:
  std::string Identity() const { return home_.path() + "/Library/Application Support/KivRemote"; }
  TempDir home_;
};

TEST_F(Startup, RelayConfigSaysItCannotApplyTheFileAndWritesNothing) {
  const std::string file = home_.path() + "/relay.json";
  WriteFile(file, R"({"relay": "relay.example:443#pin!token", "trusted": ["a@example.com"]})");
  Ran ran = RunToEnd(kAgent, {"relay-config", file}, {{"HOME", home_.path()}});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_THAT(ran.err, testing::EndsWith(" relay-config: Relay settings are not part of this agent "
                                         "yet, so " +
                                         file + " was not applied.\n"));
  EXPECT_THAT(ran.err, Not(HasSubstr("[RELAY]")));
  EXPECT_EQ(ModeOf(Identity() + "/relay"), 0u);
}

TEST_F(Startup, UnreadableIdentityFolderMeansNoPostit) {
  WriteFile(Identity(), "not a folder");
  Ran ran = RunToEnd(kAgent, {"-port", std::to_string(FreePort())}, {{"HOME", home_.path()}});
  // The TLS identity cannot be made there either, so the agent ends.
  EXPECT_EQ(ran.status, 1) << ran.err;
  const std::string line =
      "[POSTIT] unreadable, no post-it this launch: open " + Identity() + ": not a directory\n";
  EXPECT_THAT(ran.err, HasSubstr(line));
  // The relay mode is opened first, the post-it after it.
  std::size_t relay = ran.err.find("[RELAY] settings unreadable, serving nobody: ");
  ASSERT_NE(relay, std::string::npos) << ran.err;
  EXPECT_LT(relay, ran.err.find(line));
}

TEST_F(Startup, AReadableIdentityFolderIsNoPostitFault) {
  WriteSettings(home_.path(), false);
  AgentProcess agent(kAgent, {"-port", std::to_string(FreePort())}, {{"HOME", home_.path()}},
                     home_.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(15)), 0);
  EXPECT_THAT(agent.Stderr(), Not(HasSubstr("[POSTIT]")));
}

}  // namespace
}  // namespace kiv::testagent
