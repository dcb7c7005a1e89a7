#include "base/gofmt.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::base::gofmt {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Expected texts are what Go's time.Duration.String prints.
TEST(GofmtTest, DurationMatchesGo) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(1600), "1.6s"},
      {seconds(2), "2s"},
      {milliseconds(2016), "2.016s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(59), "59s"},
      {minutes(1), "1m0s"},
      {milliseconds(90500), "1m30.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(100), "100h0m0s"},
      {-nanoseconds(1), "-1ns"},
      {-milliseconds(1500), "-1.5s"},
      {-minutes(1), "-1m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Duration(c.d), c.want) << c.d.count();
  }
}

// Expected texts are what Go's strconv.Quote (%q) prints.
TEST(GofmtTest, QuoteMatchesGo) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"mac", R"("mac")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b\x7f"sv, R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff"sv "byte", R"("bad\xffbyte")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\x8f", R"("\u200f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"e\xcc\x81", "\"e\xcc\x81\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << Hex(c.in);
  }
}

// Expected texts are what Go's fmt prints with %v (and %g) for a float64.
TEST(GofmtTest, FloatMatchesGoShortest) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {-3.14, "-3.14"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Float(c.v), c.want) << c.want;
  }
  // A float32 prints its own shortest digits, not those of the widened double.
  EXPECT_EQ(Float(0.1f), "0.1");
  EXPECT_EQ(Float(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(Float(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Expected texts are what Go's fmt prints with %.Ng and %.Nf.
TEST(GofmtTest, PrecisionFormatsMatchGo) {
  struct Case {
    double v;
    int precision;
    const char* want;
  };
  const Case gCases[] = {
      {2, 2, "2"},
      {1.5, 2, "1.5"},
      {1.25, 2, "1.2"},
      {1.35, 2, "1.4"},
      {2.0 / 3, 2, "0.67"},
      {10, 2, "10"},
      {99.5, 2, "1e+02"},
      {100, 2, "1e+02"},
      {1234, 2, "1.2e+03"},
      {0.0001234, 2, "0.00012"},
      {0.00001234, 2, "1.2e-05"},
      {0, 2, "0"},
      {-1.5, 2, "-1.5"},
      {7.77, 0, "8"},
      {std::numeric_limits<double>::infinity(), 2, "+Inf"},
      {std::nan(""), 2, "NaN"},
  };
  for (const Case& c : gCases) {
    EXPECT_EQ(FloatG(c.v, c.precision), c.want) << c.v << " %." << c.precision << "g";
  }
  const Case fCases[] = {
      {3.14159, 2, "3.14"},
      {2.5, 0, "2"},
      {0.125, 2, "0.12"},
      {1e6, 1, "1000000.0"},
      {-0.0, 1, "-0.0"},
      {0.0005, 3, "0.001"},
      {-std::numeric_limits<double>::infinity(), 3, "-Inf"},
  };
  for (const Case& c : fCases) {
    EXPECT_EQ(Fixed(c.v, c.precision), c.want) << c.v << " %." << c.precision << "f";
  }
}

TEST(GofmtTest, HexErrorAndRecord) {
  const std::array<uint8_t, 4> id = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(Hex(id), "000fa0ff");
  EXPECT_EQ(Hex(std::vector<uint8_t>{}), "");
  EXPECT_EQ(Hex(std::string_view("AZ")), "415a");

  EXPECT_EQ(ErrorText(Error()), "<nil>");
  EXPECT_EQ(ErrorText(Error("proto: bad")), "proto: bad");
  EXPECT_EQ(fmt::format("[DROPHELP] ended: {}", Error()), "[DROPHELP] ended: <nil>");
  EXPECT_EQ(fmt::format("ended: {}", Error::Wrap(ErrEOF(), "read")), "ended: read: EOF");

  EXPECT_EQ(Record({{"ID", "1"}, {"Width", "1280"}, {"Scale", Float(2.0)}, {"Name", ""}}),
            "{ID:1 Width:1280 Scale:2 Name:}");
  EXPECT_EQ(Record({}), "{}");
}

}  // namespace
}  // namespace kiv::base::gofmt
