/*
 * Tests the post-it text helpers: cleaning line ends, normalising editor names with Unicode white
 * space and a byte cap, building the local name from user and host, and the English date stamps. A
 * fixture sets TZ so that the stamps can be checked in UTC and in other zones.
 */
#include "postit/text.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace kiv::postit {
namespace {

using Clock = std::chrono::system_clock;

// Builds a time point from UTC calendar fields through timegm, so the expected stamps depend only
// on the TZ that the fixture sets and not on the test machine's own zone.
Clock::time_point Utc(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return Clock::from_time_t(timegm(&t));
}

// Pins TZ to UTC before and after each test so that a zone change in one test cannot leak into the
// next; Zone calls tzset so the C library rereads TZ at once.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override { Zone("UTC"); }
  void TearDown() override { Zone("UTC"); }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

TEST(Clean, LineEndsBecomeLineFeeds) {
  // Trace of "c\n\r\r\nd": LF, then a lone CR, then a CR LF pair, giving three LFs; the trailing
  // CR becomes the final LF.
  EXPECT_EQ(Clean("a\r\nb\rc\n\r\r\nd\r"), "a\nb\nc\n\n\nd\n");
  EXPECT_EQ(Clean("plain"), "plain");
}

TEST(Name, CollapsesWhiteSpaceAndCuts) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Ann", "Ann"},
      {"  Ann \t\n Lee  ", "Ann Lee"},
      {"a\vb\fc\rd", "a b c d"},
      {"a\u0085b\u00A0c\u1680d\u2000e\u200Af\u2028g\u2029h\u202Fi\u205Fj\u3000k",
       "a b c d e f g h i j k"},
      {"a\u200Bb", "a\u200Bb"},  // a zero-width space is no white space
      {"", "?"},
      {" \t\u3000 ", "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(Name(c.in), c.out) << c.in;

  // 300 bytes of two-byte characters: cut to 256 bytes, whole characters.
  std::string wide;
  for (int i = 0; i < 150; i++) wide += "é";
  // "x" plus 150 two-byte characters is 301 bytes; a cut at 256 would split a character, so one
  // more byte goes and 255 remain.
  std::string cut = Name("x" + wide);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_TRUE(base::utf8::Valid(cut));
  EXPECT_EQ(Name(std::string(300, 'a')), std::string(256, 'a'));
}

TEST(LocalName, UserAndHost) {
  struct Case {
    std::string user, host, out;
  };
  // In the second case the host starts with a dot, so nothing is cut; in the last, "MAC." is cut
  // at its dot and lowered to "mac", while the user keeps its case.
  const std::vector<Case> cases = {
      {"DOMAIN\\jo", "Jos-Mac.local", "jo@jos-mac"},
      {"Ann", ".hidden.local", "Ann@.hidden.local"},
      {"", "", "@"},
      {" a\\b\\ Ann Lee ", " ÉCOLE-MAC ", "Ann Lee@école-mac"},
      {"ann", "MAC.", "ann@mac"},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalName(c.user, c.host), c.out) << c.user << " " << c.host;
}

TEST_F(LocalTime, StampsInEnglishAndLocalTime) {
  EXPECT_EQ(Stamp(Utc(2026, 3, 7, 9, 5), " Ann "), "7 Mar 09:05 Ann");
  EXPECT_EQ(DateStamp(Utc(2026, 12, 31, 23, 59)), "31 Dec 23:59 ");
  const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; m++) {
    EXPECT_EQ(DateStamp(Utc(2026, m, 10, 0, 0)), "10 " + months[m - 1] + " 00:00 ");
  }
  Zone("JST-9");
  // JST-9 is nine hours ahead of UTC, so 23:59 on 31 Dec reads 08:59 on 1 Jan, which also rolls
  // the month.
  EXPECT_EQ(DateStamp(Utc(2026, 12, 31, 23, 59)), "1 Jan 08:59 ");
}

TEST_F(LocalTime, EditedLine) {
  EXPECT_EQ(EditedLine(std::nullopt), "");
  // The edit time is in milliseconds since the epoch; the extra 999 ms check that a fraction of a
  // second leaves the shown minute unchanged.
  const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                         Utc(2026, 3, 7, 9, 5).time_since_epoch())
                         .count() +
                     999;
  EXPECT_EQ(EditedLine(proto::PostitEdited{at, "Ann", true}), "last edited 7 Mar 09:05");
  Zone("EST5");
  // EST5 is five hours behind UTC, so 09:05 UTC reads 04:05.
  EXPECT_EQ(EditedLine(proto::PostitEdited{at, "Ann", true}), "last edited 7 Mar 04:05");
}

}  // namespace
}  // namespace kiv::postit
