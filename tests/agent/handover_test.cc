// The hand-over of an agent started by hand from its app bundle, with a
// build of the agent whose launchctl is a recording script.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"

namespace kiv::testagent {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

const std::string kHandoverAgent = KIV_HANDOVER_AGENT_BINARY;

class HandOver : public testing::Test {
 protected:
  void SetUp() override {
    bundled_ = home_.path() + "/Applications/Kiv Remote Agent.app/Contents/MacOS/kiv-remote-agent";
    std::filesystem::create_directories(std::filesystem::path(bundled_).parent_path());
    std::filesystem::create_hard_link(kHandoverAgent, bundled_);
    // An agent that goes on serving stops at its identity folder, so that
    // no test listens on the default port.
    WriteFile(home_.path() + "/Library/Application Support", "not a folder");
  }

  // The map is taken by value and emplace never replaces a key, so a HOME or KIV_SIM the caller
  // passes wins over these defaults. KIV_SIM always names home/sim.json, even in tests that never
  // write that file.
  Ran Run(const std::string& program, const std::vector<std::string>& args,
          std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home_.path());
    env.emplace("KIV_SIM", home_.path() + "/sim.json");
    return RunToEnd(program, args, env);
  }
  // The JSON is put together by hand, so member must be empty or begin with a comma. For example,
  // `, "state": 1` gives {"login_item": {"journal": "<home>/login-items.log", "state": 1}}. The
  // journal path goes in unescaped.
  void ScriptLoginItem(const std::string& member) {
    WriteFile(home_.path() + "/sim.json",
              R"({"login_item": {"journal": ")" + journal() + "\"" + member + "}}");
  }
  // Only a placeholder body is written. The tests that call this expect the bundled agent to try a
  // launchctl kickstart first.
  void WriteLegacyPlist() {
    WriteFile(home_.path() + "/Library/LaunchAgents/net.zav.kivremote.agent.plist", "<plist/>");
  }
  // Tests compare this with "" whenever launchctl must not have been run at all.
  std::string launchctlLog() { return ReadFile(home_.path() + "/launchctl.log"); }
  std::string journal() { return home_.path() + "/login-items.log"; }
  // The exact line the recording launchctl is expected to log. For uid 501 it is "kickstart
  // gui/501/net.zav.kivremote.agent\n".
  std::string kickstart() {
    return "kickstart gui/" + std::to_string(getuid()) + "/net.zav.kivremote.agent\n";
  }

  TempDir home_;
  std::string bundled_;
};

// The legacy plist plus an empty login_item member: the agent hands over through kickstart and
// exits 0 without starting to serve. The empty journal shows the login-item registry was never
// asked.
TEST_F(HandOver, LegacyPlistKickstarted) {
  WriteLegacyPlist();
  ScriptLoginItem("");
  Ran ran = Run(bundled_, {});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(launchctlLog(), kickstart());
  EXPECT_THAT(ran.err, Not(HasSubstr("[AGENT] starting")));
  EXPECT_EQ(ReadFile(journal()), "");
}

// No sim file is written here, and launchctl is made to exit 1. The agent then serves itself and
// never reaches the login-item step.
TEST_F(HandOver, LegacyKickstartFailingBecomesTheAgent) {
  WriteLegacyPlist();
  Ran ran = Run(bundled_, {}, {{"KIV_TEST_LAUNCHCTL_STATUS", "1"}});
  EXPECT_EQ(launchctlLog(), kickstart());
  EXPECT_THAT(ran.err, HasSubstr("[AGENT] starting"));
  EXPECT_THAT(ran.err, Not(HasSubstr("LOGIN ITEM")));
}

