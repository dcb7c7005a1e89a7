#ifndef KIV_BASE_WALL_TIME_H_
#define KIV_BASE_WALL_TIME_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::base {

// A wall-clock instant with the UTC offset it is written in, as files keep
// it. The default value is the zero time, 0001-01-01T00:00:00Z, which no
// system_clock value reaches.
struct WallTime {
  // Seconds of 0001-01-01T00:00:00Z since the Unix epoch.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // since the Unix epoch, in UTC
  int32_t nanos = 0;               // 0..999,999,999
  int32_t offset = 0;              // seconds east of UTC; changes only the text

  // The instant t written with the given offset.
  static WallTime FromSystem(std::chrono::system_clock::time_point t, int32_t offset = 0);

  // The instant t written with the local time zone's offset at that instant.
  static WallTime InLocal(std::chrono::system_clock::time_point t);

  // True for the zero instant, whatever its offset.
  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }

  // The instant on the system clock, clamped to the clock's range.
  std::chrono::system_clock::time_point ToSystem() const;

  // Same instant, whatever the offsets.
  bool operator==(const WallTime& other) const {
    return seconds == other.seconds && nanos == other.nanos;
  }
};

// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing zeros
// (none at all for whole seconds), "Z" for offset 0, else +hh:mm or -hh:mm.
std::string FormatRFC3339Nano(const WallTime& t);

// Reads a time in that form strictly: four-digit year, a valid date, upper
// case "T" and "Z", hours below 24, minutes and seconds below 60, an optional
// fraction of 1 to 9 digits, an offset within ±23:59. The offset is kept.
Result<WallTime> ParseRFC3339(std::string_view text);

}  // namespace kiv::base

#endif  // KIV_BASE_WALL_TIME_H_
