/*
 * Checks that WallTime formats and parses the RFC 3339 form consistently. Each formatted case
 * parses back to the same seconds, nanos and offset, and the zero value stays distinct from the
 * Unix epoch. System-clock values survive the round trip, and malformed text of many kinds is
 * refused.
 */
#include "base/wall_time.h"

#include <gtest/gtest.h>

namespace kiv::base {
namespace {

using std::chrono::system_clock;

TEST(WallTimeTest, ZeroTimeIsYearOne) {
  const WallTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
  // The Unix epoch is a real instant, so converting a default time_point must not land on the zero
  // value that marks an unset time.
  EXPECT_FALSE(WallTime::FromSystem(system_clock::time_point{}).IsZero());
}

TEST(WallTimeTest, FormatsFractionAndOffset) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    std::string_view want;
  };
  // The cases cover the whole-second form with no fraction, trimmed trailing zeros, a
  // one-nanosecond fraction and both offset signs. They also cover a negative second count with a
  // half-second fraction and a leap day.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 123456789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1700000000, 120000000, 0, "2023-11-14T22:13:20.12Z"},
      {1700000000, 1, 3600, "2023-11-14T23:13:20.000000001+01:00"},
      {1700000000, 0, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
      {-1, 500000000, 0, "1969-12-31T23:59:59.5Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
  };
  // Each case also parses its own expected text, so formatting and parsing are checked as
  // inverses, with the offset included.
  for (const auto& c : cases) {
    const WallTime t{c.seconds, c.nanos, c.offset};
    EXPECT_EQ(FormatRFC3339Nano(t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->seconds, c.seconds) << c.want;
    EXPECT_EQ(back->nanos, c.nanos) << c.want;
    EXPECT_EQ(back->offset, c.offset) << c.want;
  }
}

TEST(WallTimeTest, SystemClockRoundTrip) {
  const auto now = system_clock::now();
  const auto w = WallTime::FromSystem(now, 7200);
  EXPECT_EQ(w.ToSystem(), now);
  EXPECT_EQ(WallTime::FromSystem(now) , w);  // the offset changes only the text
  // One nanosecond before the epoch has seconds -1 and nanos 999999999, so negative instants must
  // keep a nonnegative fraction.
  const auto before = system_clock::time_point{} - std::chrono::nanoseconds(1);
  EXPECT_EQ(FormatRFC3339Nano(WallTime::FromSystem(before)), "1969-12-31T23:59:59.999999999Z");
}

TEST(WallTimeTest, ParseRefusesWhatIsNotStrictRFC3339) {
  const std::string_view bad[] = {
      "",
      "2023-11-14 22:13:20Z",
      "2023-11-14t22:13:20Z",
      "2023-11-14T22:13:20z",
      "2023-11-14T22:13:20",
      "2023-02-29T00:00:00Z",
      "2023-13-01T00:00:00Z",
      "2023-11-14T24:00:00Z",
      "2023-11-14T22:60:00Z",
      "2023-11-14T22:13:60Z",
      "2023-11-14T22:13:20.Z",
      "2023-11-14T22:13:20.1234567891Z",
      "2023-11-14T22:13:20+0100",
      "2023-11-14T22:13:20+24:00",
      "2023-11-14T22:13:20+01:60",
      "2023-11-14T22:13:20Z ",
      "+2023-11-14T22:13:20Z",
  };
  // Each entry breaks one rule of the strict form: a wrong letter case, a missing or malformed
  // offset, an out-of-range field, or text before or after the time.
  for (auto text : bad) EXPECT_FALSE(ParseRFC3339(text).ok()) << text;
}

}  // namespace
}  // namespace kiv::base
