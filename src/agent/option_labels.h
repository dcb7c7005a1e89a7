#ifndef KIV_AGENT_OPTION_LABELS_H_
#define KIV_AGENT_OPTION_LABELS_H_

namespace kiv::agent {

// Installs the user interface's option-label hook over the setup option
// table with the target names "service" 0, "portable" 1 and "mac" 2: an
// unknown target name or key (keys compared exactly) gives an empty label.
// Run first thing at start-up, before any other thread.
void useOptionLabels();

}  // namespace kiv::agent

#endif  // KIV_AGENT_OPTION_LABELS_H_
