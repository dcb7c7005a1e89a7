/*
 * Checks the UTF-8 helpers against hand-written byte sequences: the one-byte replacement rule of
 * DecodeRune, how invalid bytes count, cut, encode and trim, and a round trip of every encodable
 * code point.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kiv::base::utf8 {
namespace {

struct DecodeCase {
  std::string_view text;
  char32_t rune;
  size_t size;
};

TEST(Utf8Test, DecodeFollowsTheOneByteReplacementRule) {
  // Each invalid case consumes exactly one byte, whatever length its lead byte announced.
  const DecodeCase cases[] = {
      {"", kReplacement, 0},
      {"a", 'a', 1},
      {"\x7F", 0x7F, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},        // a real U+FFFD is valid
      {"\xC0\x80", kReplacement, 1},      // overlong NUL
      {"\xC1\xBF", kReplacement, 1},      // overlong
      {"\xE0\x80\x80", kReplacement, 1},  // overlong three bytes
      {"\xED\xA0\x80", kReplacement, 1},  // surrogate U+D800
      {"\xF4\x90\x80\x80", kReplacement, 1},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", kReplacement, 1},
      {"\x80", kReplacement, 1},          // lone continuation
      {"\xE2\x82", kReplacement, 1},      // cut short
      {"\xE2\x82x", kReplacement, 1},
      {"\xFF", kReplacement, 1},
  };
  for (const auto& c : cases) {
    const Decoded d = DecodeRune(c.text);
    // PrintToString shows the bytes escaped, so a failing invalid case stays readable in the
    // output.
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Utf8Test, CountsTreatEveryInvalidByteAsOneCharacter) {
  struct Case {
    std::string_view text;
    bool valid;
    size_t runes;
    size_t utf16;
  };
  // The surrogate case counts five: ED fails its second-byte range, then A0 and 80 are lone
  // continuation bytes, each its own replacement.
  const Case cases[] = {
      {"", true, 0, 0},
      {"abc", true, 3, 3},
      {"h\xC3\xA9llo", true, 5, 5},
      {"\xF0\x9F\x98\x80!", true, 2, 3},
      {"\xE2\x82", false, 2, 2},
      {"a\xED\xA0\x80z", false, 5, 5},
      {"\xEF\xBF\xBD", true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(Valid(c.text), c.valid);
    EXPECT_EQ(RuneCount(c.text), c.runes);
    EXPECT_EQ(UTF16Len(c.text), c.utf16);
  }
}

TEST(Utf8Test, CutsNeverSplitACharacter) {
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(CutBytes(text, 0), "");
  EXPECT_EQ(CutBytes(text, 1), "a");
  // With 2 the cut stops after a, because the two-byte character would end at byte 3; with 6 the
  // four-byte character would end at byte 7.
  EXPECT_EQ(CutBytes(text, 2), "a");
  EXPECT_EQ(CutBytes(text, 3), "a\xC3\xA9");
  EXPECT_EQ(CutBytes(text, 6), "a\xC3\xA9");
  EXPECT_EQ(CutBytes(text, 7), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(CutBytes(text, 100), text);
  EXPECT_EQ(CutRunes(text, 2), "a\xC3\xA9");
  EXPECT_EQ(CutRunes(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(CutRunes(text, 9), text);
  // Invalid bytes are characters of one byte each, so a cut may fall between them.
  EXPECT_EQ(CutBytes("\xE2\x82", 1), "\xE2");
  // Each invalid byte is one character, so two runes cover exactly the two invalid bytes.
  EXPECT_EQ(CutRunes("\xFF\xFEx", 2), "\xFF\xFE");
}

TEST(Utf8Test, EncodesAndReplaces) {
  std::string out;
  for (char32_t r : {char32_t{'A'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  // The surrogate and the rune past U+10FFFF each come out as the three-byte U+FFFD.
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(RuneLen(0x1F600), 4u);
  EXPECT_EQ(RuneLen(0xDFFF), 3u);
  EXPECT_EQ(ReplaceInvalid("a\xE2\x82z\xFF"), "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST(Utf8Test, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0" "a b\xE3\x80\x80\n"), "a b");
  EXPECT_EQ(TrimSpace("\xE2\x80\x83"), "");
  // The invalid byte decodes to U+FFFD, which IsSpace does not accept, so only the trailing blank
  // is removed.
  EXPECT_EQ(TrimSpace("x\xFF "), "x\xFF");
  EXPECT_FALSE(IsSpace(0x200B));  // ZERO WIDTH SPACE is not white space
  EXPECT_TRUE(IsSpace(0x2009));
}

TEST(Utf8Test, RoundTripsEveryCodePoint) {
  // Walks about 1.1 million code points; ASSERT stops at the first mismatch instead of flooding
  // the log.
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (!ValidRune(r)) continue;
    std::string s;
    AppendRune(s, r);
    const Decoded d = DecodeRune(s);
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(d.size, s.size());
    ASSERT_EQ(RuneLen(r), s.size());
  }
}

}  // namespace
}  // namespace kiv::base::utf8
