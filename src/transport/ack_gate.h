#ifndef KIV_TRANSPORT_ACK_GATE_H_
#define KIV_TRANSPORT_ACK_GATE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/wait.h"

namespace kiv::transport {

// The most video frames ever in flight.
inline constexpr size_t kMaxFramesInFlight = 12;

// Video flow control for one screen session: frames sent and not yet
// acknowledged ("in flight") are kept below a window of the shortest
// measured round trip in frame intervals, rounded, between 1 and 12, and 1
// until both are known. Every call is atomic under one lock; any thread.
// The session loop paces, asks, records sends and resets; the control
// reader acknowledges; others may ask Ready.
class AckGate {
 public:
  // A gate with nothing sent, no interval and no round trip, timing round
  // trips on clock.
  explicit AckGate(base::Clock& clock = base::SystemClock());
  AckGate(const AckGate&) = delete;
  AckGate& operator=(const AckGate&) = delete;

  // Sets the frame interval.
  void Pace(base::Duration interval);

  // Whether fewer frames are in flight than the window.
  bool Ready();

  // Ready, and when ready also takes a pending keyframe request: returns
  // (ready, force). An admitted frame may be recorded by the next Sent even
  // if the window shrinks meanwhile.
  std::pair<bool, bool> ReadyForce();

  // Records frame seq as sent now. Fails, changing nothing, when seq is not
  // above the last one sent, or when the window is full and the frame was
  // not admitted by ReadyForce: "invalid send seq=... sent=... acked=... in
  // flight=...".
  base::Error Sent(uint64_t seq);

  // Records the viewer's acknowledgement of every frame up to seq, timing
  // the round trip of frame seq itself, and signals Changed. force asks for
  // a keyframe, which the next admitted ReadyForce takes. An
  // acknowledgement above the last frame sent fails and changes nothing.
  base::Error Acknowledge(uint64_t seq, bool force);

  // Forgets every frame in flight and any pending keyframe request. Sequence
  // numbers keep rising and the measured round trip stays.
  void Reset();

  // Notified after each acknowledgement; notices coalesce.
  base::Signal& Changed() { return changed_; }

 private:
  struct flightFrame {
    uint64_t seq;
    base::TimePoint sent;
  };

  size_t WindowLocked() const;

  base::Clock& clock_;
  std::mutex mu_;
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
  bool force_ = false;
  bool admitted_ = false;
  base::Signal changed_;
  base::Duration interval_{0};
  std::deque<flightFrame> flight_;
  base::Duration shortest_{0};
};

// A new gate on clock.
std::unique_ptr<AckGate> NewAckGate(base::Clock& clock = base::SystemClock());

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_ACK_GATE_H_
