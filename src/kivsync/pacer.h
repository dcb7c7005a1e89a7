#ifndef KIV_KIVSYNC_PACER_H_
#define KIV_KIVSYNC_PACER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "proto/sync.h"

namespace kiv::kivsync {

using Duration = base::Duration;
using TimePoint = base::TimePoint;

inline constexpr int64_t kMinWindow = 16 * 1024;
inline constexpr int64_t kMaxWindow = 4 * 1024 * 1024;
inline constexpr int64_t kChunk = 16 * 1024;
inline constexpr int64_t kHighChunk = 64 * 1024;
inline constexpr int64_t kGrowth = int64_t{1} << 28;
inline constexpr Duration kDelayThreshold = std::chrono::milliseconds(5);
inline constexpr Duration kBucketLength = std::chrono::seconds(10);
inline constexpr size_t kBuckets = 12;
inline constexpr Duration kMaxBusyWait = std::chrono::milliseconds(20);
inline constexpr Duration kIdleWait = std::chrono::milliseconds(50);

// How much of a file a sync link may have in flight: a window that grows
// while round trips stay within 5 ms of the shortest recent one and halves,
// at most once per round trip, when they grow beyond that; at high priority
// a fixed 4 MiB. The window and the round-trip history last as long as the
// link; the rest starts afresh with each file. Only the link's send task
// uses it; times come from that task's steady clock.
class pacer {
 public:
  // Before the first chunk of each file (and each attempt).
  void begin();
  // 64 KiB at high priority, else 16 KiB.
  static int64_t chunk(bool high) { return high ? kHighChunk : kChunk; }
  // After a chunk ending at end went out at now.
  void sent(int64_t end, TimePoint now);
  // Whether a chunk of size may go now.
  bool room(int64_t size, bool high) const;
  // For every acknowledgement with status 0 of the current file.
  void ack(int64_t written, TimePoint now);
  // The bytes the viewer acknowledged of the current file.
  int64_t acked() const { return ackedEnd; }
  // Records rtt and answers the shortest round trip of the kept history.
  Duration base(Duration rtt, TimePoint now);

  int64_t window = 0;  // 0 until first used
  int64_t sentEnd = 0;
  int64_t ackedEnd = 0;
  struct mark {
    int64_t end;
    TimePoint at;
  };
  std::deque<mark> marks;
  struct bucket {
    TimePoint start;
    Duration min;
  };
  std::deque<bucket> buckets;
  std::optional<TimePoint> lastCut;  // none: never halved
};

// What waitRoom waits on: the link's acknowledgements, priority flag, busy
// function, context and clock.
struct roomWait {
  base::Clock& clock;
  const base::Context& ctx;
  base::Queue<proto::SyncAck>& acks;
  const std::atomic<bool>& high;
  const std::function<Duration()>& busy;
};

// Waits until a chunk of size may go for the transfer id: answers nothing
// when it may, the acknowledgement that ended the transfer (a non-zero
// status), or the context's error. Acknowledgements of other transfers are
// dropped; those with status 0 feed the pacer.
base::Result<std::optional<proto::SyncAck>> waitRoom(pacer& p, const roomWait& w, int64_t size, uint32_t id);

}  // namespace kiv::kivsync

#endif  // KIV_KIVSYNC_PACER_H_
