#include "agentui/drophelp_ring.h"

namespace kiv::agentui {

int32_t DrophelpRing::Wait(uint64_t* id) {
  Record r;
  if (!ring_.Wait(&r)) return -1;
  *id = r.id;
  return r.action;
}

DrophelpRing& DrophelpActionQueue() {
  // Never destroyed: the main thread may still push while the process ends.
  static DrophelpRing* ring = new DrophelpRing();
  return *ring;
}

}  // namespace kiv::agentui
