/*
 * Tests parseFlags against the Go flag package's forms, stopping rules, integer literals and error
 * texts, and checkFlags against its ranges and the order in which failures are reported.
 */
#include "agent/flags.h"

#include <gtest/gtest.h>

namespace kiv::agent {
namespace {

using Outcome = ParsedFlags::Outcome;

TEST(ParseFlags, GoSyntaxForms) {
  // Mixes one and two hyphens, "=value" and separate values; "--no-clipboard=false" keeps the
  // default value yet still sets noClipboardSet.
  ParsedFlags p = parseFlags({"--port=80", "-fps", "30", "-codec=h264", "-shell", "--no-clipboard=false",
                              "-debug-no-tls=1"});
  ASSERT_EQ(p.outcome, Outcome::Run) << p.message;
  EXPECT_EQ(p.flags.port, 80);
  EXPECT_EQ(p.flags.fps, 30);
  EXPECT_EQ(p.flags.codec, "h264");
  EXPECT_TRUE(p.flags.shell);
  EXPECT_TRUE(p.flags.shellSet);
  EXPECT_FALSE(p.flags.noClipboard);
  EXPECT_TRUE(p.flags.noClipboardSet);
  EXPECT_TRUE(p.flags.debugNoTLS);
  EXPECT_FALSE(p.flags.permission);
}

TEST(ParseFlags, StopsAtFirstNonFlagAndDoubleHyphen) {
  // A switch takes no separate value: "false" is the first non-flag.
  ParsedFlags p = parseFlags({"-shell", "false", "-port", "1"});
  // "false" after "-shell" is not a value but the first non-flag, so "-port 1" is ignored and port
  // keeps 4771.
  ASSERT_EQ(p.outcome, Outcome::Run);
  EXPECT_TRUE(p.flags.shell);
  EXPECT_EQ(p.flags.port, 4771);

  p = parseFlags({"-fps", "10", "--", "-nonsense"});
  ASSERT_EQ(p.outcome, Outcome::Run);
  EXPECT_EQ(p.flags.fps, 10);

  // Neither "home-join" nor "-" starts a flag, so the "-x" after them is never seen and the
  // outcome stays Run.
  p = parseFlags({"home-join", "-x"});
  EXPECT_EQ(p.outcome, Outcome::Run);
  p = parseFlags({"-", "-x"});
  EXPECT_EQ(p.outcome, Outcome::Run);
}

TEST(ParseFlags, GoIntegerLiterals) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"0x10", 16}, {"0o17", 15}, {"017", 15}, {"0b101", 5}, {"1_000", 1000},
               {"-5", -5},   {"+7", 7},    {"0", 0},    {"0X1F", 31}};
  // Traced: "017" is octal 1*8+7 = 15, "0b101" is 5, and "0X1F" accepts an uppercase prefix and
  // digit for 31.
  for (const Case& c : cases) {
    ParsedFlags p = parseFlags({"-port", c.text});
    ASSERT_EQ(p.outcome, Outcome::Run) << c.text << ": " << p.message;
    EXPECT_EQ(p.flags.port, c.want) << c.text;
  }
}

// "08" fails because 8 is no octal digit after the leading zero, "0x" because a prefix needs a
// digit after it, and 9223372036854775808 is 2^63, one past INT64_MAX.
TEST(ParseFlags, ErrorsReadAsGosFlagPackage) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-x"}, Outcome::Invalid, "flag provided but not defined: -x"},
      {{"-port"}, Outcome::Invalid, "flag needs an argument: -port"},
      {{"-port", "abc"}, Outcome::Invalid, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=08"}, Outcome::Invalid, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=1__0"}, Outcome::Invalid, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=_1"}, Outcome::Invalid, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port=0x"}, Outcome::Invalid, "invalid value \"0x\" for flag -port: parse error"},
      {{"-fps=9223372036854775808"}, Outcome::Invalid,
       "invalid value \"9223372036854775808\" for flag -fps: value out of range"},
      {{"-shell=yes"}, Outcome::Invalid, "invalid boolean value \"yes\" for -shell: parse error"},
      {{"---port=1"}, Outcome::Invalid, "bad flag syntax: ---port=1"},
      {{"-=1"}, Outcome::Invalid, "bad flag syntax: -=1"},
      {{"-h"}, Outcome::Help, ""},
      {{"--help"}, Outcome::Help, ""},
      {{"-port", "1", "-help=x"}, Outcome::Help, ""},
      {{"-input-permission-check", "-port=1"}, Outcome::Invalid,
       "flag provided but not defined: -input-permission-check"},
  };
  // Parsing stops at the first problem, so "-input-permission-check" is reported and the "-port=1"
  // after it is never read.
  for (const Case& c : cases) {
    ParsedFlags p = parseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.message, c.message) << c.args[0];
  }
  // The negative end of the range is accepted: 2^63 as a magnitude fits only with a minus sign.
  ParsedFlags smallest = parseFlags({"-fps=-9223372036854775808"});
  ASSERT_EQ(smallest.outcome, Outcome::Run);
  EXPECT_EQ(smallest.flags.fps, INT64_MIN);
}

TEST(CheckFlags, RangesInOrder) {
  auto with = [](auto change) {
    Flags f;
    change(f);
    return checkFlags(f);
  };
  const std::string fpsBitrate = "invalid fps or bitrate (see --help)";
  EXPECT_EQ(with([](Flags&) {}), "");
  // Bounds are inclusive: 0 and 241 fail fps, while 240, 1000000 and 65535 together pass.
  EXPECT_EQ(with([](Flags& f) { f.fps = 0; }), fpsBitrate);
  EXPECT_EQ(with([](Flags& f) { f.fps = 241; }), fpsBitrate);
  EXPECT_EQ(with([](Flags& f) { f.fps = 240; f.bitrate = 1000000; f.port = 65535; }), "");
  EXPECT_EQ(with([](Flags& f) { f.bitrate = 0; }), fpsBitrate);
  EXPECT_EQ(with([](Flags& f) { f.bitrate = 1000001; }), fpsBitrate);
  // With a bad bitrate and a bad port, only the fps/bitrate message appears, since it is checked
  // first.
  EXPECT_EQ(with([](Flags& f) { f.bitrate = -1; f.port = 0; }), fpsBitrate);
  EXPECT_EQ(with([](Flags& f) { f.port = 0; }), "invalid TCP port");
  EXPECT_EQ(with([](Flags& f) { f.port = 65536; f.codec = "x"; }), "invalid TCP port");
  // Codec names are compared case-sensitively.
  EXPECT_EQ(with([](Flags& f) { f.codec = "HEVC"; }),
            "invalid codec: the macOS agent encodes hevc or h264");
  EXPECT_EQ(with([](Flags& f) { f.codec = "hevc"; }), "");
}

}  // namespace
}  // namespace kiv::agent
