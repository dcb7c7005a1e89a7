/*
 * Paces one file transfer by the bytes in flight. sent records each chunk end with its send time;
 * ack retires every mark the acknowledged offset covers and takes the round trip from the last
 * one; base folds that round trip into twelve ten-second buckets of minima. The window grows while
 * the round trip stays within kDelayThreshold of that minimum and halves otherwise. waitRoom loops
 * over room and feeds acknowledgements into ack until a chunk fits.
 */
#include "kivsync/pacer.h"

#include <algorithm>

namespace kiv::kivsync {

void pacer::begin() {
  sentEnd = 0;
  ackedEnd = 0;
  marks.clear();
  if (window == 0) window = kMinWindow;
}

void pacer::sent(int64_t end, TimePoint now) {
  sentEnd = end;
  marks.push_back(mark{end, now});
}

bool pacer::room(int64_t size, bool high) const {
  const int64_t usable = high ? kMaxWindow : window;
  const int64_t inFlight = sentEnd - ackedEnd;
  // With nothing outstanding any size may go, even one above the window, so a chunk larger than
  // the window never waits forever.
  return inFlight <= 0 || usable >= inFlight + size;
}

void pacer::ack(int64_t written, TimePoint now) {
  std::optional<Duration> rtt;
  while (!marks.empty() && written >= marks.front().end) {
    rtt = now - marks.front().at;
    marks.pop_front();
  }
  ackedEnd = std::max(ackedEnd, written);
  if (!rtt) return;
  const Duration shortest = base(*rtt, now);
  if (*rtt - shortest < kDelayThreshold) {
    // Growth is kGrowth divided by the window, at least 1: a 65536-byte window gains 4096 and a 1
    // MiB window gains 256.
    window = std::min(kMaxWindow, window + std::max<int64_t>(1, kGrowth / std::max<int64_t>(1, window)));
  } else if (!lastCut || now - *lastCut > *rtt) {
    window = std::max(kMinWindow, window / 2);
    lastCut = now;
  }
}

Duration pacer::base(Duration rtt, TimePoint now) {
  if (buckets.empty() || now - buckets.back().start >= kBucketLength) {
    buckets.push_back(bucket{now, rtt});
    if (buckets.size() > kBuckets) buckets.pop_front();
  } else {
    buckets.back().min = std::min(buckets.back().min, rtt);
  }
  Duration shortest = buckets.front().min;
  for (const bucket& b : buckets) shortest = std::min(shortest, b.min);
  return shortest;
}

base::Result<std::optional<proto::SyncAck>> waitRoom(pacer& p, const roomWait& w, int64_t size, uint32_t id) {
  for (;;) {
    const bool high = w.high.load();
    Duration delay{0};
    // A busy answer holds normal-priority sending back for at most kMaxBusyWait before room is
    // checked again.
    if (!high && w.busy) delay = std::min(w.busy(), kMaxBusyWait);
    if (delay <= Duration{0} && p.room(size, high)) return std::optional<proto::SyncAck>();
    if (delay <= Duration{0}) delay = kIdleWait;
    std::optional<proto::SyncAck> ack;
    switch (base::Wait(w.ctx.Done(), w.acks.Receive(&ack), base::After(w.clock, delay))) {
      case 0:
        return w.ctx.Err();
      case 1:
        if (!ack || ack->ID != id) break;
        if (ack->Status != 0) return ack;
        p.ack(static_cast<int64_t>(ack->Written), w.clock.Now());
        break;
      default:
        break;
    }
  }
}

}  // namespace kiv::kivsync
