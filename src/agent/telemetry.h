#ifndef KIV_AGENT_TELEMETRY_H_
#define KIV_AGENT_TELEMETRY_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "proto/message.h"
#include "proto/video.h"

namespace kiv::agent {

// Whether msg is an input edge: a Key, a Text, a Wheel, or a Pointer that is
// a button event rather than a move.
bool inputEdge(const proto::Message& msg);

// Follows each injected input edge of one screen session to the first video
// frame captured after it, and wakes the session loop as soon as an edge was
// applied. Shared by the control reader (handled, dropped) and the loop
// (sent); every call takes the record's own mutex, and the wake signal is
// sent after it is released.
class inputTiming {
 public:
  // A record that signals wake and reads the time from clock; both outlive it.
  explicit inputTiming(base::Signal& wake, base::Clock& clock = base::SystemClock());
  inputTiming(const inputTiming&) = delete;
  inputTiming& operator=(const inputTiming&) = delete;

  // An input edge, which arrived at arrival, was handed to the input front
  // and the front is done with it: counts it, makes it the pending sample and
  // wakes the loop. Other messages change nothing.
  void handled(const proto::Message& msg, base::TimePoint arrival);

  // An input edge refused by view-only mode: counted, no sample.
  void dropped(const proto::Message& msg);

  // A frame captured at capturedAt went out as seq at now: when an edge is
  // pending and the frame was captured after it was applied, its latencies
  // go into telemetry and the sample is complete.
  void sent(proto::VideoTelemetry& telemetry, base::TimePoint capturedAt, uint64_t seq,
            base::TimePoint now);

 private:
  base::Signal& wake_;
  base::Clock& clock_;
  std::mutex mu_;
  uint64_t edges_ = 0;
  uint64_t pending_ = 0;
  base::TimePoint applied_{};
  base::Duration apply_{0};
};

// The mean and the 95th percentile (the value at index ceil(0.95 n) - 1 of
// an ascending copy) of values; (0, 0) for no values.
std::pair<double, double> calcAvgP95(const std::vector<double>& values);

// One metrics window of a screen session: what was sent and dropped since the
// window started. Owned by the loop's task.
struct metrics {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t dropped = 0;
  std::vector<double> encodeMs;
  std::vector<double> captureToSendMs;

  // Counts one sent frame of size bytes that took submit to encode and
  // captureToSendUs microseconds (unclamped) from capture to sending.
  void count(size_t size, base::Duration submit, int64_t captureToSendUs);

  // The window's line: "[tag] frames=... fps=... bitrate=...kbps
  // encode=avg/p95ms capture_to_send=avg/p95ms (avg/p95) dropped=...".
  std::string line(std::string_view tag, base::Duration window) const;

  // Logs line.
  void print(std::string_view tag, base::Duration window) const;

  // Empties the record for the next window.
  void clear();
};

}  // namespace kiv::agent

#endif  // KIV_AGENT_TELEMETRY_H_
