#ifndef KIV_AGENTUI_ACTION_RING_H_
#define KIV_AGENTUI_ACTION_RING_H_

#include <cstdint>

#include "agentui/fixed_ring.h"

namespace kiv::agentui {

// The menu action queue between the main thread and the menu action loop: a
// ring of exactly 16 records (action, token, text), filled by the controls'
// handlers on the main thread and drained by one consumer. A text may be a
// secret, so every copy the ring frees itself is wiped first. Thread-safe.
class ActionRing {
 public:
  static constexpr int kSlots = 16;

  ActionRing() = default;
  ActionRing(const ActionRing&) = delete;
  ActionRing& operator=(const ActionRing&) = delete;
  // Frees the texts still queued.
  ~ActionRing();

  // Queues a record with a heap copy of text (null: none); the text is
  // passed on as it is, the caller having made it valid UTF-8. False, with
  // nothing queued and the copy freed, when 16 records are held, the copy
  // cannot be made or the ring is closed. Never waits for the consumer.
  bool Push(int32_t action, uint64_t token, const char* text);

  // Blocks until a record is held and hands over the oldest: its action,
  // *token and *text (a malloc'ed string the caller frees, or null). -1 once
  // the ring is closed and empty.
  int32_t Wait(uint64_t* token, char** text);

  // Refuses every later push and lets Wait answer -1 once empty, so that a
  // consumer can end. For tests.
  void Close() { ring_.Close(); }
  // Empties the ring (freeing its texts) and opens it again. For tests.
  void Reset();

  // Records held.
  int Count() const { return ring_.Count(); }

 private:
  struct Record {
    int32_t action = 0;
    uint64_t token = 0;
    char* text = nullptr;
  };

  FixedRing<Record, kSlots> ring_;
};

// The process's menu action queue, made empty before any menu bar exists and
// never torn down.
ActionRing& MenuActions();

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_ACTION_RING_H_
