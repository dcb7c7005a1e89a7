// The agent's command line, driven as a user would: the built binary with a
// temporary HOME.
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"

namespace kiv::testagent {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Path of the built agent binary, taken from a macro the build defines; every run in this file
// starts this binary as a separate process.
const std::string kAgent = KIV_AGENT_BINARY;

// Gives each test its own temporary directory as HOME, so the log folders, identity folders and
// sim files the agent touches stay inside it.
class AgentCli : public testing::Test {
 protected:
  // Runs the agent to its exit and returns its status, stdout and stderr; HOME is added with
  // emplace, which leaves a HOME the caller already put in env unchanged.
  Ran Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home_.path());
    return RunToEnd(kAgent, args, env);
  }
  std::string Home() const { return home_.path(); }

 private:
  TempDir home_;
};

// Each refused command line must exit with its status, print nothing on stdout and not start the
// agent: 2 with the usage text for parse errors, 1 for values out of range or failed commands, 0
// for help.
TEST_F(AgentCli, FlagTable) {
  const std::string usageHead = "Usage of kiv-remote-agent:\n  -port int\n";
  const std::string fpsBitrate = "invalid fps or bitrate (see --help)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    // A substring, not the whole stderr, because error lines carry a timestamp prefix (see
    // ErrorsAreLoggedWithTimeAndNoTag).
    std::string stderrHas;
  } cases[] = {
      {{"-h"}, 0, usageHead},
      {{"--help"}, 0, usageHead},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usageHead},
      {{"-port"}, 2, "flag needs an argument: -port\n" + usageHead},
      {{"-fps", "ten"}, 2, "invalid value \"ten\" for flag -fps: parse error\n" + usageHead},
      {{"-input-permission-check", "-port=1"}, 2,
       "flag provided but not defined: -input-permission-check\n"},
      {{"-fps", "0"}, 1, fpsBitrate},
      {{"-fps=241"}, 1, fpsBitrate},
      {{"-bitrate=0"}, 1, fpsBitrate},
      {{"-bitrate", "1000001"}, 1, fpsBitrate},
      {{"-fps=-1", "-port=0"}, 1, fpsBitrate},
      {{"-port=0"}, 1, "invalid TCP port\n"},
      {{"-port", "65536"}, 1, "invalid TCP port\n"},
      {{"-codec", "HEVC"}, 1, "invalid codec: the macOS agent encodes hevc or h264\n"},
      {{"home-join", "group.json"}, 1, "group.json: no such file or directory"},
      {{"relay-config", "relay.json"}, 1, "open relay.json: no such file or directory"},
      {{"login-item", "on"}, 1,
       "login-item works only from the program inside Kiv Remote Agent.app\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Run(c.args);
    // Names the failing case in messages by its argument vector, e.g. { "-fps", "0" }.
    std::string name = testing::PrintToString(c.args);
    EXPECT_EQ(ran.status, c.status) << name << "\n" << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.stderrHas)) << name;
    EXPECT_EQ(ran.out, "") << name;
    // Nothing of the agent starts for a command line it refuses.
    EXPECT_THAT(ran.err, Not(HasSubstr("[AGENT] starting"))) << name;
  }
}

// A single-dash -help also prints usage with exit 0; each expected block is the flag line, then
// the tab-indented help text with its default.
TEST_F(AgentCli, UsageListsEveryFlagWithHelpAndDefaults) {
  Ran ran = Run({"-help"});
  ASSERT_EQ(ran.status, 0);
  for (const char* line :
       {"  -fps int\n    \tMaximum capture rate (1..240) (default 60)\n",
        "  -bitrate int\n    \tTarget bitrate in kbps (1..1000000); High uses it, Medium half, Low "
        "a seventh (default 7000)\n",
        "  -codec string\n    \thevc|h264; default hardware HEVC, then H.264\n",
        "  -debug-no-tls\n    \tDebug measurements only: plaintext on both channels\n",
        "  -permission\n    \tPrint the Screen Recording permission state and main display, then "
        "exit\n"}) {
    EXPECT_THAT(ran.err, HasSubstr(line));
  }
}

