/*
 * Measures input-to-video latency and per-window video statistics for a screen session.
 * inputTiming counts input edges and keeps the latest applied one as a pending sample, which sent
 * attaches to the first frame captured after it. metrics gathers frames, bytes and timing samples,
 * and line turns them into rates and avg/p95 figures.
 */
#include "agent/telemetry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "proto/input.h"

namespace kiv::agent {

namespace {

// Negative durations become 0, and anything above about 71.6 minutes saturates at the uint32
// maximum, 4294967295 µs.
uint32_t clampedMicros(base::Duration d) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<uint32_t>(
      std::clamp<int64_t>(us, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

bool inputEdge(const proto::Message& msg) {
  if (const auto* pointer = msg.As<proto::Pointer>()) {
    return pointer->Action != proto::PointerAction::Move;
  }
  return msg.As<proto::Key>() || msg.As<proto::Text>() || msg.As<proto::Wheel>();
}

inputTiming::inputTiming(base::Signal& wake, base::Clock& clock) : wake_(wake), clock_(clock) {}

void inputTiming::handled(const proto::Message& msg, base::TimePoint arrival) {
  if (!inputEdge(msg)) return;
  {
    std::lock_guard lock(mu_);
    edges_++;
    // pending_ takes the running total, so it also counts earlier dropped edges; a newer edge
    // replaces a sample not yet sent.
    pending_ = edges_;
    applied_ = clock_.Now();
    apply_ = applied_ - arrival;
  }
  wake_.Notify();
}

void inputTiming::dropped(const proto::Message& msg) {
  if (!inputEdge(msg)) return;
  std::lock_guard lock(mu_);
  edges_++;
}

void inputTiming::sent(proto::VideoTelemetry& telemetry, base::TimePoint capturedAt, uint64_t seq,
                       base::TimePoint now) {
  std::lock_guard lock(mu_);
  // A frame captured at or before the apply time cannot show the edge; clearing pending_ means
  // each sample goes out with one frame.
  if (pending_ == 0 || capturedAt <= applied_) return;
  telemetry.InputEdges = pending_;
  pending_ = 0;
  telemetry.InputApplyUs = clampedMicros(apply_);
  telemetry.InputToSendUs = clampedMicros(now - applied_);
  telemetry.InputFrameSeq = seq;
}

std::pair<double, double> calcAvgP95(const std::vector<double>& values) {
  if (values.empty()) return {0, 0};
  double sum = 0;
  for (double v : values) sum += v;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const auto n = static_cast<double>(sorted.size());
  // For n = 10, ceil(9.5) = 10 gives index 9, the largest value; for n = 1 the index is 0.
  const auto index = static_cast<size_t>(std::ceil(0.95 * n)) - 1;
  return {sum / n, sorted[index]};
}

void metrics::count(size_t size, base::Duration submit, int64_t captureToSendUs) {
  frames++;
  bytes += size;
  encodeMs.push_back(std::chrono::duration<double, std::milli>(submit).count());
  captureToSendMs.push_back(static_cast<double>(captureToSendUs) / 1000.0);
}

std::string metrics::line(std::string_view tag, base::Duration window) const {
  // A 2 s window gives perSecond 0.5, so 120 frames print fps=60.00 and 1,000,000 bytes print
  // bitrate=4000.0kbps.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(window);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((window - whole).count()) / 1e9;
  // A window never starts and ends at the same instant on a real clock; the
  // guard keeps a degenerate one from printing inf.
  const double perSecond = seconds > 0 ? 1 / seconds : 0;
  const auto [encodeAvg, encodeP95] = calcAvgP95(encodeMs);
  const auto [sendAvg, sendP95] = calcAvgP95(captureToSendMs);
  return fmt::format(
      "[{}] frames={} fps={:.2f} bitrate={:.1f}kbps encode={:.3f}/{:.3f}ms "
      "capture_to_send={:.3f}/{:.3f}ms (avg/p95) dropped={}",
      tag, frames, static_cast<double>(frames) * perSecond,
      static_cast<double>(bytes) * 8 / 1000 * perSecond, encodeAvg, encodeP95, sendAvg, sendP95,
      dropped);
}

void metrics::print(std::string_view tag, base::Duration window) const {
  base::Log(line(tag, window));
}

// Reassigning a default-constructed value resets every counter and empties both sample vectors.
void metrics::clear() { *this = metrics{}; }

}  // namespace kiv::agent
