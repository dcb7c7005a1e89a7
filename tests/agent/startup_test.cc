// Start-up steps of the built agent: the relay-config command and the
// post-it book.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_process.h"

namespace kiv::testagent {
namespace {

using testing::HasSubstr;
using testing::Not;

const std::string kAgent = KIV_AGENT_BINARY;

class Startup : public testing::Test {
 protected:
  // The agent's support folder under the temporary HOME, whose relay settings and post-it file the
  // tests below check; this only builds the path and creates nothing.
  std::string Identity() const { return home_.path() + "/Library/Application Support/KivRemote"; }
  TempDir home_;
};

// Reads the whole file in binary; a missing file gives an empty string, not an error, so a
// settings file that was never written shows up as failed substring expectations.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kPin(64, 'b');
// The upper-case host checks that the stored address is lower-cased, as in
// "relay.example.com:4223" below; the text after '!' must never be echoed.
const std::string kAgentString = "Relay.Example.com:4223#" + kPin + "!enrol-secret";

TEST_F(Startup, RelayConfigAppliesBothFileForms) {
  struct Case {
    std::string name;
    std::string text;
    std::string line;
    std::string emails;
  };
  const Case cases[] = {
      {"relay.json", "{\"relay_agent_string\":\"" + kAgentString + "\",\"trusted_emails\":[\"b@x.org\",\"a@x.org\"]}",
       "[RELAY] relay set from relay.json: relay.example.com:4223, 2 trusted address(es)\n",
       "\"Emails\": [\n      \"a@x.org\",\n      \"b@x.org\"\n    ]"},
      {"setup.cfg", "[kiv-remote]\nrelay_agent_string = " + kAgentString + "\n[users]\nc@x.org\n",
       "[RELAY] relay set from setup.cfg: relay.example.com:4223, 3 trusted address(es)\n",
       "\"Emails\": [\n      \"a@x.org\",\n      \"b@x.org\",\n      \"c@x.org\"\n    ]"},
  };
  for (const auto& c : cases) {
    const std::string file = home_.path() + "/" + c.name;
    WriteFile(file, c.text);
    Ran ran = RunToEnd(kAgent, {"relay-config", file}, {{"HOME", home_.path()}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.line));
    EXPECT_THAT(ran.err, Not(HasSubstr("enrol-secret")));
    const std::string settings = ReadAll(Identity() + "/relay/settings.json");
    EXPECT_THAT(settings, HasSubstr("\"Address\": \"relay.example.com:4223\""));
    EXPECT_THAT(settings, HasSubstr(c.emails)) << settings;
    // The relay folder must be private to its owner.
    EXPECT_EQ(ModeOf(Identity() + "/relay"), 0700u);
  }
}

TEST_F(Startup, RelayConfigRefusesBadFilesAtOnce) {
  const std::string bad = home_.path() + "/bad.json";
  WriteFile(bad, "{\"relay_agent_string\":\"" + kAgentString + "\",\"extra\":1}");
  const std::string fifo = home_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = home_.path() + "/huge.json";
  WriteFile(huge, "{");
  // Extends the file to 100 << 20 = 104857600 bytes, a "{" followed by zeros, which must be
  // refused as invalid instead of being parsed.
  ASSERT_EQ(::truncate(huge.c_str(), 100 << 20), 0);
  struct Case {
    std::string file;
    std::string err;
  };
  const Case cases[] = {
      {bad, "invalid configuration file: expected relay_agent_string and optional trusted_emails or "
            "add_trusted_emails\n"},
      {fifo, "read " + fifo + ": not a regular file\n"},
      {"/dev/zero", "read /dev/zero: not a regular file\n"},
      {huge, "invalid configuration file: expected relay_agent_string and optional trusted_emails or "
             "add_trusted_emails\n"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    Ran ran = RunToEnd(kAgent, {"relay-config", c.file}, {{"HOME", home_.path()}});
    EXPECT_EQ(ran.status, 1) << c.file;
    EXPECT_THAT(ran.err, testing::EndsWith(c.err));
    // The 20-second bound means a fifo with no writer, an endless /dev/zero or a huge file must
    // each be refused without blocking or reading it through.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.file;
  }
  // Checked after all four refusals, so none of them may have created the relay folder.
  EXPECT_EQ(ModeOf(Identity() + "/relay"), 0u) << "a refused file opens no relay settings";
}

TEST_F(Startup, UnreadableIdentityFolderMeansNoPostit) {
  // A plain file where the folder belongs makes opening anything inside it fail with "not a
  // directory".
  WriteFile(Identity(), "not a folder");
  Ran ran = RunToEnd(kAgent, {"-port", std::to_string(FreePort())}, {{"HOME", home_.path()}});
  // The TLS identity cannot be made there either, so the agent ends.
  EXPECT_EQ(ran.status, 1) << ran.err;
  const std::string line =
      "[POSTIT] unreadable, no post-it this launch: open " + Identity() + "/postit.json: not a directory\n";
  EXPECT_THAT(ran.err, HasSubstr(line));
  // The relay mode is opened first, the post-it after it.
  std::size_t relay = ran.err.find("[RELAY] settings unreadable, serving nobody: ");
  ASSERT_NE(relay, std::string::npos) << ran.err;
  EXPECT_LT(relay, ran.err.find(line));
}

TEST_F(Startup, AReadableIdentityFolderIsNoPostitFault) {
  // With a readable folder the agent must reach listening, end with status 0 on SIGTERM within 15
  // seconds, and log no post-it line at all.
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
