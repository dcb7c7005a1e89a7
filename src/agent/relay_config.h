#ifndef KIV_AGENT_RELAY_CONFIG_H_
#define KIV_AGENT_RELAY_CONFIG_H_

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace kiv::agent {

// Reads a deployment file or setup configuration: a regular file only,
// opened without waiting (a FIFO or a device fails at once with "read PATH:
// not a regular file"), and never more than one byte past the size limit,
// so the readers' own size rules give their texts.
base::Result<std::string> readDeploymentFile(const std::string& path);

// The relay-config command: applies a deployment file or setup
// configuration to the relay settings beside a running agent, which keeps
// what it loaded. Logs "[RELAY] relay set from ..." also when nothing
// changed.
base::Error deployRelayFile(const std::string& path);

}  // namespace kiv::agent

#endif  // KIV_AGENT_RELAY_CONFIG_H_
