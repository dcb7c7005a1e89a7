/*
 * Defines the label hook; until it is replaced it returns an empty label.
 */
#include "agentui/option_labels.h"

namespace kiv::agentui {

std::function<std::string(const std::string&, const std::string&)> optionLabelHook =
    [](const std::string&, const std::string&) { return std::string(); };

}  // namespace kiv::agentui
