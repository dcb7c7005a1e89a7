/*
 * Wraps a 16-slot FixedRing of menu action records and owns the heap copy of each record's text
 * until Wait hands it to the consumer.
 */
#include "agentui/action_ring.h"

#include <cstdlib>
#include <cstring>

#include "agentui/secret.h"

namespace kiv::agentui {

ActionRing::~ActionRing() { Reset(); }

// The text is copied before queuing, so the caller's buffer need not outlive the call. A refused
// push wipes and frees the copy.
bool ActionRing::Push(int32_t action, uint64_t token, const char* text) {
  char* copy = nullptr;
  if (text != nullptr) {
    copy = strdup(text);
    if (copy == nullptr) return false;
  }
  if (ring_.Push({action, token, copy})) return true;
  FreeWiped(copy);
  return false;
}

int32_t ActionRing::Wait(uint64_t* token, char** text) {
  Record r;
  if (!ring_.Wait(&r)) return -1;
  *token = r.token;
  *text = r.text;
  return r.action;
}

void ActionRing::Reset() {
  // Each record still queued has its text wiped and freed.
  ring_.Reset([](Record& r) { FreeWiped(r.text); });
}

ActionRing& MenuActions() {
  // Never destroyed: the main thread may still push while the process ends.
  static ActionRing* ring = new ActionRing();
  return *ring;
}

}  // namespace kiv::agentui
