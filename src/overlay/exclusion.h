#ifndef KIV_OVERLAY_EXCLUSION_H_
#define KIV_OVERLAY_EXCLUSION_H_

#include <stdint.h>

#include <functional>
#include <vector>

#include "base/error.h"

namespace kiv::overlay {

// Leaves the given windows out of every screen capture; serve sets it to the
// capture component's ExcludeWindows before it serves any viewer. Unset,
// every try fails. Like ExcludeWindows, it keeps the list it was given last
// for every capture that starts later, also when it failed to change a
// running one.
extern std::function<base::Error(const std::vector<uint32_t>&)> excludeHook;

// The next window-set version: every overlay start and every new list of
// windows to exclude takes one; the first is 1. Any thread.
uint64_t nextWindowVersion();

// The newest window-set version whose list the hook has been given, held
// or not (0 before the first): a capture that starts after this returned
// was given that list or a newer one. Any thread; never waits.
uint64_t handedVersion();

// One call of the hook; on the last try a failure is logged.
bool excludeOnce(const std::vector<uint32_t>& numbers, bool last);

// Tries to exclude window set v up to 20 times, 50 ms apart on the
// overlay's clock, one hook call at a time process-wide. A set that a newer
// one overtakes stops trying and answers the newer set's result. Never on
// the main thread: it sleeps and waits.
bool applyExclusion(const std::vector<uint32_t>& numbers, uint64_t v);

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_EXCLUSION_H_
