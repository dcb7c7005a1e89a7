#ifndef KIV_RELAY_RELAY_CLOCK_H_
#define KIV_RELAY_RELAY_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/error.h"
#include "base/wait.h"
#include "net/x509.h"

namespace kiv::relay {

// The largest clock difference with the relay that is taken as it is.
inline constexpr base::Duration kMaxSkew = std::chrono::minutes(5);

// A skew reading: the relay's clock minus the local one, and a ClockError
// when it lies beyond kMaxSkew either way.
struct SkewReading {
  base::Duration skew{};
  base::Error err;
};

// The skew of the relay's clock, judged by when it issued cert (Issued),
// against local.
SkewReading SkewOf(const net::Certificate& cert, net::WallTime local);

// The offset between the relay's clock and this computer's, learned from
// certificates the relay issued. Any thread may call any member at any time
// without a lock: the skew is stored before the learned flag, so a reader
// that sees Learned() also sees the skew.
class RelayClock {
 public:
  // wall tells the local wall time; tests pass a clock of their own.
  explicit RelayClock(std::function<net::WallTime()> wall = [] { return base::WallNow(); });
  RelayClock(const RelayClock&) = delete;
  RelayClock& operator=(const RelayClock&) = delete;

  // Stores the skew of cert against local and marks it learned, replacing
  // any earlier one; a skew beyond kMaxSkew is not stored and its ClockError
  // is returned.
  base::Error Learn(const net::Certificate& cert, net::WallTime local);

  // The relay's time now: local time plus the skew.
  net::WallTime Now() const;

  // The local time at which the relay's clock shows relayTime.
  net::WallTime Local(net::WallTime relayTime) const;

  base::Duration Skew() const { return base::Duration(skew_.load(std::memory_order_acquire)); }
  bool Learned() const { return learned_.load(std::memory_order_acquire); }

  // The time slack of the AI checks: 5 seconds once a skew is learned,
  // 5 minutes before.
  base::Duration Slack() const;

 private:
  std::function<net::WallTime()> wall_;
  std::atomic<int64_t> skew_{0};
  std::atomic<bool> learned_{false};
};

// The one relay clock of the process, shared by the relay mode's checks and
// the session server's AI upkeep.
RelayClock& ProcessRelayClock();

}  // namespace kiv::relay

#endif  // KIV_RELAY_RELAY_CLOCK_H_