// State 1 leads to a registration followed by a kickstart. The exit status stays 0 even though
// launchctl exits 3.
TEST_F(HandOver, EnabledLoginItemKickstartsAndEnds) {
  ScriptLoginItem(R"(, "state": 1)");
  // A failing kickstart after the registration is ignored.
  Ran ran = Run(bundled_, {}, {{"KIV_TEST_LAUNCHCTL_STATUS", "3"}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFile(journal()), "register net.zav.kivremote.agent.plist\n");
  EXPECT_EQ(launchctlLog(), kickstart());
}

TEST_F(HandOver, ApprovalOpensLoginItemsAndNotice) {
  ScriptLoginItem(R"(, "state": 2)");
  Ran ran = Run(bundled_, {});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The notice's paragraph breaks appear in the journal as a literal backslash and n, so the whole
  // notice stays on one journal line.
  EXPECT_EQ(ReadFile(journal()),
            "register net.zav.kivremote.agent.plist\nopen login items\n"
            "activation policy accessory\nactivate\n"
            "notice Allow Kiv Remote Agent | Kiv Remote Agent runs in the background while you are "
            "logged in, so that your Kiv Remote viewers can reach this Mac.\\n\\nIn System "
            "Settings > General > Login Items & Extensions, switch Kiv Remote Agent on under "
            "\"Allow in the Background\". The agent then starts by itself, now and at every login, "
            "and its icon appears in the menu bar.\\n\\nIt then asks for Screen Recording and "
            "Accessibility, so that viewers can see the screen and use the mouse and keyboard.\n");
  // While approval is pending, launchctl is never run.
  EXPECT_EQ(launchctlLog(), "");
}

// Each case still serves after logging its line. Its status 1 comes from SetUp's "Application
// Support" file, which stops the serving agent at its identity folder.
TEST_F(HandOver, OtherStatesAndErrorsAreLoggedAndServe) {
  struct Case {
    std::string member;
    std::string line;
  } cases[] = {
      {R"(, "state": 0)", "[LOGIN ITEM] the agent's LaunchAgent is not registered\n"},
      {R"(, "state": 3)", "[LOGIN ITEM] the agent's LaunchAgent is not in this app\n"},
      {R"(, "state": 7)", "[LOGIN ITEM] the agent's LaunchAgent is unknown\n"},
      {R"(, "error": "Operation not permitted")",
       "[LOGIN ITEM] cannot register the agent: Operation not permitted\n"},
  };
  // The journal is not cleared between cases; only stderr and the status are checked per case.
  for (const Case& c : cases) {
    ScriptLoginItem(c.member);
    Ran ran = Run(bundled_, {});
    EXPECT_THAT(ran.err, HasSubstr(c.line)) << c.member;
    EXPECT_THAT(ran.err, HasSubstr("[AGENT] starting")) << c.member;
    EXPECT_EQ(ran.status, 1) << c.member;
  }
  EXPECT_EQ(launchctlLog(), "");
}

// Four launches that must each skip the hand-over: one with arguments, one started by launchd
// (XPC_SERVICE_NAME set), one from outside the .app, and a login-item subcommand. The legacy plist
// and the sim file are in place for all four.
TEST_F(HandOver, NotForArgumentsLaunchdOrPlainFolders) {
  WriteLegacyPlist();
  ScriptLoginItem("");
  // An invalid flag still ends with the flag error rather than a kickstart, so any argument turns
  // the hand-over off.
  Ran flagged = Run(bundled_, {"-fps=0"});
  EXPECT_EQ(flagged.status, 1);
  EXPECT_THAT(flagged.err, HasSubstr("invalid fps or bitrate"));

  // Under launchd, stderr stays empty and the start line goes to agent.log in the temporary HOME.
  Ran launchd = Run(bundled_, {}, {{"XPC_SERVICE_NAME", "net.zav.kivremote.agent"}});
  EXPECT_EQ(launchd.err, "");
  EXPECT_THAT(ReadFile(home_.path() + "/Library/Logs/KivRemote/agent.log"),
              HasSubstr("[AGENT] starting"));

  Ran plain = Run(kHandoverAgent, {});
  EXPECT_THAT(plain.err, HasSubstr("[AGENT] starting"));

  // The sim's login_item member here has no state or status, and status prints "not registered"
  // for that.
  Ran other = Run(bundled_, {"login-item", "status"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "not registered\n");

  // None of the four runs touched launchctl or the login-item registry.
  EXPECT_EQ(launchctlLog(), "");
  EXPECT_EQ(ReadFile(journal()), "");
}

TEST_F(HandOver, LoginItemCommandFromTheBundle) {
  ScriptLoginItem(R"(, "state": 2)");
  Ran on = Run(bundled_, {"login-item", "on"});
  EXPECT_EQ(on.status, 0);
  EXPECT_EQ(on.out, "waiting for approval in System Settings > General > Login Items\n");
  EXPECT_THAT(ReadFile(journal()), HasSubstr("open login items\n"));
  // Any word other than on, off or status prints the usage line and ends with status 1.
  Ran bad = Run(bundled_, {"login-item", "maybe"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("usage: kiv-remote-agent login-item on|off|status\n"));
}

// Every outcome of the command, by word, place and what the registry does:
// what it prints, the one plain log line of a failure, the exit status and
// what the registry was asked.
TEST_F(HandOver, LoginItemCommandOutcomes) {
  const std::string reg = "register net.zav.kivremote.agent.plist\n";
  const std::string unreg = "unregister net.zav.kivremote.agent.plist\n";
  const std::string waiting = "waiting for approval in System Settings > General > Login Items\n";
  const std::string outside = "login-item works only from the program inside Kiv Remote Agent.app";
  const std::string usage = "usage: kiv-remote-agent login-item on|off|status";
  // A Case holds the word passed after login-item, whether the program is run from the bundle, the
  // sim member, and the expected stdout, stderr text, exit status and registry journal.
  struct Case {
    std::string word;
    bool bundled;
    std::string script;
    std::string out;
    std::string logged;  // the failure's text; empty: nothing on stderr
    int status;
    std::string journal;
  } cases[] = {
      {"on", true, R"(, "status": 1)", "enabled\n", "", 0, ""},
      {"on", true, R"(, "status": 0)", "enabled\n", "", 0, reg},
      {"on", true, R"(, "state": 2)", waiting, "", 0, reg + "open login items\n"},
      {"on", true, R"(, "error": "Operation not permitted")", "", "Operation not permitted", 1, reg},
      {"on", true, R"(, "error": "")", "", "unknown error", 1, reg},
      {"on", true, R"(, "error": "Operation not permitted", "failed_state": 2)", waiting, "", 0,
       reg + "open login items\n"},
      {"off", true, R"(, "status": 0)", "", "", 0, ""},
      {"off", true, R"(, "status": 3)", "", "", 0, ""},
      {"off", true, R"(, "status": 1)", "", "", 0, unreg},
      {"off", true, R"(, "status": 2, "unregister_error": "Operation not permitted")", "",
       "Operation not permitted", 1, unreg},
      {"off", true, R"(, "status": 1, "unregister_error": "")", "", "unknown error", 1, unreg},
      {"status", true, R"(, "status": 7)", "unknown\n", "", 0, ""},
      {"status", true, R"(, "status": 3)", "not in this app\n", "", 0, ""},
      {"status", true, R"(, "status": 2)", waiting, "", 0, ""},
      {"On", true, R"(, "status": 1)", "", usage, 1, ""},
      {"", true, "", "", usage, 1, ""},
      {"status", false, R"(, "status": 1)", "", outside, 1, ""},
      {"bogus", false, "", "", outside, 1, ""},
  };
  // The table fixes the exact expectations. "On" is refused with the usage line, so the word is
  // case-sensitive. An empty error string is reported as "unknown error". A failed register whose
  // failed_state is 2 still counts as waiting. Off with status 0 or 3 asks nothing of the
  // registry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + (c.bundled ? " in the bundle" : " outside") + c.script);
    // The journal is removed first, so each case compares only what its own run asked.
    std::filesystem::remove(journal());
    ScriptLoginItem(c.script);
    Ran ran = Run(c.bundled ? bundled_ : kHandoverAgent, {"login-item", c.word});
    EXPECT_EQ(ran.out, c.out);
    if (c.logged.empty()) {
      EXPECT_EQ(ran.err, "");
    } else {
      // "YYYY/MM/DD HH:MM:SS.ffffff " and the text, without a tag.
      const size_t stamp = 27;
      // Requiring more than the stamp leaves text to compare; a failed ASSERT here ends the whole
      // test, not only this case.
      ASSERT_GT(ran.err.size(), stamp);
      EXPECT_THAT(ran.err.substr(0, stamp),
                  MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "));
      EXPECT_EQ(ran.err.substr(stamp), c.logged + "\n");
    }
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ReadFile(journal()), c.journal);
  }
  // No login-item command, in any case, runs launchctl.
  EXPECT_EQ(launchctlLog(), "");
}

}  // namespace
}  // namespace kiv::testagent
