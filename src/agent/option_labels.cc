/*
 * Maps the interface's target names to setup option targets, and answers a label by scanning the
 * option table for a key that matches exactly.
 */
#include "agent/option_labels.h"

#include <map>
#include <string>

#include "agentui/option_labels.h"
#include "setupoptions/options.h"

namespace kiv::agent {

void useOptionLabels() {
  static const std::map<std::string, setupoptions::Target> kTargets = {
      {"service", 0}, {"portable", 1}, {"mac", 2}};
  // The lambda captures nothing: it reads the function-local static map, which is built on the
  // first call.
  agentui::optionLabelHook = [](const std::string& target, const std::string& key) {
    auto found = kTargets.find(target);
    if (found == kTargets.end()) return std::string();
    for (const setupoptions::Option& option : setupoptions::All()) {
      if (option.Key == key) return option.Label(found->second);
    }
    return std::string();
  };
}

}  // namespace kiv::agent
