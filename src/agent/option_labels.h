#ifndef KIV_AGENT_OPTION_LABELS_H_
#define KIV_AGENT_OPTION_LABELS_H_

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace kiv::agent {

// An index 0 to 3 into an option's labels, one per setup target.
using Target = int;

// One row of the product's setup option table.
struct Option {
  std::string Key;
  std::string Help;
  bool DefaultOn = false;
  bool SetupOnly = false;
  std::array<std::string, 4> Labels;

  // The label for target 0 to 3 (empty where the table has none); callers
  // pass only those targets.
  const std::string& Label(Target target) const;
};

// A fresh copy of the setup option table in table order; changing the copy
// leaves the table as it is.
std::vector<Option> All();

// The label of an option for a named setup target, as the user interface
// asks for its checkbox titles: (target name, option key) -> label. Empty
// for everything until useOptionLabels installs the table's labels. Set at
// start-up before any other thread runs; read-only afterwards.
extern std::function<std::string(const std::string& target, const std::string& key)>
    optionLabelHook;

// Installs the hook over the table with the target names "service" 0,
// "portable" 1 and "mac" 2: an unknown target name or key (keys compared
// exactly) gives an empty label.
void useOptionLabels();

}  // namespace kiv::agent

#endif  // KIV_AGENT_OPTION_LABELS_H_
