/*
 * Converts between system_clock time points, a WallTime of whole seconds, nanoseconds and a UTC
 * offset in seconds, and RFC 3339 text. seconds counts from the epoch in UTC while offset only
 * changes how the time is written, so formatting adds the offset back before splitting the value
 * into date and time of day. Parsing checks a fixed layout and subtracts the offset to recover UTC
 * seconds.
 */
#include "base/wall_time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/gofmt.h"

namespace kiv::base {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Error ParseError(std::string_view text) {
  return Error("base: not an RFC 3339 time: " + gofmt::Quote(text));
}

// Reads exactly n decimal digits at text[at].
bool Digits(std::string_view text, size_t at, size_t n, int* out) {
  if (at + n > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

WallTime WallTime::FromSystem(std::chrono::system_clock::time_point t, int32_t offset) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  WallTime w;
  w.seconds = FloorDiv(ns, 1'000'000'000);
  // Floor division keeps nanos in [0, 1e9): one nanosecond before the epoch becomes seconds -1,
  // nanos 999999999.
  w.nanos = static_cast<int32_t>(ns - w.seconds * 1'000'000'000);
  w.offset = offset;
  return w;
}

WallTime WallTime::InLocal(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return FromSystem(t, static_cast<int32_t>(local.tm_gmtoff));
}

std::chrono::system_clock::time_point WallTime::ToSystem() const {
  // Keeps seconds * 1e9 inside the int64 nanosecond range; beyond it the result clamps to the
  // clock's min or max.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (seconds <= -kMax) return std::chrono::system_clock::time_point::min();
  if (seconds >= kMax) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

std::string FormatRFC3339Nano(const WallTime& t) {
  const int64_t local = t.seconds + t.offset;
  const int64_t day = FloorDiv(local, kSecondsPerDay);
  // inDay stays in [0, 86400) even before 1970, because day is floored.
  const int64_t inDay = local - day * kSecondsPerDay;
  const std::chrono::year_month_day date{sys_days{days{day}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                inDay / 3600, inDay / 60 % 60, inDay % 60);
  if (t.nanos != 0) {
    std::string fraction = fmt::format("{:09d}", t.nanos);
    // Trailing zeros are dropped: 500000000 nanos prints as .5.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // Offset seconds below a whole minute are dropped: -19800 gives 330 minutes, written -05:30.
    const int32_t minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", t.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The first 19 bytes have a fixed layout, and at least one more byte must follow for the zone.
  if (text.size() < 20 || !Digits(text, 0, 4, &year) || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text[7] != '-' || !Digits(text, 8, 2, &day) || text[10] != 'T' || !Digits(text, 11, 2, &hour) ||
      text[13] != ':' || !Digits(text, 14, 2, &minute) || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return ParseError(text);
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects impossible dates such as February 30; a leap second of 60 is rejected too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return ParseError(text);

  size_t at = 19;
  int32_t nanos = 0;
  if (text[at] == '.') {
    size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
    }
    // Digits past the ninth are still counted, so more than nine fail instead of being truncated.
    if (digits == 0 || digits > 9) return ParseError(text);
    // Pads to nanoseconds: .5 reads as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int32_t offset = 0;
  const std::string_view zone = text.substr(at);
  if (zone != "Z") {
    int oh = 0, om = 0;
    // Only Z or an exact +HH:MM or -HH:MM is taken, so an empty zone after the fraction fails too.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, &oh) || zone[3] != ':' ||
        !Digits(zone, 4, 2, &om) || oh > 23 || om > 59) {
      return ParseError(text);
    }
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }

  WallTime t;
  // Subtracting the offset gives UTC: 2000-01-01T05:30:00+05:30 has offset 19800 and lands on
  // midnight UTC.
  t.seconds = sys_days{date}.time_since_epoch().count() * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

}  // namespace kiv::base
