#include "agent/capture_exclusion.h"

#include "overlay/service.h"

namespace kiv::agent {

void excludeAgainIfLeftIn(const capture::Stream& stream) {
  if (!stream.LeavesOut()) overlay::ExcludeAgain();
}

bool leavesOverlayOut(const capture::Stream& stream) {
  // A rebuild makes windows that no filter has seen yet, while the stream's
  // own count still says it left out all it was handed.
  return stream.LeavesOut() && overlay::WindowsExcluded();
}

}  // namespace kiv::agent