// The error line has a date, a time with six fractional digits and then the message, with no
// bracketed tag such as "[AGENT]".
TEST_F(AgentCli, ErrorsAreLoggedWithTimeAndNoTag) {
  Ran ran = Run({"-port=0"});
  ASSERT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, testing::ContainsRegex(
                           "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                           "invalid TCP port\n"));
}

// "-fps 0" alone exits 1 (see FlagTable), so exit 0 here shows -permission answers before the
// values are checked; the 2880x1800 mode is the file's 1440x900 points times scale 2.
TEST_F(AgentCli, PermissionReportComesBeforeTheChecks) {
  WriteFile(Home() + "/sim.json",
            R"({"displays": [{"id": 5, "width": 1440, "height": 900, "scale": 2}]})");
  Ran ran = Run({"-permission", "-fps", "0"}, {{"KIV_SIM", Home() + "/sim.json"}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "screen recording permitted: true\n"
            "main display: {ID:5 Left:0 Top:0 PointsWidth:1440 PointsHeight:900 Scale:2 "
            "ModeWidth:2880 ModeHeight:1800 Rotation:0 RefreshHz:60 Width:2880 Height:1800}\n");
  EXPECT_THAT(ran.err, Not(HasSubstr("[AGENT] starting")));
}

// Both cases exit 1 after the permission line: an empty display list leaves no display line to
// print, and refused screen recording ends the report after its first line.
TEST_F(AgentCli, PermissionReportWithoutDisplayOrPermissionFails) {
  struct Case {
    std::string sim;
    std::string first;
  } cases[] = {
      {R"({"displays": []})", "screen recording permitted: true\n"},
      {R"({"permissions": {"screen_recording": false}})", "screen recording permitted: false\n"},
  };
  for (const Case& c : cases) {
    WriteFile(Home() + "/sim.json", c.sim);
    Ran ran = Run({"-permission"}, {{"KIV_SIM", Home() + "/sim.json"}});
    EXPECT_EQ(ran.status, 1) << c.sim;
    EXPECT_EQ(ran.out, c.first) << c.sim;
    EXPECT_THAT(ran.err, Not(HasSubstr("[AGENT] starting"))) << c.sim;
  }
}

// Without KIV_SIM the probe reports granted; with a sim file it follows the accessibility field,
// exiting 0 either way. It works only as the sole argument (see FlagTable).
TEST_F(AgentCli, InputPermissionProbe) {
  Ran plain = Run({"-input-permission-check"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "granted\n");
  EXPECT_EQ(plain.err, "");
  for (bool granted : {false, true}) {
    WriteFile(Home() + "/sim.json", std::string(R"({"permissions": {"accessibility": )") +
                                        (granted ? "true" : "false") + "}}");
    Ran ran = Run({"-input-permission-check"}, {{"KIV_SIM", Home() + "/sim.json"}});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, granted ? "granted\n" : "missing\n");
  }
}

// The shell path is followed by its argv; with the path alone the leader refuses and exits 127.
TEST_F(AgentCli, ShellSessionLeader) {
  Ran few = Run({"-shell-session-leader", "/bin/sh"});
  EXPECT_EQ(few.status, 127);
  EXPECT_EQ(few.err, "Kiv Remote: invalid shell session\n");
  Ran ran = Run({"-shell-session-leader", "/bin/sh", "sh", "-c", "echo $0 $HOME; exit 5"});
  // The shell's own exit status comes back as the agent's, $0 is the argv[0] given, and HOME
  // passes through.
  EXPECT_EQ(ran.status, 5);
  EXPECT_EQ(ran.out, "sh " + Home() + "\n");
  Ran missing = Run({"-shell-session-leader", "/nonexistent/shell", "shell"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_THAT(missing.err, StartsWith("Kiv Remote: cannot start /nonexistent/shell: "));
  // The message for a shell that cannot start ends in CRLF, not a bare newline.
  EXPECT_THAT(missing.err, EndsWith("\r\n"));
}

TEST_F(AgentCli, CommandWordsNeedExactlyOneOperandAndExactCase) {
  // Not commands: the parser stops at the word and the agent starts; a
  // port flag after the word is ignored, so the agent would listen on its
  // default port. An unusable identity folder stops it early instead.
  WriteFile(Home() + "/Library/Application Support", "not a folder");
  // Wrong case, no operand and two operands; each must reach the agent's start, and no "no such
  // file" shows the command was never run.
  for (std::vector<std::string> args : {std::vector<std::string>{"HOME-JOIN", "x"},
                                        {"home-join"},
                                        {"home-join", "a", "b"}}) {
    Ran ran = Run(args);
    EXPECT_THAT(ran.err, HasSubstr("[AGENT] starting")) << args[0];
    EXPECT_THAT(ran.err, Not(HasSubstr("no such file or directory"))) << args[0];
  }
}

TEST_F(AgentCli, LogFileUnderTheLaunchAgentLabel) {
  // With XPC_SERVICE_NAME equal to the LaunchAgent label, messages go to agent.log here instead of
  // stderr, and the folder and file are made owner-only.
  const std::string folder = Home() + "/Library/Logs/KivRemote";
  const std::string log = folder + "/agent.log";
  std::map<std::string, std::string> launchd = {{"XPC_SERVICE_NAME", "net.zav.kivremote.agent"}};
  Ran first = Run({"-port=0"}, launchd);
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(log), 0600u);
  Ran second = Run({"-fps=0"}, launchd);
  EXPECT_EQ(second.status, 1);
  std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("invalid TCP port\n"));
  EXPECT_THAT(text, HasSubstr("invalid fps or bitrate (see --help)\n"));
  // The first run's message comes before the second's, so the second run appended to the file
  // rather than replacing it.
  EXPECT_LT(text.find("invalid TCP port"), text.find("invalid fps"));

  // Another service name is not the LaunchAgent: the inherited output stays.
  Ran other = Run({"-port=0"}, {{"XPC_SERVICE_NAME", "com.example.other"}});
  EXPECT_THAT(other.err, HasSubstr("invalid TCP port"));
  // The other service name wrote nothing to the file.
  EXPECT_EQ(ReadFile(log), text);
}

// A file where Library/Logs should be keeps the log folder from being made; the error then still
// reaches stderr and the exit status stays 1.
TEST_F(AgentCli, UnusableLogFolderKeepsStandardError) {
  WriteFile(Home() + "/Library/Logs", "not a folder");
  Ran ran = Run({"-port=0"}, {{"XPC_SERVICE_NAME", "net.zav.kivremote.agent"}});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("invalid TCP port"));
}

}  // namespace
}  // namespace kiv::testagent
