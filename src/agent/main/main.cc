#include "agent/run.h"

#ifndef KIV_LAUNCHCTL_PATH
#error "KIV_LAUNCHCTL_PATH names the launchctl program the hand-over runs"
#endif

int main(int argc, char** argv) { return kiv::agent::agentMain(argc, argv, KIV_LAUNCHCTL_PATH); }
