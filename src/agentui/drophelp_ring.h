#ifndef KIV_AGENTUI_DROPHELP_RING_H_
#define KIV_AGENTUI_DROPHELP_RING_H_

#include <cstdint>

#include "agentui/fixed_ring.h"

namespace kiv::agentui {

// The Drophelp action queue between the window's controls (the producer, on
// the main thread) and the model's click loop (the one consumer): a ring of
// exactly 32 records of an action and an id. Thread-safe.
class DrophelpRing {
 public:
  static constexpr int kSlots = 32;

  DrophelpRing() = default;
  DrophelpRing(const DrophelpRing&) = delete;
  DrophelpRing& operator=(const DrophelpRing&) = delete;

  // Queues a record; false, with nothing queued, while 32 records are held
  // or the ring is closed. Never waits for the consumer.
  bool Push(int32_t action, uint64_t id) { return ring_.Push({action, id}); }

  // Blocks until a record is held and hands over the oldest: its action and
  // *id. -1 once the ring is closed and empty.
  int32_t Wait(uint64_t* id);

  // Refuses every later push and lets Wait answer -1 once empty, so that the
  // click loop can end. For tests.
  void Close() { ring_.Close(); }
  // Empties the ring and opens it again. For tests.
  void Reset() {
    ring_.Reset([](Record&) {});
  }

  // Records held.
  int Count() const { return ring_.Count(); }

 private:
  struct Record {
    int32_t action = 0;
    uint64_t id = 0;
  };

  FixedRing<Record, kSlots> ring_;
};

// The process's Drophelp action queue, never torn down.
DrophelpRing& DrophelpActionQueue();

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_DROPHELP_RING_H_
