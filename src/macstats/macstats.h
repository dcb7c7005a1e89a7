#ifndef KIV_MACSTATS_MACSTATS_H_
#define KIV_MACSTATS_MACSTATS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace kiv::macstats {

// Where the statistics come from: the native layer in production, a fake in
// tests. Implementations may be called from any thread.
class Source {
 public:
  virtual ~Source() = default;

  // User plus system CPU time of the own process in nanoseconds, to the
  // microsecond; none when the usage cannot be read.
  virtual std::optional<uint64_t> CPUTime() = 0;

  // The process's physical memory footprint in bytes; 0 when unknown.
  virtual uint64_t Footprint() = 0;

  // The text value of a sysctl name; none when it cannot be read.
  virtual std::optional<std::string> Sysctl(const std::string& name) = 0;

  // The number of logical processors the share of CPU is spread over (>= 1).
  virtual unsigned Processors() = 0;
};

// The Source over the native layer and getrusage.
Source& NativeSource();

// One sample of the own process.
struct ProcessSample {
  // Whether percent measures a real interval; false at the first sample,
  // when the usage cannot be read, and when no time has passed.
  bool valid;
  // The physical memory footprint in bytes.
  uint64_t footprint;
  // The CPU share since the previous sample, in percent of all logical
  // processors.
  double percent;
};

// Samples the own process's CPU share and footprint; each sample measures the
// time since the previous one. One thread at a time uses a Process (the
// screen session's loop owns one). Clock and source must outlive it.
class Process {
 public:
  // On the system clock and the native source.
  Process();
  Process(base::Clock& clock, Source& source);

  // Reads the CPU time and the footprint. When the usage cannot be read, the
  // sample is invalid and the previous one is kept for the next share.
  ProcessSample Sample();

 private:
  base::Clock* clock_;
  Source* source_;
  bool sampled_ = false;
  uint64_t cpuNs_ = 0;
  base::TimePoint at_{};
};

// "macOS <product version> (<build>)", each value trimmed; an unreadable
// value leaves its part empty and the frame stays.
std::string OS(Source& source);
std::string OS();

// The processor's brand string, or "Apple Silicon" when it cannot be read or
// is empty.
std::string ProcessorName(Source& source);
std::string ProcessorName();

}  // namespace kiv::macstats

#endif  // KIV_MACSTATS_MACSTATS_H_
