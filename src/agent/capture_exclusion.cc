#include "agent/capture_exclusion.h"

#include "overlay/exclusion.h"
#include "overlay/service.h"

namespace kiv::agent {

void excludeAgainIfLeftIn(const capture::Stream& stream) {
  if (!stream.LeavesOut()) overlay::ExcludeAgain();
}

uint64_t overlayHanded() { return overlay::handedVersion(); }

bool leavesOverlayOut(const capture::Stream& stream, uint64_t handed) {
  // A rebuild makes windows that no filter has seen yet, while the stream's
  // own count still says it left out all it was handed.
  return stream.LeavesOut() && overlay::WindowsExcluded(handed);
}

}  // namespace kiv::agent
