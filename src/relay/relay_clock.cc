/*
 * Measures and keeps the gap between the relay's clock and this computer's. SkewOf compares a
 * certificate's issue time with a local reading and rejects gaps beyond kMaxSkew. Learn stores an
 * accepted skew in atomics, and Now, Local and Slack read it back. ProcessRelayClock hands out one
 * function-local instance.
 */
#include "relay/relay_clock.h"

#include "relay/viewer_trust.h"

namespace kiv::relay {

SkewReading SkewOf(const net::Certificate& cert, net::WallTime local) {
  base::Duration skew = Issued(cert) - local;
  // Both bounds are inclusive: a skew of exactly five minutes passes.
  if (skew < -kMaxSkew || skew > kMaxSkew) return {skew, ClockErrorOf(ClockError{skew, false, ""})};
  return {skew, base::Error()};
}

RelayClock::RelayClock(std::function<net::WallTime()> wall) : wall_(std::move(wall)) {}

base::Error RelayClock::Learn(const net::Certificate& cert, net::WallTime local) {
  SkewReading reading = SkewOf(cert, local);
  if (reading.err) return reading.err;
  skew_.store(reading.skew.count(), std::memory_order_release);
  learned_.store(true, std::memory_order_release);
  return base::Error();
}

net::WallTime RelayClock::Now() const { return wall_() + Skew(); }

net::WallTime RelayClock::Local(net::WallTime relayTime) const { return relayTime - Skew(); }

base::Duration RelayClock::Slack() const {
  return Learned() ? base::Duration(std::chrono::seconds(5)) : base::Duration(std::chrono::minutes(5));
}

RelayClock& ProcessRelayClock() {
  static RelayClock clock;
  return clock;
}

}  // namespace kiv::relay
