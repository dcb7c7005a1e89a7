/*
 * Table tests for the note text rules, note mark-up, note lifetimes and the assist message codecs.
 * Read cases give a message type, payload bytes and the expected error text, with "" meaning
 * success, and are run by ExpectReadCases. Write cases give a value and the error expected from
 * encoding, and are run by ExpectWriteCases.
 */
#include "proto/assist.h"

#include <gtest/gtest.h>

#include "proto/frame.h"
#include "proto/test_bytes.h"
#include "proto/test_cases.h"

namespace kiv::proto {
namespace {

using testing::ExpectReadCases;
using testing::ExpectWriteCases;
using testing::Hex;
using testing::ReadCase;
using testing::WriteCase;
using std::chrono::milliseconds;

std::string Repeat(size_t n, std::string_view s) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(BubbleTextTest, Rules) {
  struct Case {
    std::string text;
    bool valid;
  };
  // 120 two-byte runes pass (240 bytes); 121 ASCII runes fail only the rune cap; 117 three-byte
  // runes plus "abc" reach exactly 120 runes.
  const Case cases[] = {
      {"", true},
      {Repeat(120, "\xC3\xA9"), true},
      {Repeat(121, "a"), false},
      {"one\ntwo", true},
      {"one\ntwo\nthree", false},
      {"tab\there", false},
      {"bad \xEF\xBF\xBD", false},
      {"c1 \xC2\x85", false},
      {"del \x7F", false},
      {Repeat(160, "\xE2\x82\xAC"), false},  // 480 bytes but 160 characters
      {Repeat(117, "\xE2\x82\xAC") + "abc", true},  // 354 bytes, 120 characters
      {Repeat(481, "a").substr(0, 481), false},
      {"bad \xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidBubbleText(c.text), c.valid) << c.text;
  // 120 four-byte runes reach both caps at once; one more character breaks both.
  EXPECT_TRUE(ValidBubbleText(Repeat(120, "\xF0\x9F\x98\x80")));  // 480 bytes
  EXPECT_FALSE(ValidBubbleText(Repeat(120, "\xF0\x9F\x98\x80") + "a"));
}

TEST(BubbleTextTest, MarkUp) {
  EXPECT_EQ(ClipboardValue("code #1234 now"), "1234");
  // The '#' follows a letter, not white space, so it does not count.
  EXPECT_EQ(ClipboardValue("a#12"), "");
  EXPECT_EQ(ClipboardValue("#x"), "x");
  EXPECT_EQ(ClipboardValue("# x"), "");
  EXPECT_EQ(ClipboardValue("x #"), "");
  // Multi-byte white space also ends the token and opens the next one.
  EXPECT_EQ(ClipboardValue("no\xE3\x80\x80#wide\xE3\x80\x80sp"), "wide");
  struct Case {
    std::string in;
    int side;
    std::string text;
    std::string value;
  };
  // In "x#ab #ab" the value comes from the second '#', but the first "#ab" is the one replaced. In
  // "< \t#v" the tab survives and is the white space before '#'.
  const Case cases[] = {
      {">  copy #abc", 1, "copy abc", "abc"},
      {"<", -1, "", ""},
      {"no mark", 0, "no mark", ""},
      {"x#ab #ab", 0, "xab #ab", "ab"},
      {"< \t#v", -1, "\tv", "v"},
      {"<#v", -1, "v", "v"},
  };
  for (const auto& c : cases) {
    const ParsedBubble p = ParseBubble(c.in);
    EXPECT_EQ(p.side, c.side) << c.in;
    EXPECT_EQ(p.text, c.text) << c.in;
    EXPECT_EQ(p.value, c.value) << c.in;
  }
  // The empty text gets 6000 raised to 8000; 21 runes give 6000 + 2100 = 8100.
  EXPECT_EQ(BubbleLife(""), milliseconds(8000));
  EXPECT_EQ(BubbleLife(Repeat(20, "a")), milliseconds(8000));
  EXPECT_EQ(BubbleLife(Repeat(21, "\xC3\xA9")), milliseconds(8100));
  EXPECT_EQ(BubbleLife(Repeat(50, "a")), milliseconds(11000));
  EXPECT_EQ(BubbleLife(Repeat(100, "a")), milliseconds(16000));
  EXPECT_EQ(BubbleLife(Repeat(400, "a")), milliseconds(16000));
  // Each invalid byte counts as one rune, giving the same 8100 as 21 valid runes.
  EXPECT_EQ(BubbleLife(Repeat(21, "\xFF")), milliseconds(8100));
}

TEST(AssistCodecTest, ReadRefusals) {
  // The header's count field holds 256; appending 256 × 8 zero bytes gives the largest valid
  // payload, 2066 bytes.
  std::vector<uint8_t> ink256 = Hex("00000001 01 0000000000000001 00 0100 00 00");
  ink256.resize(ink256.size() + 256 * 8, 0);
  // "point 16", "assist 4 bytes", "bubble 6 bytes" and "ink 17 bytes" are each one byte below the
  // smallest payload. "held click 19" is one short of the 20 bytes that ID, Generation, X and Y
  // take.
  const ReadCase cases[] = {
      {"point state ok", MsgType::PointState, Hex("00 0000"), ""},
      {"point state available 2", MsgType::PointState, Hex("02 0000"), "proto: invalid point state"},
      {"point state tab", MsgType::PointState, Hex("01 0001 09"), "proto: invalid point state"},
      {"point state length", MsgType::PointState, Hex("01 0002 'a'"), "proto: invalid point state"},
      {"point action 7", MsgType::Point, Hex("07 0000000000000000 00000000 00000000"),
       "proto: invalid point action"},
      {"point 16", MsgType::Point, Hex("01 0000000000000000 00000000 000000"), "unexpected EOF"},
      {"point action 5", MsgType::Point, Hex("05 0000000000000000 00000000 00000000"), ""},
      {"assist flags 4", MsgType::AssistState, Hex("01 04 00 0000"), "proto: invalid assist state"},
      {"assist colour 4", MsgType::AssistState, Hex("01 00 04 0000"), "proto: invalid assist state"},
      {"assist available 2", MsgType::AssistState, Hex("02 00 00 0000"),
       "proto: invalid assist state"},
      {"assist 4 bytes", MsgType::AssistState, Hex("01 00 00 00"), "proto: invalid assist state"},
      {"assist text", MsgType::AssistState, Hex("00 00 03 0004 'Busy'"), ""},
      {"assist text lf", MsgType::AssistState, Hex("00 00 03 0001 0a"),
       "proto: invalid assist state"},
      {"bubble wait empty", MsgType::Bubble, Hex("00000001 01 0000"), "proto: invalid bubble"},
      {"bubble empty removes", MsgType::Bubble, Hex("00000001 02 0000"), ""},
      {"bubble flags 8", MsgType::Bubble, Hex("00000001 08 0001 'a'"), "proto: invalid bubble"},
      {"bubble length", MsgType::Bubble, Hex("00000001 00 0002 'a'"), "proto: invalid bubble"},
      {"bubble tab", MsgType::Bubble, Hex("00000001 00 0001 09"), "proto: invalid bubble"},
      {"bubble 6 bytes", MsgType::Bubble, Hex("00000001 00 00"), "proto: invalid bubble"},
      {"answer 0", MsgType::BubbleAnswer, Hex("00000001 00"), "proto: invalid bubble answer"},
      {"answer 4", MsgType::BubbleAnswer, Hex("00000001 04"), "proto: invalid bubble answer"},
      {"answer 3", MsgType::BubbleAnswer, Hex("00000000 03"), ""},
      {"answer 4 bytes", MsgType::BubbleAnswer, Hex("00000001"), "proto: invalid bubble answer"},
      {"ink 256", MsgType::Ink, ink256, ""},
      {"ink count 0", MsgType::Ink, Hex("00000001 01 0000000000000001 03 0000 04 00"), ""},
      {"ink reserved 1", MsgType::Ink, Hex("00000001 01 0000000000000001 00 0000 00 01"),
       "proto: invalid ink"},
      {"ink tool 2", MsgType::Ink, Hex("00000001 02 0000000000000001 00 0000 00 00"),
       "proto: invalid ink"},
      {"ink flags 4", MsgType::Ink, Hex("00000001 01 0000000000000001 04 0000 00 00"),
       "proto: invalid ink"},
      {"ink colour 5", MsgType::Ink, Hex("00000001 01 0000000000000001 00 0000 05 00"),
       "proto: invalid ink"},
      {"ink count mismatch", MsgType::Ink,
       Hex("00000001 01 0000000000000001 00 0002 00 00 00000001 00000002"), "proto: invalid ink"},
      {"ink 17 bytes", MsgType::Ink, Hex("00000001 01 0000000000000001 00 0000 00"),
       "proto: invalid ink"},
      {"held click 19", MsgType::HeldClick, std::vector<uint8_t>(19), "proto: invalid held click"},
  };
  ExpectReadCases(cases);
  // 2074 bytes is 8 past the largest ink payload and is refused.
  EXPECT_EQ(DecodePayload(MsgType::Ink, Bytes::From(std::vector<uint8_t>(2074))).error().Text(),
            "proto: invalid ink");
}

// Encoding must refuse what decoding refuses. "ink 256" shows the largest point count, both flags
// and Colour 4 encode, with negative X values.
TEST(AssistCodecTest, WriteChecks) {
  const WriteCase cases[] = {
      {"point state lf", PointState{true, "a\nb"}, "proto: invalid point state"},
      {"point action 7", Point{7, 0, 0, 0}, "proto: invalid point action"},
      {"assist colour 4", AssistState{true, false, false, 4, ""}, "proto: invalid assist state"},
      {"assist 1025", AssistState{true, false, false, 0, std::string(1025, 'a')},
       "proto: invalid assist state"},
      {"bubble wait empty", Bubble{1, true, false, false, ""}, "proto: invalid bubble"},
      {"bubble 121", Bubble{1, false, false, false, std::string(121, 'a')},
       "proto: invalid bubble"},
      {"answer 0", BubbleAnswer{1, 0}, "proto: invalid bubble answer"},
      {"ink tool 2", Ink{1, 2, 0, false, false, 0, {}, {}}, "proto: invalid ink"},
      {"ink colour 5", Ink{1, 1, 0, false, false, 5, {}, {}}, "proto: invalid ink"},
      {"ink uneven", Ink{1, 1, 0, false, false, 0, {1}, {}}, "proto: invalid ink"},
      {"ink 257", Ink{1, 1, 0, false, false, 0, std::vector<int32_t>(257), std::vector<int32_t>(257)},
       "proto: invalid ink"},
      {"ink 256", Ink{1, 1, 0, true, true, 4, std::vector<int32_t>(256, -5), std::vector<int32_t>(256, 7)},
       ""},
      {"held click", HeldClick{1, 2, -3, -4}, ""},
  };
  ExpectWriteCases(cases);
}

}  // namespace
}  // namespace kiv::proto
