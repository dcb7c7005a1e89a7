#ifndef KIV_AGENT_USAGE_H_
#define KIV_AGENT_USAGE_H_

#include <string>

namespace kiv::agent {

// The text printed for -h and for a command line that cannot be parsed.
std::string UsageText();

}  // namespace kiv::agent

#endif  // KIV_AGENT_USAGE_H_
