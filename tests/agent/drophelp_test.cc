// The Drophelp edition, built with a made-up relay string whose pin does not
// parse: it needs a person at the Mac, ends with status 1 on the string, and
// never shows the string's group token.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"

namespace kiv::testagent {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

const std::string kDrophelp = KIV_DROPHELP_AGENT_BINARY;
const std::string kToken = KIV_TEST_DROPHELP_TOKEN;

std::string LogOf(const TempDir& home) { return home.path() + "/Library/Logs/KivRemote/drophelp.log"; }

TEST(Drophelp, WithoutAGuiSessionItTellsWhyAndEndsBeforeItsLog) {
  TempDir home;
  Ran ran = RunToEnd(kDrophelp, {}, {{"HOME", home.path()}});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("[DROPHELP] no GUI session; Drophelp needs a person at the Mac\n"));
  EXPECT_EQ(ModeOf(LogOf(home)), 0u);
  EXPECT_THAT(ran.out + ran.err, Not(HasSubstr(kToken)));
}

TEST(Drophelp, ABadBuiltInStringEndsInItsLogWithoutTheToken) {
  TempDir home;
  WriteFile(home.path() + "/sim.json", R"({"gui_session": true})");
  Ran ran = RunToEnd(kDrophelp, {}, {{"HOME", home.path()}, {"KIV_SIM", home.path() + "/sim.json"}});
  EXPECT_EQ(ran.status, 1) << ran.err;
  std::string log = ReadFile(LogOf(home));
  EXPECT_THAT(log, HasSubstr("[DROPHELP] starting build="));
  EXPECT_THAT(log, EndsWith("[DROPHELP] ended: built-in relay string: the relay pin must be sha256: followed by 64 "
                            "hexadecimal characters\n"));
  EXPECT_THAT(log + ran.out + ran.err, Not(HasSubstr(kToken)));
  EXPECT_EQ(ModeOf(LogOf(home)) & 0777, 0600u);
  EXPECT_EQ(ModeOf(home.path() + "/Library/Logs/KivRemote") & 0777, 0700u);
}

}  // namespace
}  // namespace kiv::testagent
