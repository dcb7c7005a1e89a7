#ifndef KIV_AGENTUI_OPTION_LABELS_H_
#define KIV_AGENTUI_OPTION_LABELS_H_

#include <functional>
#include <string>

namespace kiv::agentui {

// The label of an option for a named setup target, as the user interface
// asks for its checkbox titles: (target name, option key) -> label. Empty
// for everything until the agent's start-up installs the setup table's
// labels. Set at start-up before any other thread runs; read-only
// afterwards.
extern std::function<std::string(const std::string& target, const std::string& key)>
    optionLabelHook;

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_OPTION_LABELS_H_
