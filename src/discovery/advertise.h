#ifndef KIV_DISCOVERY_ADVERTISE_H_
#define KIV_DISCOVERY_ADVERTISE_H_

#include "base/clock.h"
#include "base/context.h"
#include "discovery/service.h"

namespace kiv::discovery {

// Prepares the process for DNS-SD; main calls it before any thread starts.
void PrepareProcess();

// The serving loop's DNS-SD task: registers s and logs the outcome, keeps the
// registration until ctx ends, then withdraws it. A failed registration only
// disables discovery; it is logged unless ctx has already ended, and the call
// returns at once. Blocks the calling task meanwhile.
void Advertise(const base::Context& ctx, Service s, base::Clock& clock = base::SystemClock());

}  // namespace kiv::discovery

#endif  // KIV_DISCOVERY_ADVERTISE_H_
