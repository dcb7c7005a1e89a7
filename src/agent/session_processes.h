#ifndef KIV_AGENT_SESSION_PROCESSES_H_
#define KIV_AGENT_SESSION_PROCESSES_H_

#include <sys/types.h>

#include <vector>

namespace kiv::agent {

// One process as the system lists it: its process group and session, and
// whether it has already ended and only waits to be reaped.
struct listedProcess {
  pid_t pid = 0;
  pid_t group = 0;
  pid_t session = 0;
  bool ended = false;
};

// Every process the system lists now. A process that ends while the list is
// read may be missing; the list is empty when it cannot be read at all.
std::vector<listedProcess> listProcesses();

}  // namespace kiv::agent

#endif  // KIV_AGENT_SESSION_PROCESSES_H_
