/*
 * Keeps unacknowledged video frames under a window derived from the shortest measured round trip,
 * each public method holding mu_. ReadyForce admits a frame and hands out any pending keyframe
 * request, Sent records the frame with its send time, and Acknowledge retires frames, samples the
 * round trip and notifies Changed.
 */
#include "transport/ack_gate.h"

#include <algorithm>

#include <fmt/format.h>

namespace kiv::transport {

AckGate::AckGate(base::Clock& clock) : clock_(clock) {}

std::unique_ptr<AckGate> NewAckGate(base::Clock& clock) { return std::make_unique<AckGate>(clock); }

size_t AckGate::WindowLocked() const {
  // Until a positive interval and a round-trip sample both exist, one frame at a time.
  if (interval_.count() < 1 || shortest_.count() <= 0) return 1;
  // Rounds half up: 100 ms over a 16,666,666 ns interval gives (100,000,000 + 8,333,333) /
  // 16,666,666 = 6.
  const int64_t frames = (shortest_.count() + interval_.count() / 2) / interval_.count();
  return static_cast<size_t>(std::clamp<int64_t>(frames, 1, kMaxFramesInFlight));
}

void AckGate::Pace(base::Duration interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
}

bool AckGate::Ready() {
  std::lock_guard lock(mu_);
  return flight_.size() < WindowLocked();
}

std::pair<bool, bool> AckGate::ReadyForce() {
  std::lock_guard lock(mu_);
  // Remembered so the next Sent may record the frame even if the window shrinks in between.
  admitted_ = flight_.size() < WindowLocked();
  if (!admitted_) return {false, false};
  const bool force = force_;
  force_ = false;
  return {true, force};
}

base::Error AckGate::Sent(uint64_t seq) {
  std::lock_guard lock(mu_);
  // Any Sent call uses up the admission, accepted or not.
  const bool fresh = admitted_ && flight_.size() < kMaxFramesInFlight;
  admitted_ = false;
  if ((!fresh && flight_.size() >= WindowLocked()) || seq <= sent_) {
    return base::Error(
        fmt::format("invalid send seq={} sent={} acked={} in flight={}", seq, sent_, acked_, flight_.size()));
  }
  sent_ = seq;
  flight_.push_back({seq, clock_.Now()});
  return {};
}

base::Error AckGate::Acknowledge(uint64_t seq, bool force) {
  std::lock_guard lock(mu_);
  if (seq > sent_) return base::Error(fmt::format("future acknowledgement {} exceeds sent {}", seq, sent_));
  acked_ = std::max(acked_, seq);
  while (!flight_.empty() && flight_.front().seq <= seq) {
    // Only the frame numbered exactly seq gives a sample; older frames retired alongside have no
    // known reply time.
    if (flight_.front().seq == seq) {
      const base::Duration rtt = clock_.Now() - flight_.front().sent;
      if (shortest_.count() == 0 || rtt < shortest_) shortest_ = rtt;
    }
    flight_.pop_front();
  }
  force_ = force_ || force;
  changed_.Notify();
  return {};
}

void AckGate::Reset() {
  std::lock_guard lock(mu_);
  // Numbering continues from the last frame sent.
  acked_ = sent_;
  flight_.clear();
  force_ = false;
  admitted_ = false;
}

}  // namespace kiv::transport
