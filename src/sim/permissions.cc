/*
 * Requests are counted even when refused, a request grants only when scripted to, and Reset clears
 * both that script and the count.
 */
#include "sim/permissions.h"

namespace kiv::sim {

bool Permissions::RequestScreenRecording() {
  requests_.fetch_add(1);
  if (grantOnRequest_.load()) screenRecording_.store(true);
  return screenRecording_.load();
}

void Permissions::Reset(bool screenRecording, bool accessibility) {
  screenRecording_.store(screenRecording);
  accessibility_.store(accessibility);
  grantOnRequest_.store(false);
  requests_.store(0);
}

}  // namespace kiv::sim
