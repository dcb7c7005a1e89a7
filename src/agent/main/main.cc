/*
 * Runs the agent with the launchctl path, opener path and relay fixed at build time, then gives
 * the shared pool up to two seconds to stop before returning the agent's status.
 */
#include <chrono>

#include "agent/run.h"
#include "base/pool.h"
#include "drophelp_relay.h"

#ifndef KIV_LAUNCHCTL_PATH
#error "KIV_LAUNCHCTL_PATH names the launchctl program the hand-over runs"
#endif
#ifndef KIV_OPENER_PATH
#error "KIV_OPENER_PATH names the program Drophelp's reopen script ends in"
#endif

int main(int argc, char** argv) {
  kiv::agent::builtIn fixed{KIV_LAUNCHCTL_PATH, KIV_OPENER_PATH, kBuiltinRelay};
  int status = kiv::agent::agentMain(argc, argv, fixed);
  kiv::base::StopPool(std::chrono::seconds(2));
  return status;
}
