#include <chrono>

#include "agent/run.h"
#include "base/pool.h"

#ifndef KIV_LAUNCHCTL_PATH
#error "KIV_LAUNCHCTL_PATH names the launchctl program the hand-over runs"
#endif

int main(int argc, char** argv) {
  int status = kiv::agent::agentMain(argc, argv, KIV_LAUNCHCTL_PATH);
  kiv::base::StopPool(std::chrono::seconds(2));
  return status;
}
